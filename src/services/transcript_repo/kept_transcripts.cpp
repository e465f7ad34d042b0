/*
 * Keeps transcript segments on disk until they are sent, as append-only files of checksummed
 * records, one JSON object to a line. A KeptJournal collects changes in memory under its own lock,
 * and one writer thread owned by KeptTranscripts puts them on disk after a short delay, or at once
 * when sync asks. When a journal is dropped its path leaves the live set, so waiting can list the
 * file and read can open it as a KeptReader. The reader hands out batches and appends a record of
 * what was settled, and the file is removed once nothing is left. Journals and readers share
 * nothing in memory: the file format is what joins them, so put_* and apply_record must change
 * together.
 */
#include "services/transcript_repo/kept_transcripts.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "runtime/strict_json.h"
#include "services/api_client/http_api_client.h"

namespace desktop::services::transcript_repo {

namespace {

using records::TranscriptSegment;
using Segments = std::vector<TranscriptSegment>;
namespace fs = std::filesystem;
namespace sj = runtime::strict_json;
using namespace std::chrono_literals;

// The same target as the sender's, so both sides of keeping and sending appear together in the
// log.
constexpr std::string_view kTarget = "desktop_lib::services::transcript_repo::cloud_repository";
constexpr std::string_view kSuffix = ".kept";
constexpr std::string_view kOldSuffix = ".json";  // one JSON object, written whole
// An old-style file is read whole to be rewritten; above this it is moved aside instead.
constexpr std::uint64_t kOldFileBound = 64ull << 20;
// 64 << 10 is 65536 bytes. A record may be longer than this: Lines joins the pieces.
constexpr std::size_t kReadChunk = 64 << 10;
// A burst of finals within this goes to the disk in one write.
constexpr auto kWriteDelay = 200ms;
// A write the disk does not finish in this is taken as failed by those waiting on it.
constexpr auto kSyncWait = 10s;

// The default argument reads errno at the call, before the formatting in here can change it.
std::string errno_text(std::string_view what, const fs::path& path, int error = errno) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(error));
}

// Said in the log and on standard error: the log may be on the disk that refused the write.
template <class... Args>
void error_everywhere(fmt::format_string<Args...> format, Args&&... args) {
  // The finished text goes on as an argument of "{}" and "%s", so a brace or percent sign in a
  // path or error is not taken for formatting.
  auto text = fmt::format(format, std::forward<Args>(args)...);
  log::error(kTarget, "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// The meeting id as one path segment: never a folder, never "." or "..".
std::string file_stem(std::string_view meeting_id) {
  auto stem = api_client::encode_path_segment(meeting_id);
  return stem.empty() ? "%" : stem;
}

// The length is compared first, since the subtraction would wrap around for a text shorter than
// the ending.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// ---- Records: "crc32 in 8 hex digits, a space, compact JSON, a line feed".

std::uint32_t crc32(std::string_view data) {
  // One table entry per byte value, built on first use. This is the common reflected CRC-32, so
  // "123456789" gives cbf43926; another variant would make existing files fail their checksums.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// JSON escapes line feeds inside strings, so a record stays on one line whatever the segment says.
// Invalid UTF-8 is replaced instead of throwing, and the checksum is taken over the text after
// that replacement.
void put_record(std::string& out, const nlohmann::json& record) {
  auto text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += fmt::format("{:08x} {}\n", crc32(text), text);
}

// Must be the first record, as apply_record refuses anything else there. Without an owner both ids
// are left out, and the missing user_id is what reads back as no owner.
void put_head(std::string& out, const std::string& meeting_id, bool user_scope,
              const std::optional<KeptOwner>& owner) {
  nlohmann::json head{
      {"k", "head"}, {"v", 1}, {"meeting_id", meeting_id}, {"user_scope", user_scope}};
  if (owner) {
    head["user_id"] = owner->user_id;
    head["workspace_id"] = owner->workspace_id;
  }
  put_record(out, head);
}

void put_post(std::string& out, bool needs_post) {
  put_record(out, {{"k", "post"}, {"needs_post", needs_post}});
}

void put_saved(std::string& out, const TranscriptSegment& segment) {
  put_record(out, {{"k", "saved"}, {"segment", segment.serialize()}});
}

// The sequence number names the segment for later "done" records, so it must be unique within its
// file.
void put_segment(std::string& out, std::uint64_t seq, const TranscriptSegment& segment) {
  put_record(out, {{"k", "seg"}, {"n", seq}, {"segment", segment.serialize()}});
}

// Marks segments as sent without touching their records. With segments 1 to 7 in the file and a
// done record of [1,2,3,4,5], 6 and 7 are left.
void put_done(std::string& out, const std::vector<std::uint64_t>& seqs) {
  put_record(out, {{"k", "done"}, {"n", seqs}});
}

// Takes exactly what put_record writes: eight lowercase hex digits, a space and at least one
// character, hence the minimum of 10. The digits are folded four bits at a time, so "0000001f"
// becomes 1 << 4 | 15 = 31. The checksum is compared before the JSON is parsed.
Result<sj::Value> parse_record(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return Err(std::string("not a record"));
  std::uint32_t sum = 0;
  for (char c : line.substr(0, 8)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return Err(std::string("not a record"));
    sum = sum << 4 | static_cast<std::uint32_t>(digit);
  }
  auto json = line.substr(9);
  if (crc32(json) != sum) return Err(std::string("checksum mismatch"));
  auto value = sj::parse(json);
  if (!value) return Err(value.error());
  if (value->kind != sj::Value::Kind::Object) return Err(std::string("not an object"));
  return value;
}

// A missing key and a value that is not a string both answer empty, which as a kind ends in
// apply_record's "unknown record".
std::string text_of(const sj::Value& record, std::string_view key) {
  const auto* v = record.find_last(key);
  return v && v->kind == sj::Value::Kind::String ? v->text : std::string();
}

// What a file's records say, the segments themselves only when asked for.
struct Scan {
  bool headed = false;
  std::string meeting_id;
  bool user_scope = false;
  std::optional<KeptOwner> owner;
  // Holds until a "post" record says otherwise, so a file cut off right after its head still
  // counts as needing the POST.
  bool needs_post = true;
  Segments saved;
  std::vector<std::pair<std::uint64_t, TranscriptSegment>> entries;  // with keep_segments
  std::vector<std::uint64_t> seqs;                                   // without
  std::vector<std::uint64_t> done;
};

// Folds one record into the scan, in file order; a later record overrides an earlier one. The
// first must be the head, and a second head is refused as unknown. With keep_segments false a
// segment is still parsed, so a bad one fails here, but just its number is kept.
Status apply_record(const sj::Value& r, Scan& scan, bool keep_segments) {
  auto kind = text_of(r, "k");
  auto flag = [&r](std::string_view key, bool& out) -> Status {
    const auto* v = r.find_last(key);
    if (!v) return Err(fmt::format("missing field `{}`", key));
    return sj::read(*v, out);
  };
  auto owner_of = [&r, &scan] {
    if (r.find_last("user_id"))
      scan.owner = KeptOwner{text_of(r, "user_id"), text_of(r, "workspace_id")};
  };
  if (!scan.headed) {
    if (kind != "head") return Err(std::string("no head record"));
    const auto* id = r.find_last("meeting_id");
    if (!id || id->kind != sj::Value::Kind::String) return Err(std::string("no meeting id"));
    scan.headed = true;
    scan.meeting_id = id->text;
    owner_of();
    return flag("user_scope", scan.user_scope);
  }
  if (kind == "owner") {
    owner_of();
    return flag("user_scope", scan.user_scope);
  }
  if (kind == "post") {
    if (auto read = flag("needs_post", scan.needs_post); !read) return read;
    // Saved segments matter only while the POST is still due, so they go as soon as a record says
    // it is not. That lets a reader append one short record instead of rewriting the file.
    if (!scan.needs_post) scan.saved.clear();
    return {};
  }
  if (kind == "saved" || kind == "seg") {
    const auto* body = r.find_last("segment");
    if (!body) return Err(std::string("missing field `segment`"));
    auto segment = TranscriptSegment::parse(*body);
    if (!segment) return Err(segment.error());
    if (kind == "saved") {
      scan.saved.push_back(std::move(*segment));
      return {};
    }
    std::uint64_t seq = 0;
    const auto* n = r.find_last("n");
    if (!n || n->kind != sj::Value::Kind::Unsigned) return Err(std::string("no sequence number"));
    seq = n->unsigned_;
    if (keep_segments)
      scan.entries.emplace_back(seq, std::move(*segment));
    else
      scan.seqs.push_back(seq);
    return {};
  }
  if (kind == "done") {
    const auto* n = r.find_last("n");
    if (!n || n->kind != sj::Value::Kind::Array) return Err(std::string("no sequence numbers"));
    for (const auto& item : n->items) {
      if (item.kind != sj::Value::Kind::Unsigned) return Err(std::string("bad sequence number"));
      // Collected in file order across several records; the callers sort the list before is_done
      // searches it.
      scan.done.push_back(item.unsigned_);
    }
    return {};
  }
  return Err(fmt::format("unknown record `{}`", kind));
}

// Lines of a file or a text, read forward in chunks.
class Lines {
 public:
  using ReadAt = std::function<long(char*, std::size_t, std::uint64_t)>;
  explicit Lines(ReadAt read_at, std::uint64_t from = 0)
      : read_at_(std::move(read_at)), at_(from) {}

  // The next line without its line feed; `whole` is false for a last line without one.
  // Answers false at the end, or with `error` set.
  bool next(std::string& line, bool& whole, std::uint64_t& starts_at, std::string& error) {
    line.clear();
    // The file offset of the first unread byte: what was read so far less what is still in the
    // buffer. With at_ 65536, a buffer of 65536 and pos_ 100 this is 100. It is taken before the
    // loop, so it stays right for a line that spans chunks.
    starts_at = at_ - (buffer_.size() - pos_);
    for (;;) {
      auto lf = buffer_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.append(buffer_, pos_, lf - pos_);
        pos_ = lf + 1;
        whole = true;
        return true;
      }
      // No line feed in the rest of the buffer: the piece is saved in the line before the buffer
      // is overwritten by the next chunk.
      line.append(buffer_, pos_, std::string::npos);
      buffer_.resize(kReadChunk);
      pos_ = 0;
      long n = read_at_(buffer_.data(), buffer_.size(), at_);
      if (n < 0) {
        error = std::strerror(errno);
        buffer_.clear();
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(n));
      at_ += static_cast<std::uint64_t>(n);
      if (n == 0) {
        whole = false;
        return !line.empty();
      }
    }
  }
  bool at_end() {
    if (pos_ < buffer_.size()) return false;
    char probe;
    return read_at_(&probe, 1, at_) <= 0;
  }

 private:
  ReadAt read_at_;
  std::uint64_t at_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Every record through `on_record`; a torn last one is left out and its start answered in
// `valid_end`. Anything else damaged fails the whole.
Status scan_lines(Lines& lines, std::uint64_t& valid_end,
                  const std::function<Status(const sj::Value&)>& on_record) {
  std::string line, error;
  bool whole = false;
  std::uint64_t starts_at = 0;
  valid_end = 0;
  // An incomplete last line is never parsed, even if its checksum would match. A complete line
  // that fails to parse is forgiven in the same way when nothing follows it; with more data behind
  // it, it is damage and fails the scan.
  while (lines.next(line, whole, starts_at, error)) {
    auto record = whole ? parse_record(line) : Result<sj::Value>(Err(std::string("torn")));
    if (!record) {
      if (!whole || lines.at_end()) return {};  // the write a crash cut short
      return Err(fmt::format("damaged record at byte {}: {}", starts_at, record.error()));
    }
    if (auto applied = on_record(*record); !applied)
      return Err(fmt::format("bad record at byte {}: {}", starts_at, applied.error()));
    // One more for the line feed. A record of 79 characters at byte 0 moves this to 80; if a torn
    // piece follows, it stays 80, and that is where KeptReader::settle cuts the file.
    valid_end = starts_at + line.size() + 1;
  }
  if (!error.empty()) return Err(error);
  return {};
}

// Reads the single-object format. It has no owner field, so what comes from it is sent without the
// sign-in check in send_one.
Result<KeptTranscript> decode_old(std::string_view text) {
  auto value = sj::parse(text);
  if (!value) return Err(value.error());
  KeptTranscript kept;
  auto segments = [](std::vector<TranscriptSegment>& out) {
    return [&out](const sj::Value& v) -> Status {
      if (v.kind != sj::Value::Kind::Array) return Err(sj::invalid_type(v, "a sequence"));
      for (const auto& item : v.items) {
        auto segment = TranscriptSegment::parse(item);
        if (!segment) return Err(segment.error());
        out.push_back(std::move(*segment));
      }
      return {};
    };
  };
  auto read = sj::read_struct(*value, {"struct KeptTranscript", ""},
                              {sj::required("meeting_id", kept.meeting_id),
                               sj::required("needs_post", kept.needs_post),
                               {"saved", sj::Presence::Required, segments(kept.saved), {}},
                               {"segments", sj::Presence::Required, segments(kept.segments), {}},
                               sj::required("user_scope", kept.user_scope)});
  if (!read) return Err(read.error());
  return kept;
}

// Takes copies so the duplicate marks can be blanked on both sides; every other field must still
// be equal.
bool same_line(TranscriptSegment a, TranscriptSegment b) {
  a.is_duplicate = b.is_duplicate = false;
  a.duplicate_similarity_score = b.duplicate_similarity_score = std::nullopt;
  return a == b;
}

// A binary search, so the list must be sorted first.
bool is_done(const std::vector<std::uint64_t>& done, std::uint64_t seq) {
  return std::binary_search(done.begin(), done.end(), seq);
}

// A write may take just part of the data, so the loop goes on with the rest. An interrupted call
// is repeated, and a result of 0 is an error because retrying it could go on forever.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(std::string(std::strerror(errno)));
    if (n == 0) return Err(std::string("nothing written"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The whole text in `path`, or none of it: written beside it, flushed, renamed over.
Status write_atomically(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  fs::path temp = path;
  temp += ".tmp";
  // A temporary left by an earlier crash is truncated and reused. Mode 0600 keeps a newly created
  // transcript readable by its owner alone, and O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_text("cannot create", temp));
  auto written = write_all(fd, text);
  // The data must be on the disk before the rename; otherwise a power cut could leave the final
  // name on a file with missing contents.
  if (written && ::fdatasync(fd) != 0) written = Err(std::string(std::strerror(errno)));
  // Closed on every way out, a failed flush included.
  if (::close(fd) != 0 && written) written = Err(std::string(std::strerror(errno)));
  if (!written) {
    ::unlink(temp.c_str());
    return Err(fmt::format("cannot write {}: {}", temp.string(), written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which may change errno.
    auto error = errno_text("cannot rename over", path);
    ::unlink(temp.c_str());
    return Err(error);
  }
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Numbers the segments afresh from 1, so three segments become 1, 2 and 3 whatever they had in
// another file. The order is head, post, saved, segments, the same as in snapshot_locked.
std::string encode_scan(const KeptTranscript& kept) {
  std::string out;
  put_head(out, kept.meeting_id, kept.user_scope, kept.owner);
  put_post(out, kept.needs_post);
  if (kept.needs_post)
    for (const auto& s : kept.saved) put_saved(out, s);
  std::uint64_t seq = 0;
  for (const auto& s : kept.segments) put_segment(out, ++seq, s);
  return out;
}

}  // namespace

std::string encode_kept_transcript(const KeptTranscript& kept) {
  return encode_scan(kept);
}

Result<KeptTranscript> decode_kept_transcript(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  // A journal line begins with a hex digit, so a leading brace can only be the old format.
  if (first != std::string_view::npos && text[first] == '{') return decode_old(text);
  // Serves the text through the same interface as a file, 0 meaning the end, so both go through
  // one scanner.
  Lines lines([text](char* into, std::size_t size, std::uint64_t at) -> long {
    if (at >= text.size()) return 0;
    auto n = std::min<std::size_t>(size, text.size() - at);
    std::memcpy(into, text.data() + at, n);
    return static_cast<long>(n);
  });
  Scan scan;
  std::uint64_t valid_end = 0;
  auto scanned = scan_lines(lines, valid_end,
                            [&scan](const sj::Value& r) { return apply_record(r, scan, true); });
  if (!scanned) return Err(scanned.error());
  if (!scan.headed) return Err(std::string("no head record"));
  std::sort(scan.done.begin(), scan.done.end());
  KeptTranscript kept{scan.meeting_id, scan.needs_post, std::move(scan.saved), {},
                      scan.user_scope, scan.owner};
  for (auto& [seq, segment] : scan.entries)
    if (!is_done(scan.done, seq)) kept.segments.push_back(std::move(segment));
  return kept;
}

// ---- The running repository's file.

KeptJournal::KeptJournal(KeptTranscripts& store, std::string meeting_id, fs::path path)
    : store_(store), meeting_id_(std::move(meeting_id)), path_(std::move(path)) {}

// Calls back into the store, so the store must outlive its journals. After close this second drop
// finds the path no longer live and signals nothing.
KeptJournal::~KeptJournal() {
  if (fd_ >= 0) ::close(fd_);
  store_.drop(this);
}

void KeptJournal::add(const TranscriptSegment& segment) {
  {
    std::lock_guard lock(mu_);
    auto seq = next_seq_++;
    entries_.push_back({seq, segment});
    // While a rewrite is due the snapshot will hold this entry anyway; putting it in the tail too
    // would be wasted.
    if (!rewrite_) put_segment(tail_, seq, segment);
    ++asked_;
  }
  store_.wake_writer(nullptr);
}

// Changes the newest entry in place. Its old text may already be in the file, and appending cannot
// correct that, so the whole file is replaced. An unchanged segment causes no write.
void KeptJournal::amend_last(const TranscriptSegment& segment) {
  {
    std::lock_guard lock(mu_);
    if (entries_.empty() || entries_.back().segment == segment) return;
    entries_.back().segment = segment;
    rewrite_ = true;
    tail_.clear();
    ++asked_;
  }
  store_.wake_writer(nullptr);
}

void KeptJournal::settle(const Segments& batch, bool needs_post, const Segments& saved) {
  {
    std::lock_guard lock(mu_);
    // Each segment of the batch takes out the first one of the same line, marked as an echo
    // since or not: equal ones are interchangeable.
    for (const auto& s : batch) {
      // At most one entry goes per batch segment: with entries A, B, A and a batch of one A, B and
      // the second A remain. A segment that is not found is passed over.
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&s](const Entry& e) { return same_line(e.segment, s); });
      if (it != entries_.end()) entries_.erase(it);
    }
    needs_post_ = needs_post;
    saved_ = needs_post ? saved : Segments{};
    rewrite_ = true;  // compacted: the file holds only what is left
    tail_.clear();
    ++asked_;
  }
  store_.wake_writer(nullptr);
}

void KeptJournal::set_owner(KeptOwner owner, bool user_scope) {
  {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
    user_scope_ = user_scope;
    // Outside a rewrite an appended "owner" record is enough, since apply_record lets it replace
    // what the head said. In a rewrite the new head carries the owner.
    if (!rewrite_) {
      nlohmann::json record{{"k", "owner"},
                            {"user_id", owner_->user_id},
                            {"workspace_id", owner_->workspace_id},
                            {"user_scope", user_scope}};
      put_record(tail_, record);
    }
    ++asked_;
  }
  store_.wake_writer(nullptr);
}

// Waits until everything asked for so far has been tried on disk, and answers how that went. Call
// it before close: once dropped, the journal is no longer visited by the writer and the wait would
// run out its 10 s.
Status KeptJournal::sync() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // Raises the counter even when nothing changed, so write_out does not return early and a write
    // that failed before is tried again.
    generation = ++asked_;
  }
  store_.wake_writer(nullptr, true);
  std::unique_lock lock(mu_);
  if (!written_cv_.wait_for(lock, kSyncWait, [&] { return done_ >= generation; }))
    return Err(fmt::format("the disk did not take {} within {} s", path_.string(),
                           std::chrono::duration_cast<std::chrono::seconds>(kSyncWait).count()));
  if (failure_) return Err(*failure_);
  return {};
}

// The flush comes before the drop, because dropping makes the file visible to the sender, which
// must not meet a writer still appending. A second call does nothing.
void KeptJournal::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)sync();  // what a failure means was said by the write itself
  store_.drop(this);
}

std::size_t KeptJournal::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller holds mu_. Entries keep their sequence numbers, so after 1 to 5 are settled the file
// starts at 6, and records appended later continue without a clash.
std::string KeptJournal::snapshot_locked() const {
  std::string out;
  put_head(out, meeting_id_, user_scope_, owner_);
  put_post(out, needs_post_);
  if (needs_post_)
    for (const auto& s : saved_) put_saved(out, s);
  for (const auto& e : entries_) put_segment(out, e.seq, e.segment);
  return out;
}

void KeptJournal::report_failure_locked(const std::string& error) {
  // Spoken once per outage: failure_ stays set until a write succeeds, and repeats in between are
  // silent.
  if (!failure_)
    error_everywhere("❌ {} segments of meeting {} are held only in memory: {}", entries_.size(),
                     meeting_id_, error);
  failure_ = error;
  rewrite_ = true;  // a write cut short may have left a torn record: the next one replaces all
  tail_.clear();
}

// Runs on the writer thread. It takes the pending work under the lock, does the slow disk work
// without it so that add does not wait for the disk, then locks again to publish the result.
void KeptJournal::write_out() {
  std::unique_lock lock(mu_);
  if (done_ >= asked_) return;
  // Taken together with the data. A change that arrives during the write has a higher number, so
  // it is not counted as written and the next pass picks it up.
  const auto generation = asked_;
  const bool whole = rewrite_ || fd_ < 0;
  const bool empty = entries_.empty();
  std::string data = whole ? (empty ? std::string() : snapshot_locked()) : std::move(tail_);
  tail_.clear();
  // Reset before unlocking: a settle or amend_last during the write sets it again, and clearing it
  // afterwards would lose that request.
  rewrite_ = false;
  lock.unlock();

  // Only this thread touches the file and its descriptor.
  Status written;
  // A journal with no entries has no file. The descriptor becomes -1, so the next add writes a
  // complete file with its head instead of a lone segment.
  if (whole && empty) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      written = Err(errno_text("cannot remove", path_));
  } else if (whole) {
    written = write_atomically(path_, data);
    if (written) {
      // The old descriptor still refers to the file that was replaced, so appends through it would
      // be lost. It is opened again by name.
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) written = Err(errno_text("cannot open", path_));
    }
  } else if (!data.empty()) {
    // Appending needs no temporary file: a record cut short here is left out by the next scan, and
    // on failure the following write replaces the whole file.
    written = write_all(fd_, data);
    if (written && ::fdatasync(fd_) != 0) written = Err(std::string(std::strerror(errno)));
    if (!written)
      written = Err(fmt::format("cannot write {}: {}", path_.string(), written.error()));
  }

  lock.lock();
  if (!written) {
    report_failure_locked(written.error());
  } else if (failure_) {
    log::info(kTarget, "💾 Kept transcript of meeting {} is on disk again ({} segments)",
              meeting_id_, entries_.size());
    failure_.reset();
  }
  // Moves on after a failure too, so sync returns with failure_ at once instead of waiting for its
  // timeout.
  done_ = generation;
  written_cv_.notify_all();
}

// ---- Sending a file.

KeptReader::~KeptReader() {
  // Settled batches are flushed here together, not in settle. If the machine goes down before
  // that, the done records may be lost and their segments sent again.
  if (append_fd_ >= 0) {
    ::fdatasync(append_fd_);
    ::close(append_fd_);
  }
  if (fd_ >= 0) ::close(fd_);
}

// Gives the next unsent segments, at most `count`, and remembers their numbers for settle. An
// empty result means the end was reached. Batches go forward only, so done_ need not learn of what
// settle has written since.
Result<Segments> KeptReader::next_batch(std::size_t count) {
  batch_.clear();
  Segments out;
  Lines lines(
      [fd = fd_](char* into, std::size_t size, std::uint64_t at) -> long {
        // Reads at an explicit offset, so it does not depend on a file position or on the records
        // that settle appends through the other descriptor.
        return static_cast<long>(::pread(fd, into, size, static_cast<off_t>(at)));
      },
      read_at_);
  std::string line, error;
  bool whole = false;
  std::uint64_t starts_at = 0;
  while (out.size() < count && read_at_ < valid_end_ && lines.next(line, whole, starts_at, error)) {
    read_at_ = starts_at + line.size() + 1;
    auto record = parse_record(line);
    if (!record) return Err(record.error());
    // Head, post, saved and done records are passed over, including those settle appended behind
    // the segments.
    if (text_of(*record, "k") != "seg") continue;
    Scan one;
    // Lets apply_record take a single segment without a head before it.
    one.headed = true;
    if (auto applied = apply_record(*record, one, true); !applied) return Err(applied.error());
    auto& [seq, segment] = one.entries.at(0);
    if (is_done(done_, seq)) continue;
    batch_.push_back(seq);
    out.push_back(std::move(segment));
  }
  if (!error.empty()) return Err(error);
  return out;
}

// Records the batch from the last next_batch as dealt with, whether it was sent or dropped. The
// first call opens the file for appending and cuts it at valid_end_: with 800 good bytes and 30
// torn ones, it goes back to 800.
Status KeptReader::settle(bool needs_post) {
  if (append_fd_ < 0) {
    append_fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (append_fd_ < 0) return Err(errno_text("cannot open", path_));
    // What follows a torn record must not stand behind it.
    if (::ftruncate(append_fd_, static_cast<off_t>(valid_end_)) != 0)
      return Err(errno_text("cannot truncate", path_));
  }
  std::string records;
  put_done(records, batch_);
  if (needs_post != needs_post_) put_post(records, needs_post);
  if (auto written = write_all(append_fd_, records); !written)
    return Err(fmt::format("cannot write {}: {}", path_.string(), written.error()));
  // The new records are whole, so the readable end moves past them and next_batch can read through
  // them.
  valid_end_ += records.size();
  left_ -= std::min(left_, batch_.size());
  batch_.clear();
  if (!needs_post) saved_.clear();
  needs_post_ = needs_post;
  if (left_ == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Err(errno_text("cannot remove", path_));
  }
  return {};
}

// ---- The folder.

KeptTranscripts::KeptTranscripts(fs::path dir) : dir_(std::move(dir)) {
  // Room for one signal: the sender looks at every file on each pass, so several changes need no
  // more than one wake.
  auto [tx, rx] = runtime::channel<bool>(1);
  changes_tx_ = std::move(tx);
  changes_rx_.emplace(std::move(rx));
}

// The writer makes one last pass over the due journals before it ends, and the join waits for that
// pass.
KeptTranscripts::~KeptTranscripts() {
  {
    std::lock_guard lock(writer_mu_);
    stopping_ = true;
  }
  writer_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// Builds names such as "m1.1700000000000-42-3.kept": meeting, milliseconds, process id, counter.
// The time comes right after the meeting, so sorting by name puts a meeting's older files first.
// It locks mu_ itself, so it must not be called with mu_ held.
fs::path KeptTranscripts::new_path(std::string_view meeting_id) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (;;) {
    std::uint64_t n;
    {
      std::lock_guard lock(mu_);
      n = ++files_made_;
    }
    auto path =
        dir_ / fmt::format("{}.{}-{}-{}{}", file_stem(meeting_id), now, ::getpid(), n, kSuffix);
    std::error_code ec;
    // symlink_status does not follow links, so a link to nowhere also counts as a name in use.
    if (!fs::exists(fs::symlink_status(path, ec))) return path;
  }
}

// No file is made here; the first write creates it. The path is live from the start, so the sender
// will not pick it up while the journal is writing.
std::shared_ptr<KeptJournal> KeptTranscripts::open(const std::string& meeting_id, bool user_scope) {
  auto journal = std::make_shared<KeptJournal>(*this, meeting_id, new_path(meeting_id));
  journal->user_scope_ = user_scope;
  std::lock_guard lock(mu_);
  live_.insert(journal->path());
  // The one place that holds both locks, mu_ first. Taking them in the other order elsewhere could
  // deadlock.
  std::lock_guard writer_lock(writer_mu_);
  due_.push_back(journal);
  if (!writer_.joinable()) writer_ = std::thread([this] { run_writer(); });
  return journal;
}

// Called by close and again by the destructor. Only the call that really removes the path signals
// the sender.
void KeptTranscripts::drop(const KeptJournal* journal) {
  bool was_live;
  {
    std::lock_guard lock(mu_);
    was_live = live_.erase(journal->path()) > 0;
  }
  {
    std::lock_guard lock(writer_mu_);
    std::erase_if(due_, [journal](const std::weak_ptr<KeptJournal>& w) {
      auto j = w.lock();
      return !j || j.get() == journal;
    });
  }
  if (was_live) changed();
}

void KeptTranscripts::wake_writer(const std::shared_ptr<KeptJournal>&, bool now) {
  {
    std::lock_guard lock(writer_mu_);
    if (now) urgent_ = true;
    // An existing deadline is not moved, so a steady flow of segments cannot put the write off:
    // adds at 0, 50 and 150 ms all go out at 200 ms.
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kWriteDelay;
  }
  writer_cv_.notify_all();
}

void KeptTranscripts::run_writer() {
  std::unique_lock lock(writer_mu_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return stopping_ || deadline_.has_value(); });
    if (!stopping_ && !urgent_ && deadline_)
      writer_cv_.wait_until(lock, *deadline_, [&] { return stopping_ || urgent_; });
    // Cleared before the writes, so a wake that comes during them sets a new deadline and gets a
    // pass of its own.
    deadline_.reset();
    urgent_ = false;
    std::vector<std::shared_ptr<KeptJournal>> journals;
    // Holding each journal for the pass keeps it alive while its file is written without the lock.
    // Those with nothing new return at once from write_out.
    for (const auto& w : due_)
      if (auto j = w.lock()) journals.push_back(std::move(j));
    const bool stop = stopping_;
    lock.unlock();
    for (const auto& j : journals) j->write_out();
    journals.clear();  // a journal whose last holder was this pass ends here, not under the lock
    lock.lock();
    if (stop) return;
  }
}

// Writes a finished transcript in one go, without a journal. Its path is never live, so the sender
// may take it as soon as it is there.
Result<fs::path> KeptTranscripts::keep(const KeptTranscript& kept) {
  auto path = new_path(kept.meeting_id);
  auto written = write_atomically(path, encode_scan(kept));
  changed();
  if (!written) return Err(written.error());
  return path;
}

// Finds both the journals and the one old-style file of a meeting. The dot after the stem keeps
// "m1" from matching "m10". A missing folder gives an empty list.
std::vector<fs::path> KeptTranscripts::files_of(const std::string& meeting_id) const {
  std::vector<fs::path> out;
  const auto stem = file_stem(meeting_id);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if ((name.starts_with(stem + ".") && ends_with(name, kSuffix)) ||
        name == stem + std::string(kOldSuffix))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Joins the unsent segments of all the meeting's files, oldest name first. Owner, scope and saved
// segments come from the first file that decodes; files that cannot be opened or decoded are
// passed over.
std::optional<KeptTranscript> KeptTranscripts::load(const std::string& meeting_id) {
  std::optional<KeptTranscript> all;
  for (const auto& path : files_of(meeting_id)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[kReadChunk];
    for (long n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    auto kept = decode_kept_transcript(text);
    if (!kept) continue;
    if (!all) {
      all = std::move(*kept);
      continue;
    }
    // If one file says the POST was done, it is done for the meeting, and the saved segments are
    // no longer needed.
    all->needs_post = all->needs_post && kept->needs_post;
    if (!all->needs_post) all->saved.clear();
    all->segments.insert(all->segments.end(), kept->segments.begin(), kept->segments.end());
  }
  return all;
}

// The sender comes back to the folder again and again, so each path is named once per run. Locks
// mu_, so call it without that lock.
void KeptTranscripts::warn_once(const fs::path& path, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (!named_.insert(path).second) return;
  }
  log::warn(kTarget, "⚠️ {} in the kept transcripts folder: {}; left alone", path.string(),
            why);
}

void KeptTranscripts::move_aside(const fs::path& path, std::string_view why) {
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(kAsideSuffix) : fmt::format(".{}{}", n, kAsideSuffix);
    // Never over another file: an earlier one moved aside stays too.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log::warn(kTarget, "⚠️ Kept transcript {} {}: moved aside as {}", path.string(), why,
                aside.string());
      return;
    }
    if (errno != EEXIST) {
      warn_once(path,
                fmt::format("{}, and it cannot be moved aside ({})", why, std::strerror(errno)));
      return;
    }
  }
}

// Lists the files that may be sent now, sorted by name. Files of live journals and held meetings
// are left out quietly; anything else that does not belong is named once and left in place.
std::vector<fs::path> KeptTranscripts::waiting() {
  std::vector<fs::path> out;
  std::error_code ec;
  std::set<fs::path> live;
  std::vector<std::string> held;
  {
    // Both sets are copied so the folder is walked without the lock, which warn_once needs for
    // itself.
    std::lock_guard lock(mu_);
    live = live_;
    for (const auto& [meeting, count] : held_)
      if (count > 0) held.push_back(file_stem(meeting) + ".");
  }
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const auto name = path.filename().string();
    if (ends_with(name, kAsideSuffix)) continue;  // the user's now
    if (live.contains(path)) continue;
    if (!ends_with(name, kSuffix) && !ends_with(name, kOldSuffix)) {
      // "x.kept.tmp" without its last extension is "x.kept"; if that is live, the temporary is a
      // rewrite in progress and no surprise.
      if (!(ends_with(name, ".tmp") && live.contains(fs::path(path).replace_extension())))
        warn_once(path, "not a kept transcript");
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      warn_once(path, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
      continue;
    }
    if (st.st_uid != ::geteuid()) {
      warn_once(path, "owned by another user");
      continue;
    }
    // An old name "m1.json" becomes "m1." so that it meets the same "m1." prefix as a journal of
    // the held meeting "m1".
    auto prefix =
        ends_with(name, kOldSuffix) ? name.substr(0, name.size() - kOldSuffix.size()) + "." : name;
    if (std::any_of(held.begin(), held.end(),
                    [&prefix](const std::string& h) { return prefix.starts_with(h); }))
      continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Opens a file for sending and scans it once. Null means there is nothing to send from it now: it
// is gone, empty of unsent segments, left alone or moved aside.
std::unique_ptr<KeptReader> KeptTranscripts::read(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from hanging
  // on a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      warn_once(path, "a symbolic link");
    else if (errno != ENOENT)
      warn_once(path, fmt::format("cannot be opened ({})", std::strerror(errno)));
    return nullptr;
  }
  auto reader = std::unique_ptr<KeptReader>(new KeptReader);
  reader->fd_ = fd;  // closed with the reader on every way out
  reader->path_ = path;
  struct stat st {};
  // Checked on the open descriptor, since the name may point to something else than when waiting
  // looked at it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    warn_once(path, "not a regular file of this user");
    return nullptr;
  }
  const auto name = path.filename().string();
  auto read_at = [fd](char* into, std::size_t size, std::uint64_t at) -> long {
    return static_cast<long>(::pread(fd, into, size, static_cast<off_t>(at)));
  };

  if (ends_with(name, kOldSuffix)) {
    // Kept before files were journals: read whole, written again as one, then removed.
    if (static_cast<std::uint64_t>(st.st_size) > kOldFileBound) {
      move_aside(path, fmt::format("is larger than {} MB", kOldFileBound >> 20));
      return nullptr;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    auto n = ::pread(fd, text.data(), text.size(), 0);
    if (n < 0) {
      warn_once(path, fmt::format("cannot be read ({})", std::strerror(errno)));
      return nullptr;
    }
    text.resize(static_cast<std::size_t>(n));
    auto kept = decode_old(text);
    // The name must match the meeting inside, because files_of and the held check in waiting go by
    // names alone.
    if (!kept ||
        path.filename() != fs::path(file_stem(kept->meeting_id) + std::string(kOldSuffix))) {
      move_aside(path,
                 kept ? "is not named for its meeting" : "cannot be decoded: " + kept.error());
      return nullptr;
    }
    // The new file is complete before the old one is removed, so a crash in between leaves both
    // rather than neither. If the rewrite fails, the old file stays for a later try.
    auto rewritten = keep(*kept);
    if (!rewritten) {
      log::error(kTarget, "Failed to rewrite kept transcript {}: {}", path.string(),
                 rewritten.error());
      return nullptr;
    }
    ::unlink(path.c_str());
    reader.reset();
    // Goes one level deep, as the new name ends in ".kept".
    return read(*rewritten);
  }

  Scan scan;
  Lines lines(read_at);
  // Keeps the sequence numbers and not the segments, so a long transcript is not held in memory;
  // next_batch reads the segments again when they are needed.
  auto scanned = scan_lines(lines, reader->valid_end_,
                            [&scan](const sj::Value& r) { return apply_record(r, scan, false); });
  if (scanned && !scan.headed) scanned = Err(std::string("no head record"));
  if (!scanned) {
    move_aside(path, "cannot be decoded: " + scanned.error());
    return nullptr;
  }
  if (!name.starts_with(file_stem(scan.meeting_id) + ".")) {
    move_aside(path, "is not named for its meeting");
    return nullptr;
  }
  std::sort(scan.done.begin(), scan.done.end());
  std::size_t left = 0;
  // With numbers 1 to 7 and 1 to 5 done, left is 2.
  for (auto seq : scan.seqs) left += is_done(scan.done, seq) ? 0 : 1;
  reader->meeting_id_ = std::move(scan.meeting_id);
  reader->owner_ = std::move(scan.owner);
  reader->user_scope_ = scan.user_scope;
  reader->needs_post_ = scan.needs_post;
  reader->saved_ = std::move(scan.saved);
  reader->done_ = std::move(scan.done);
  reader->left_ = left;
  // Happens when a run ended between writing the last done record and removing the file.
  if (left == 0) {
    ::unlink(path.c_str());  // everything in it was sent
    return nullptr;
  }
  return reader;
}

// Holds are counted, so a meeting held twice needs two releases before waiting lists its files
// again. A list already handed out is not affected.
void KeptTranscripts::hold(const std::string& meeting_id) {
  std::lock_guard lock(mu_);
  ++held_[meeting_id];
}

void KeptTranscripts::release(const std::string& meeting_id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(meeting_id); it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  // Wakes the sender from its retry pause, so the released files are looked at at once.
  changed();
}

void KeptTranscripts::changed() {
  (void)changes_tx_.try_send(true);  // one waiting signal is enough
}

// The receiver can be taken once; a later caller gets nothing, and send_kept_transcripts then
// returns, which keeps two senders from working on the same files.
std::optional<runtime::Receiver<bool>> KeptTranscripts::take_changes() {
  std::lock_guard lock(mu_);
  return std::exchange(changes_rx_, std::nullopt);
}

}  // namespace desktop::services::transcript_repo
