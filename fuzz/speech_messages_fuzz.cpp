// One text message of the speech service, handled as the transcription client handles it: as a
// Nova result by the message handler (its transcript segments go to the bus), and as a Flux
// message by the reader and then the handler.
#include "platform/speech_client.cpp"                  // instrumented here, with the readers
#include "services/transcription/message_handler.cpp"  // and the handler

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.h"
#include "services/event_bus/broadcast_event_bus.h"

namespace {

// A named coroutine rather than a lambda: g++ 12 gives a coroutine lambda of an extern "C"
// function the same symbol as the function's other lambda.
boost::asio::awaitable<void> handle(
    desktop::services::transcription::DeepgramMessageHandler& handler, std::string_view text,
    const desktop::platform::FluxMessage& flux) {
  auto nova = handler.handle_nova_response(text);
  (void)co_await std::move(nova);
  auto turn = handler.handle_flux_message(flux);
  (void)co_await std::move(turn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bus = std::make_shared<services::event_bus::BroadcastEventBus>();
  auto subscription = bus->subscribe();
  auto start = std::make_shared<services::transcription::StreamTimeline>();
  start->begin(1, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), 32000.0,
               2);
  auto clock = std::make_shared<runtime::VirtualClock>();
  services::transcription::DeepgramMessageHandler handler(
      bus, start, [] {}, clock);

  auto flux = platform::parse_flux_message(text);
  (void)platform::debug_text(flux);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handle(handler, text, flux), boost::asio::detached);
  io.run();
  return 0;
}
