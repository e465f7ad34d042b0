// A page's command request, from the text the web view relays to the command's answer: the
// bridge's envelope reader, the dispatcher's argument readers and the commands whose states
// are cheap to hold here. Every request gets at most one answer, and each answer the page gets
// is a JSON object that says whether the call succeeded. The log lines go to a sink that keeps
// them one line each.
#include "lib/dispatcher.cpp"     // instrumented here, with the argument readers
#include "shell/page_bridge.cpp"  // and the envelope reader

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.h"
#include "runtime/log.h"
#include "services/api_client/api_client.h"

namespace {

using namespace desktop;

struct Host final : shell::CommandHost {
  shell::StateRegistry registry;
  std::vector<std::pair<std::string, std::string>> posted;
  void run_on_main(std::function<void()> job) override { job(); }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  bool post_to_page(std::string_view label, std::string_view event, const std::string& detail,
                    const std::optional<std::string>&) override {
    posted.emplace_back(std::string(event), detail);
    return label == "main";
  }
  shell::StateRegistry& states() override { return registry; }
  void restart() override {}
};

struct LineSink final : log::Sink {
  void write(const log::Record& record) override {
    FUZZ_CHECK(record.line.find('\n') == std::string_view::npos);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool logging = [] {
    log::add_sink(std::make_shared<LineSink>());
    return true;
  }();
  (void)logging;
  boost::asio::io_context io;
  Host host;
  host.registry.manage(std::make_shared<deep_linking::PendingDeepLink>());
  host.registry.manage(std::make_shared<deep_linking::PendingAuthCallback>());
  host.registry.manage(std::make_shared<services::navigation_intent::NavigationIntentStore>());
  host.registry.manage(std::make_shared<services::api_client::TranscriptWriteScope>());
  host.registry.manage(std::make_shared<plugins::webdriver::WebdriverState>());
  shell::PageBridge bridge(host);
  bridge.set_access_check([](std::string_view, const shell::Caller&) {
    return shell::AccessDecision(std::vector<nlohmann::json>{});
  });
  lib::DispatcherContext context{[&io](boost::asio::awaitable<void> task) {
                                   boost::asio::co_spawn(io, std::move(task),
                                                         boost::asio::detached);
                                 },
                                 "1.2.3", [] {}, nullptr};
  bridge.set_command_handler(lib::make_invoke_handler(context));

  platform::BridgeMessage message{"https://app.localhost/", "token",
                                  std::string(reinterpret_cast<const char*>(data), size)};
  bridge.handle("main", message);
  io.run();

  std::size_t answers = 0;
  for (const auto& [event, detail] : host.posted) {
    if (event != platform::kResponseEvent) continue;
    ++answers;
    auto answer = nlohmann::json::parse(detail, nullptr, false);
    FUZZ_CHECK(answer.is_object() && answer.contains("id") && answer["ok"].is_boolean());
  }
  FUZZ_CHECK(answers <= 1);
  return 0;
}
