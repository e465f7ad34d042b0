// One line from the overlay, as the link's reader hands it over: trimmed and not empty. A line
// read as an action is one that the action test also calls an action.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "services/pelda_ipc/protocol.h"

namespace pi = desktop::services::pelda_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = pi::parse_pelda_message(line);
  bool action = pi::is_action_message(line);
  if (message && std::holds_alternative<pi::PeldaAction>(*message)) {
    FUZZ_CHECK(action);
    (void)pi::debug_text(std::get<pi::PeldaAction>(*message));
    if (auto* open = std::get_if<pi::OpenMeeting>(&std::get<pi::PeldaAction>(*message)))
      (void)pi::meeting_navigation_path(open->meeting_id, open->calendar_event_id);
  }
  return 0;
}
