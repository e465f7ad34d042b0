#include "services/transcript_repo/kept_transcripts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "services/api_client/http_api_client.h"

namespace desktop::services::transcript_repo {

namespace {

using transcription::TranscriptSegment;
using Segments = std::vector<TranscriptSegment>;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::cloud_repository";
constexpr std::string_view kSuffix = ".json";

nlohmann::json segments_json(const Segments& segments) {
  auto out = nlohmann::json::array();
  for (const auto& s : segments) out.push_back(s.serialize());
  return out;
}

// The web form back into a segment; what the program wrote itself, so any deviation is an error.
TranscriptSegment segment_of(const nlohmann::json& j) {
  TranscriptSegment s;
  s.channel_index = j.at("channel_index").get<std::vector<std::uint32_t>>();
  s.duration = j.at("duration").get<double>();
  s.start = j.at("start").get<double>();
  s.is_final = j.at("is_final").get<bool>();
  s.speech_final = j.at("speech_final").get<bool>();
  for (const auto& a : j.at("channel").at("alternatives"))
    s.channel.alternatives.push_back(
        {a.at("transcript").get<std::string>(), a.at("confidence").get<double>()});
  if (j.contains("request_id")) s.request_id = j["request_id"].get<std::string>();
  s.is_duplicate = j.at("is_duplicate").get<bool>();
  if (j.contains("duplicate_similarity_score"))
    s.duplicate_similarity_score = j["duplicate_similarity_score"].get<double>();
  return s;
}

Segments segments_of(const nlohmann::json& j) {
  Segments out;
  for (const auto& s : j) out.push_back(segment_of(s));
  return out;
}

// The meeting id as one path segment: never a folder, never "." or "..".
std::string file_stem(std::string_view meeting_id) {
  auto stem = api_client::encode_path_segment(meeting_id);
  return stem.empty() ? "%" : stem;
}

std::string errno_text(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

// The whole text in `path`, or none of it: written beside it, flushed to the disk, renamed over.
Status write_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  fs::path temp = path;
  temp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_text("cannot create", temp));
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = errno_text("cannot write", temp);
      ::close(fd);
      fs::remove(temp, ec);
      return Err(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = errno_text("cannot flush", temp);
    fs::remove(temp, ec);
    return Err(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = errno_text("cannot rename over", path);
    fs::remove(temp, ec);
    return Err(error);
  }
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::string encode_kept_transcript(const KeptTranscript& kept) {
  nlohmann::json j{{"meeting_id", kept.meeting_id},
                   {"needs_post", kept.needs_post},
                   {"saved", segments_json(kept.saved)},
                   {"segments", segments_json(kept.segments)},
                   {"user_scope", kept.user_scope}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<KeptTranscript> decode_kept_transcript(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    KeptTranscript kept;
    kept.meeting_id = j.at("meeting_id").get<std::string>();
    kept.needs_post = j.at("needs_post").get<bool>();
    kept.saved = segments_of(j.at("saved"));
    kept.segments = segments_of(j.at("segments"));
    kept.user_scope = j.at("user_scope").get<bool>();
    return kept;
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
}

KeptTranscripts::KeptTranscripts(fs::path dir) : dir_(std::move(dir)) {
  auto [tx, rx] = runtime::channel<bool>(1);
  changes_tx_ = std::move(tx);
  changes_rx_.emplace(std::move(rx));
}

fs::path KeptTranscripts::path_of(std::string_view meeting_id) const {
  return dir_ / (file_stem(meeting_id) + std::string(kSuffix));
}

std::optional<KeptTranscript> KeptTranscripts::read_locked(const std::string& meeting_id) const {
  std::ifstream in(path_of(meeting_id), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto kept = decode_kept_transcript(text);
  if (!kept) {
    log::error(kTarget, "Unreadable kept transcript {}: {}", path_of(meeting_id).string(),
               kept.error());
    return std::nullopt;
  }
  return std::move(*kept);
}

Status KeptTranscripts::write_locked(const KeptTranscript& kept) const {
  auto path = path_of(kept.meeting_id);
  if (kept.segments.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Err(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
    return {};
  }
  return write_atomically(path, encode_kept_transcript(kept));
}

Result<fs::path> KeptTranscripts::keep(const KeptTranscript& kept) {
  Status written;
  {
    std::lock_guard lock(mu_);
    KeptTranscript merged = kept;
    if (auto earlier = read_locked(kept.meeting_id)) {
      // The earlier file's segments come first, in its scope; the service has a transcript once
      // either knew.
      merged.user_scope = earlier->user_scope;
      merged.needs_post = earlier->needs_post && kept.needs_post;
      merged.saved.clear();
      if (merged.needs_post) {
        merged.saved = earlier->saved;
        merged.saved.insert(merged.saved.end(), kept.saved.begin(), kept.saved.end());
      }
      merged.segments = earlier->segments;
      merged.segments.insert(merged.segments.end(), kept.segments.begin(), kept.segments.end());
    }
    if (!merged.needs_post) merged.saved.clear();
    written = write_locked(merged);
  }
  changed();
  if (!written) return Err(written.error());
  return path_of(kept.meeting_id);
}

std::optional<KeptTranscript> KeptTranscripts::load(const std::string& meeting_id) const {
  std::lock_guard lock(mu_);
  return read_locked(meeting_id);
}

std::vector<std::string> KeptTranscripts::waiting() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != kSuffix || !it->is_regular_file(ec)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto kept = decode_kept_transcript(text);
    if (!kept || path != path_of(kept->meeting_id)) continue;
    if (auto held = held_.find(kept->meeting_id); held != held_.end() && held->second > 0) continue;
    out.push_back(kept->meeting_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Status KeptTranscripts::settle(const std::string& meeting_id, std::size_t sent, bool needs_post) {
  std::lock_guard lock(mu_);
  auto kept = read_locked(meeting_id);
  if (!kept) return {};
  auto end =
      kept->segments.begin() + static_cast<std::ptrdiff_t>(std::min(sent, kept->segments.size()));
  kept->segments.erase(kept->segments.begin(), end);
  kept->needs_post = needs_post;
  if (!needs_post) kept->saved.clear();
  return write_locked(*kept);
}

Status KeptTranscripts::settle_saved(const std::string& meeting_id, const Segments& batch,
                                     bool created) {
  std::lock_guard lock(mu_);
  auto kept = read_locked(meeting_id);
  if (!kept) return {};
  if (created) {
    kept->needs_post = false;
    kept->saved.clear();
  }
  if (kept->segments.size() >= batch.size() &&
      std::equal(batch.begin(), batch.end(), kept->segments.begin()))
    kept->segments.erase(kept->segments.begin(),
                         kept->segments.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  return write_locked(*kept);
}

void KeptTranscripts::hold(const std::string& meeting_id) {
  std::lock_guard lock(mu_);
  ++held_[meeting_id];
}

void KeptTranscripts::release(const std::string& meeting_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(meeting_id); it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  changed();
}

void KeptTranscripts::changed() {
  (void)changes_tx_.try_send(true);  // one waiting signal is enough
}

std::optional<runtime::Receiver<bool>> KeptTranscripts::take_changes() {
  std::lock_guard lock(mu_);
  return std::exchange(changes_rx_, std::nullopt);
}

}  // namespace desktop::services::transcript_repo
