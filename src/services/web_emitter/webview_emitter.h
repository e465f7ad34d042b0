// Forwards bus events to the web application in the main window. The conversion to JSON runs
// on the shell runtime; only the emit itself is queued onto the main thread, so the page sees
// events in bus order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "runtime/broadcast.h"
#include "services/event_bus/event_bus.h"
#include "shell/app_handle.h"

namespace desktop::services::web_emitter {

struct WebEvent {
  std::string name;
  nlohmann::ordered_json payload;  // keys in declared order

  bool operator==(const WebEvent&) const = default;
};

// The web form of an event, or nullopt for the internal variants.
std::optional<WebEvent> to_web_event(const records::AppEvent& event);

// The main-thread job: emits to the window labelled "main" and logs the outcome.
void emit_to_main_window(shell::AppHandle& app, const std::string& name,
                         const nlohmann::ordered_json& payload);

class WebEmitter {
 public:
  // `runtime` is the shell's asynchronous runtime, where the emitter task runs. Subscribes to
  // nothing and starts nothing yet.
  WebEmitter(std::shared_ptr<shell::AppHandle> app, std::shared_ptr<event_bus::EventBus> bus,
             boost::asio::any_io_executor runtime);

  // Subscribes and spawns the emitter task; call once.
  void start();
  // Signals the task to end and returns at once; harmless before start or after the end.
  void stop();

 private:
  struct Shutdown {};

  std::shared_ptr<shell::AppHandle> app_;
  std::shared_ptr<event_bus::EventBus> bus_;
  boost::asio::any_io_executor runtime_;
  runtime::BroadcastSender<Shutdown> shutdown_;
};

}  // namespace desktop::services::web_emitter
