// A tiny stand-in for the web application on loopback: its page calls commands through the
// global interface, shows the answers and posts each one back, where tests read them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace desktop::fakes {

class FakeWebPage {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port).
  explicit FakeWebPage(int port = 0);
  ~FakeWebPage();
  FakeWebPage(const FakeWebPage&) = delete;
  FakeWebPage& operator=(const FakeWebPage&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  // Waits until the page reported `name`; its {"ok", "value"} answer.
  std::optional<nlohmann::json> wait_for(const std::string& name, std::chrono::seconds timeout);
  nlohmann::json reports() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json> reports_;
};

}  // namespace desktop::fakes
