/*
 * Turns a state name and an optional JSON payload from the web application into one state update
 * for the overlay. Each record's field list is written once, in a helper that hands it to a
 * callback, so the reader that fills the record and the Keep that describes it cannot drift apart.
 * A request is parsed first, then checked against the capture, and only then passed to the core,
 * so a bad name or payload is an error even with no overlay connected. A missing core, a missing
 * connection and a rejected idle state all count as success.
 */
#include "services/pelda_ipc/commands.h"

#include <fmt/format.h>

#include "records/capture_state.h"
#include "runtime/log.h"
#include "runtime/strict_json.h"
#include "services/pelda_ipc/core.h"
#include "services/pelda_ipc/pelda_link.h"

namespace desktop::services::pelda_ipc {

namespace sj = runtime::strict_json;

namespace {

constexpr std::string_view kTarget = "desktop_lib::services::pelda_ipc::commands";

// Passes the list to `use` instead of returning it, because the array behind an initializer_list
// ends with the full expression that made it. The fields refer to the members of `b`, which must
// outlive the call.
template <class Use>
auto with_split_button_fields(SplitButtons& b, Use use) {
  return use(
      {sj::optional("topIcon", b.top_icon), sj::optional("topTooltipText", b.top_tooltip_text),
       sj::optional("topDisabled", b.top_disabled), sj::optional("bottomIcon", b.bottom_icon),
       sj::optional("bottomTooltipText", b.bottom_tooltip_text),
       sj::optional("bottomDisabled", b.bottom_disabled)});
}

template <class Use>
auto with_attendee_fields(PeldaAttendee& a, Use use) {
  return use({sj::optional("name", a.name), sj::optional("email", a.email),
              sj::optional("profileImageUrl", a.profile_image_url)});
}

auto keep_of = [](std::initializer_list<sj::Field> fields) { return sj::record_keep(fields); };

}  // namespace

// Readers of the nested records, found by argument lookup from the field helpers.
Status read(const sj::Value& v, SplitButtons& b) {
  // The second text states the number of fields by hand, so a field added to the helper means
  // changing the 6 here as well.
  return with_split_button_fields(b, [&](std::initializer_list<sj::Field> fields) {
    return sj::read_struct(v, {"struct SplitButtons", "struct SplitButtons with 6 elements"},
                           fields);
  });
}
// The unnamed pointer only selects the overload by type and is not read. The default-made record
// is there to give the field list members to refer to.
sj::Keep record_keep(const SplitButtons*) {
  SplitButtons b;
  return with_split_button_fields(b, keep_of);
}

Status read(const sj::Value& v, PeldaAttendee& a) {
  return with_attendee_fields(a, [&](std::initializer_list<sj::Field> fields) {
    return sj::read_struct(v, {"struct PeldaAttendee", "struct PeldaAttendee with 3 elements"},
                           fields);
  });
}
sj::Keep record_keep(const PeldaAttendee*) {
  PeldaAttendee a;
  return with_attendee_fields(a, keep_of);
}

// The first item that fails ends the read with its error, leaving the items before it in `out`. An
// empty array gives an empty list.
Status read(const sj::Value& v, std::vector<PeldaAttendee>& out) {
  if (v.kind != sj::Value::Kind::Array) return Err(sj::invalid_type(v, "a sequence"));
  out.clear();
  for (const auto& item : v.items) {
    PeldaAttendee attendee;
    if (auto s = read(item, attendee); !s) return s;
    out.push_back(std::move(attendee));
  }
  return {};
}
// The list is kept whole: its items are records, not scalars.
sj::Keep record_keep(const std::vector<PeldaAttendee>*) {
  return {sj::Keep::Form::All, {}};
}

Result<PeldaState> parse_pelda_state(std::string_view name) {
  if (auto state = state_from_wire_name(name)) return *state;
  return Err(fmt::format("Unknown pelda state: {}", name));
}

namespace {
// The attendees and splitButtons fields are read through the overloads above, which therefore sit
// outside the unnamed namespace.
template <class Use>
auto with_payload_fields(PeldaStatePayload& p, Use use) {
  return use(
      {sj::optional("title", p.title), sj::optional("subtitle", p.subtitle),
       sj::optional("startTime", p.start_time), sj::optional("attendees", p.attendees),
       sj::optional("expandedKind", p.expanded_kind), sj::optional("captureMode", p.capture_mode),
       sj::optional("splitButtons", p.split_buttons), sj::optional("meetingId", p.meeting_id),
       sj::optional("calendarEventId", p.calendar_event_id),
       sj::optional("primaryButtonIcon", p.primary_button_icon),
       sj::optional("primaryButtonTooltip", p.primary_button_tooltip),
       sj::optional("currentMeetingTitle", p.current_meeting_title),
       sj::optional("nextMeetingTitle", p.next_meeting_title),
       sj::optional("nextStartTime", p.next_start_time),
       sj::optional("nextMeetingId", p.next_meeting_id),
       sj::optional("nextCalendarEventId", p.next_calendar_event_id)});
}
}  // namespace

sj::Keep state_payload_keep() {
  PeldaStatePayload p;
  return with_payload_fields(p, keep_of);
}

// A failed read returns only the error, so a half-filled payload does not reach the caller.
Result<PeldaStatePayload> read_state_payload(const std::optional<sj::Value>& payload) {
  PeldaStatePayload p;
  if (!payload || payload->kind == sj::Value::Kind::Null) return p;
  auto read = with_payload_fields(p, [&](std::initializer_list<sj::Field> fields) {
    return sj::read_struct(
        *payload, {"struct PeldaStatePayload", "struct PeldaStatePayload with 16 elements"},
        fields);
  });
  if (!read) return Err(fmt::format("Invalid pelda payload: {}", read.error()));
  return p;
}

// With a stopped capture, a meeting id and no mode set, `paused` is true, so the idle crescent is
// rejected while another state passes with its payload untouched. With a running capture in a mode
// other than notes, both flags are false and the two capture fields are stripped.
bool filter_frontend_state(PeldaState state, PeldaStatePayload& payload,
                           records::CaptureState& capture_state) {
  bool running = false, has_meeting = false, notes_mode = false;
  {
    // The three values are read under one lock so they describe the same moment; the scope
    // releases it before anything is logged.
    auto fields = capture_state.lock();
    running = fields->is_running;
    has_meeting = fields->meeting_id.has_value();
    // Here an unset mode counts as notes: a capture the worker stopped by itself keeps its panel.
    notes_mode = !fields->mode || *fields->mode == "notes";
  }
  const bool active = running && notes_mode;
  const bool paused = !running && notes_mode && has_meeting;
  if (active || paused) {
    if (state != PeldaState::CrescentIdle) return false;
    log::warn(kTarget,
              "[PeldaIPC] Rejected frontend crescentIdle while a Notes capture is owned "
              "(active={}, paused={}) (TKQ-6098/PRX-4)",
              active, paused);
    return true;
  }
  if (payload.capture_mode || payload.split_buttons) {
    log::debug(kTarget,
               "[PeldaIPC] Stripped captureMode/splitButtons from frontend {}: no Notes capture "
               "is owned (PRX-4)",
               state_name(state));
    payload.capture_mode.reset();
    payload.split_buttons.reset();
  }
  return false;
}

boost::asio::awaitable<Status> pelda_send_state(
    std::shared_ptr<PeldaCoreHolder> holder, std::shared_ptr<records::CaptureState> capture_state,
    std::string state_arg, std::optional<sj::Value> payload_arg) {
  log::debug(kTarget, "Frontend requesting pelda state update: {}", state_arg);
  auto state = parse_pelda_state(state_arg);
  if (!state) co_return Err(state.error());
  auto payload = read_state_payload(payload_arg);
  if (!payload) co_return Err(payload.error());
  // The rejection is visible only in the log: the caller gets the same success as for a sent
  // update.
  if (filter_frontend_state(*state, *payload, *capture_state)) co_return Status{};

  // `held` stays in scope until the coroutine ends, so the holder remains locked during the send.
  auto locking = holder->lock();
  auto held = co_await std::move(locking);
  auto core = *held;
  if (!core) {
    log::debug(kTarget, "Pelda IPC not initialized, skipping state update");
    co_return Status{};
  }
  // This is a shortcut, not a guarantee: a link lost after this check shows up as a send error
  // below.
  if (!core->connected()) {
    log::debug(kTarget, "Pelda IPC not connected, skipping state update");
    co_return Status{};
  }
  auto sending = core->send_state(*state, std::move(*payload));
  if (auto sent = co_await std::move(sending); !sent)
    co_return Err(fmt::format("Failed to send pelda state: {}", sent.error()));
  co_return Status{};
}

}  // namespace desktop::services::pelda_ipc
