/*
 * Registers the console's routes on a FakeService and keeps what is saved through them.
 * serve_console makes one SavedTranscripts and hands it to the handlers that need it, which share
 * it through a shared_ptr. Transcript saves on the /api/meetings/ routes fill it, and the
 * /console/ routes read it back as JSON or as plain text. The page's own files are read from disk.
 */
#include "fakes/fake_service_console.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace desktop::fakes {

namespace {

using nlohmann::json;

struct SavedTranscripts {
  // Guards the map and both texts; `meetings` is atomic and is changed without it.
  std::mutex mu;
  std::map<std::string, json> by_meeting;  // a JSON array of segments
  std::string lines;                       // each segment received, as the terminal prints it
  std::string notices;                     // what the page told its user, a line each
  std::atomic<int> meetings{0};
};

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One line of text: line feeds and tabs become blanks.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// "/api/meetings/ID/LAST" split into ID and LAST; empty when the path has another shape.
std::pair<std::string, std::string> meeting_path(const std::string& path) {
  constexpr std::string_view prefix = "/api/meetings/";
  // The path must start with the prefix: substr throws on a shorter one.
  // "/api/meetings/m1/transcript" gives "m1" and "transcript", while "/api/meetings/m1/a/b" gives
  // two empty strings.
  auto rest = std::string_view(path).substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  auto last = rest.substr(slash + 1);
  if (last.empty() || last.find('/') != std::string_view::npos) return {};
  return {std::string(rest.substr(0, slash)), std::string(last)};
}

// "System audio\tthe text\n", named as the console names the channels; nothing for a segment
// without text.
std::string saved_line(const json& segment) {
  static const json::json_pointer transcript("/channel/alternatives/0/transcript");
  static const json::json_pointer channel_index("/channel_index/0");
  if (!segment.contains(transcript) || !segment.at(transcript).is_string()) return {};
  std::string text = one_line(segment.at(transcript).get<std::string>());
  if (text.empty()) return {};
  // A segment without a whole-number channel counts as channel 0, the microphone.
  int channel = 0;
  if (segment.contains(channel_index) && segment.at(channel_index).is_number_integer())
    channel = segment.at(channel_index).get<int>();
  const char* who = channel == 0 ? "Microphone" : channel == 1 ? "System audio" : "Voice";
  // The parentheses make a std::string first: `who + "\t"` would add two pointers and not compile.
  return who + ("\t" + text) + "\n";
}

}  // namespace

void serve_console(FakeService& service, const std::string& page_dir, const std::string& token) {
  auto saved = std::make_shared<SavedTranscripts>();
  service.sign_in(token);
  if (auto page = read_file(page_dir + "/index.html")) service.set_page(*page);

  service.route("POST", "/console/meetings", [saved](const RecordedRequest&) {
    // The first meeting is "console-1"; the atomic increment gives simultaneous requests different
    // ids.
    return json_reply(201, json{{"id", "console-" + std::to_string(++saved->meetings)}}.dump());
  });
  service.route("GET", "/console/saved/", [saved](const RecordedRequest& r) {
    const std::string id = r.path.substr(std::string_view("/console/saved/").size());
    std::lock_guard lock(saved->mu);
    auto it = saved->by_meeting.find(id);
    // An unknown id is answered like a meeting with nothing saved: 200 and an empty array.
    return json_reply(
        200, json{{"segments", it == saved->by_meeting.end() ? json::array() : it->second}}.dump());
  });
  service.route("GET", "/console/saved-lines", [saved](const RecordedRequest&) {
    std::lock_guard lock(saved->mu);
    Reply reply = json_reply(200, saved->lines);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
  });
  service.route("POST", "/console/notices", [saved](const RecordedRequest& r) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which fails
    // is_object and gets the 400.
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
      return json_reply(400, R"({"error":"a notice needs a text"})");
    std::lock_guard lock(saved->mu);
    saved->notices += one_line(body["text"].get<std::string>()) + "\n";
    return json_reply(201, "{}");
  });
  service.route("GET", "/console/notices", [saved](const RecordedRequest&) {
    std::lock_guard lock(saved->mu);
    Reply reply = json_reply(200, saved->notices);
    reply.content_type = "text/plain; charset=utf-8";
    return reply;
  });
  service.route("GET", "/console/", [page_dir](const RecordedRequest& r) {
    const std::string name = r.path.substr(std::string_view("/console/").size());
    // A slash is outside this set and ".." is refused, so the name stays a single entry of
    // page_dir; digits and capitals give 404 too.
    const bool plain =
        !name.empty() &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz._") == std::string::npos &&
        name.find("..") == std::string::npos;
    auto body = plain ? read_file(page_dir + "/" + name) : std::nullopt;
    if (!body) return json_reply(404, R"({"error":"not found"})");
    Reply reply = json_reply(200, std::move(*body));
    reply.content_type = name.ends_with(".css") ? "text/css" : "text/javascript";
    return reply;
  });

  // The meeting routes the program calls, with the saves kept.
  auto meetings = [saved](const RecordedRequest& r) {
    auto [id, last] = meeting_path(r.path);
    // An "end" sent by POST falls through to the 404 below.
    if (last == "end" && r.method == "PATCH") return json_reply(200, "{}");
    if (last != "transcript") return json_reply(404, R"({"error":"not found"})");
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("segments") || !body["segments"].is_array())
      return json_reply(400, R"({"error":"a transcript needs segments"})");
    std::lock_guard lock(saved->mu);
    auto& held = saved->by_meeting[id];
    // A new id starts as a null value, so a PATCH that comes first needs the array made too.
    // `lines` is not rewound: a POST of 2 segments and then one of 3 leave 3 held here, but 5 have
    // gone through `lines`.
    if (r.method == "POST" || !held.is_array()) held = json::array();
    for (auto& s : body["segments"]) {
      // The line is built before the move, which leaves `s` null.
      saved->lines += saved_line(s);
      held.push_back(std::move(s));
    }
    return json_reply(r.method == "POST" ? 201 : 200, R"({"capture_primary":true})");
  };
  service.route("POST", "/api/meetings/", meetings);
  service.route("PATCH", "/api/meetings/", meetings);
}

}  // namespace desktop::fakes
