/*
 * Builds the JSON lines sent to the overlay, turns the lines it sends back into typed messages,
 * and forms the path and payload for navigation. Outbound objects are written by hand through
 * ObjectWriter into one string, which fixes the member order. An inbound line is parsed once; its
 * "type" is read first and picks the reader that then goes over the same parsed object. Errors
 * travel up as a failed Result, after which is_action_message can tell whether the refused line
 * was an action.
 */
#include "services/pelda_ipc/protocol.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/debug_text.h"
#include "runtime/json_text.h"
#include "runtime/strict_json.h"
#include "runtime/utf8.h"

namespace desktop::services::pelda_ipc {

namespace sj = runtime::strict_json;
using Kind = sj::Value::Kind;

namespace {

// The escaping the overlay expects: short escapes for five controls, \u00xx for the rest below
// 0x20, everything else (the solidus and non-ASCII included) as it is.
void append_string(std::string& out, std::string_view text) {
  runtime::append_json_string(out, text);
}

// Writes the members of one object in order, each only when present.
class ObjectWriter {
 public:
  // The opening brace is written here, but no destructor adds the closing one: close() must be
  // called once, after the last member.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  // Hands back the string after the colon, so the caller must append exactly one value. A nested
  // object goes into the same string through a writer of its own, which keeps its commas apart
  // from the outer ones.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) append_string(key(name), *value);
  }
  void flag(std::string_view name, const std::optional<bool>& value) {
    if (value) key(name) += *value ? "true" : "false";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_attendee(std::string& out, const PeldaAttendee& a) {
  ObjectWriter w(out);
  w.text("name", a.name);
  w.text("email", a.email);
  w.text("profileImageUrl", a.profile_image_url);
  w.close();
}

void append_split_buttons(std::string& out, const SplitButtons& b) {
  ObjectWriter w(out);
  w.text("topIcon", b.top_icon);
  w.text("topTooltipText", b.top_tooltip_text);
  w.flag("topDisabled", b.top_disabled);
  w.text("bottomIcon", b.bottom_icon);
  w.text("bottomTooltipText", b.bottom_tooltip_text);
  w.flag("bottomDisabled", b.bottom_disabled);
  w.close();
}

// An overlay's line is one object: no other form of a record is read from it.
sj::Shape object_shape(std::string_view name) {
  return {name, "", true};
}

// A tag's value, which must be one of `variants`.
sj::Field tag(std::string_view key, std::string& out,
              std::initializer_list<std::string_view> variants) {
  // The lambda holds a reference to `out` and a view of the variants' temporary array, so the
  // field must be used within the full expression that creates it, as the read_struct calls below
  // do.
  return {key, sj::Presence::Required,
          [&out, variants](const sj::Value& v) -> Status {
            if (auto s = sj::read(v, out); !s) return s;
            for (auto variant : variants)
              if (out == variant) return {};
            // For a "type" of "foo" the text becomes: unknown variant `foo`, expected one of
            // `action`, `log`, `ready`.
            std::string expected;
            for (auto variant : variants)
              expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", variant);
            return Err(fmt::format("unknown variant `{}`, expected one of {}", out, expected));
          },
          sj::Keep{sj::Keep::Form::Scalar, {}}};
}

Result<PeldaAction> read_action(const sj::Value& object) {
  std::string name;
  if (auto s = sj::read_struct(object, object_shape("struct PeldaActionPayload"),
                               {tag("action", name, {"open_meeting", "dismiss"})});
      !s)
    return Err(s.error());
  if (name == "dismiss") return PeldaAction{Dismiss{}};
  OpenMeeting open;
  // Second pass over the object whose "action" tag was just read. Both ids are optional, so an
  // open_meeting without either is still accepted.
  if (auto s = sj::read_struct(object, object_shape("struct OpenMeeting"),
                               {sj::optional("meetingId", open.meeting_id),
                                sj::optional("calendarEventId", open.calendar_event_id)});
      !s)
    return Err(s.error());
  return PeldaAction{std::move(open)};
}

Result<PeldaMessage> read_log(const sj::Value& object) {
  PeldaLog log;
  std::optional<sj::Value> context;
  if (auto s =
          sj::read_struct(object, object_shape("struct PeldaLog"),
                          {sj::required("level", log.level), sj::required("message", log.message),
                           sj::optional("context", context)});
      !s)
    return Err(s.error());
  // dump() without an indent gives compact text, so a context sent as {"a": 1} is kept as {"a":1}.
  if (context) log.context = sj::to_json(*context).dump();
  return PeldaMessage{std::move(log)};
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : id) {
    // The cast keeps bytes from 0x80 up from being negative, which would make the shifted index
    // negative. Encoding goes byte by byte: "a/b" becomes "a%2Fb", and a two-byte UTF-8 character
    // becomes two %XX groups.
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool is_blank(const std::optional<std::string>& id) {
  // Trimming only decides blankness; the caller encodes the id as it was given.
  return !id || runtime::utf8::trim_white_space(*id).empty();
}

}  // namespace

Result<std::string> encode_state_update(PeldaState state, PeldaStatePayload payload) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  append_string(w.key("type"), "state_update");
  append_string(w.key("state"), wire_name(state));
  w.text("title", payload.title);
  w.text("subtitle", payload.subtitle);
  w.text("startTime", payload.start_time);
  // A present but empty list is written as "attendees":[], unlike an absent one, which leaves no
  // member.
  if (payload.attendees) {
    auto& o = w.key("attendees");
    o += '[';
    for (std::size_t i = 0; i < payload.attendees->size(); ++i) {
      if (i > 0) o += ',';
      append_attendee(o, (*payload.attendees)[i]);
    }
    o += ']';
  }
  w.text("expandedKind", payload.expanded_kind);
  w.text("captureMode", payload.capture_mode);
  if (payload.split_buttons) append_split_buttons(w.key("splitButtons"), *payload.split_buttons);
  w.text("meetingId", payload.meeting_id);
  w.text("calendarEventId", payload.calendar_event_id);
  w.text("primaryButtonIcon", payload.primary_button_icon);
  w.text("primaryButtonTooltip", payload.primary_button_tooltip);
  w.text("currentMeetingTitle", payload.current_meeting_title);
  w.text("nextMeetingTitle", payload.next_meeting_title);
  w.text("nextStartTime", payload.next_start_time);
  w.text("nextMeetingId", payload.next_meeting_id);
  w.text("nextCalendarEventId", payload.next_calendar_event_id);
  w.close();
  // The line feed ends the record. Control characters inside strings are escaped, so it is the
  // only one in the line.
  out += '\n';
  return out;
}

std::string encode_pid_hello(std::uint32_t pid) {
  // Doubled braces are fmt's escape for literal ones: pid 42 gives {"pid":42,"type":"pid"}.
  return fmt::format("{{\"pid\":{},\"type\":\"pid\"}}\n", pid);
}

std::string encode_error(bool shake, const std::optional<std::string>& message) {
  std::string out;
  ObjectWriter w(out);
  append_string(w.key("type"), "error");
  // The bool converts to an optional that holds a value, so "shake" is written even when false.
  w.flag("shake", shake);
  w.text("message", message);
  w.close();
  out += '\n';
  return out;
}

Result<PeldaMessage> parse_pelda_message(std::string_view line) {
  auto parsed = sj::parse(line, INBOUND_MAX_DEPTH);
  if (!parsed) return Err(parsed.error());
  std::string type;
  if (auto s = sj::read_struct(*parsed, object_shape("internally tagged enum PeldaMessage"),
                               {tag("type", type, {"action", "log", "ready"})});
      !s)
    return Err(s.error());
  if (type == "ready") return PeldaMessage{PeldaReady{}};
  if (type == "log") return read_log(*parsed);
  // The tag reader accepted three values and two have returned, so this is an action. A type added
  // to that list needs its own branch above, or it would be read as an action.
  auto action = read_action(*parsed);
  if (!action) return Err(action.error());
  return PeldaMessage{std::move(*action)};
}

// Checks the tag alone, not the action's own members: {"type":"action","action":"foo"} is refused
// by parse_pelda_message yet answers true here. A line that does not parse answers false.
bool is_action_message(std::string_view line) {
  auto parsed = sj::parse(line, sj::only_member("type"), INBOUND_MAX_DEPTH);
  if (!parsed || parsed->kind != Kind::Object) return false;
  const auto* type = parsed->find_last("type");
  return type && type->kind == Kind::String && type->text == "action";
}

std::string debug_text(const PeldaAction& action) {
  if (std::holds_alternative<Dismiss>(action)) return "Dismiss";
  // This get relies on PeldaAction having just two alternatives; a third would throw
  // std::bad_variant_access here.
  const auto& open = std::get<OpenMeeting>(action);
  return runtime::DebugStruct("OpenMeeting")
      .field("meeting_id", open.meeting_id)
      .field("calendar_event_id", open.calendar_event_id)
      .finish();
}

nlohmann::json to_json(const NavigatePayload& payload) {
  auto out = nlohmann::json::object();
  if (payload.intent_id) out["intentId"] = *payload.intent_id;
  out["url"] = payload.url;
  return out;
}

std::string meeting_navigation_path(const std::optional<std::string>& meeting_id,
                                    const std::optional<std::string>& calendar_event_id) {
  // The meeting id wins when both are usable. A meeting id of spaces with the event id "e 1" gives
  // "/meetings/new?calendarEventId=e%201".
  if (!is_blank(meeting_id)) return "/meetings/" + percent_encode(*meeting_id);
  if (!is_blank(calendar_event_id))
    return "/meetings/new?calendarEventId=" + percent_encode(*calendar_event_id);
  return "/";
}

}  // namespace desktop::services::pelda_ipc
