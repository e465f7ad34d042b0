// Segments the service has not taken yet, kept on disk until it does: one file per meeting and
// run in the program's data folder. A running repository appends every final it takes to its
// file as one checked line and compacts the file when a save settles; what a stop or a crash
// leaves there is sent later by the sender, in batches, read as it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/transcript_segment.h"
#include "runtime/channel.h"
#include "runtime/result.h"

namespace desktop::services::transcript_repo {

// The sign-in a file was kept under.
struct KeptOwner {
  std::string user_id;
  std::string workspace_id;

  bool operator==(const KeptOwner&) const = default;
};

struct KeptTranscript {
  std::string meeting_id;
  // The service holds no transcript of the meeting yet, as far as this client knows.
  bool needs_post = true;
  // With needs_post: the segments saved before, which the creating POST carries first.
  std::vector<records::TranscriptSegment> saved;
  // Not saved yet, oldest first.
  std::vector<records::TranscriptSegment> segments;
  // Written in the user's own scope rather than the workspace's.
  bool user_scope = false;
  // None: kept by a run that did not know who was signed in.
  std::optional<KeptOwner> owner = std::nullopt;

  bool operator==(const KeptTranscript&) const = default;
};

// The file's text: one line per record, each with its checksum.
std::string encode_kept_transcript(const KeptTranscript& kept);
// Reads that text, or the single JSON object that files were kept as before; a torn last line
// is left out.
Result<KeptTranscript> decode_kept_transcript(std::string_view text);

class KeptTranscripts;

// One repository's file: every final it takes, until a save takes it out. The writes happen on
// the store's writer thread, a burst of finals in one write.
class KeptJournal {
 public:
  using Segments = std::vector<records::TranscriptSegment>;

  void add(const records::TranscriptSegment& segment);
  // The newest segment as the echo rule has marked it since.
  void amend_last(const records::TranscriptSegment& segment);
  // After a save of `batch`: its segments leave the file wherever they stand. `needs_post` is
  // what the service now has; while it is set, `saved` is what a POST must carry first.
  void settle(const Segments& batch, bool needs_post, const Segments& saved);
  void set_owner(KeptOwner owner, bool user_scope);
  // Writes what is waiting now and answers whether the file holds everything taken.
  Status sync();
  // This run is done with the file: it stays for the sender while anything is left in it.
  void close();

  std::size_t pending() const;
  const std::filesystem::path& path() const { return path_; }

  KeptJournal(KeptTranscripts& store, std::string meeting_id, std::filesystem::path path);
  ~KeptJournal();
  KeptJournal(const KeptJournal&) = delete;
  KeptJournal& operator=(const KeptJournal&) = delete;

 private:
  friend class KeptTranscripts;
  struct Entry {
    std::uint64_t seq;
    records::TranscriptSegment segment;
  };
  // On the writer thread: brings the file up to the mirror.
  void write_out();
  std::string snapshot_locked() const;
  void report_failure_locked(const std::string& error);

  KeptTranscripts& store_;
  const std::string meeting_id_;
  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable written_cv_;
  // The mirror of the file: what it must hold.
  std::vector<Entry> entries_;
  std::uint64_t next_seq_ = 1;
  bool needs_post_ = true;
  Segments saved_;
  bool user_scope_ = false;
  std::optional<KeptOwner> owner_;
  // Records taken since the last write, appended by the next one.
  std::string tail_;
  bool rewrite_ = true;  // the next write replaces the file whole
  bool closed_ = false;
  std::uint64_t asked_ = 0, done_ = 0;  // write generations
  std::optional<std::string> failure_;  // of the last write
  int fd_ = -1;
};

// What the sender sends from one file, read batch by batch.
class KeptReader {
 public:
  using Segments = std::vector<records::TranscriptSegment>;

  ~KeptReader();
  KeptReader(const KeptReader&) = delete;
  KeptReader& operator=(const KeptReader&) = delete;

  const std::string& meeting_id() const { return meeting_id_; }
  const std::optional<KeptOwner>& owner() const { return owner_; }
  bool user_scope() const { return user_scope_; }
  bool needs_post() const { return needs_post_; }
  const Segments& saved() const { return saved_; }
  std::size_t left() const { return left_; }
  const std::filesystem::path& path() const { return path_; }

  // The next segments not sent yet, at most `count`.
  Result<Segments> next_batch(std::size_t count);
  // The last batch is with the service, which now has the transcript when `needs_post` is
  // clear; the file goes once nothing is left.
  Status settle(bool needs_post);

 private:
  friend class KeptTranscripts;
  KeptReader() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  std::string meeting_id_;
  std::optional<KeptOwner> owner_;
  bool user_scope_ = false;
  bool needs_post_ = true;
  Segments saved_;
  std::vector<std::uint64_t> done_;  // sorted
  std::size_t left_ = 0;
  // Reading forward through the file, from the records after the head.
  std::string buffer_;
  std::size_t buffer_at_ = 0;
  std::uint64_t read_at_ = 0;
  std::uint64_t valid_end_ = 0;  // a torn last record starts here
  int append_fd_ = -1;
  std::vector<std::uint64_t> batch_;
};

class KeptTranscripts {
 public:
  // Suffix of a file the sender could not read, left for the user.
  static constexpr std::string_view kAsideSuffix = ".unreadable";

  explicit KeptTranscripts(std::filesystem::path dir);
  ~KeptTranscripts();
  KeptTranscripts(const KeptTranscripts&) = delete;
  KeptTranscripts& operator=(const KeptTranscripts&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A new file for a repository of this meeting, written as finals arrive; `user_scope` says
  // where its saves write.
  std::shared_ptr<KeptJournal> open(const std::string& meeting_id, bool user_scope = false);
  // A new file holding `kept`; never replaces another. Answers the path.
  Result<std::filesystem::path> keep(const KeptTranscript& kept);
  // Everything the meeting's readable files hold, in one record.
  std::optional<KeptTranscript> load(const std::string& meeting_id);
  // The meeting's files, sendable or not.
  std::vector<std::filesystem::path> files_of(const std::string& meeting_id) const;
  // Files the sender may send now: regular, the user's own, of no running repository and of no
  // held meeting. What else lies in the folder is named once; what cannot be read is moved
  // aside.
  std::vector<std::filesystem::path> waiting();
  // Opens one for sending; none when it is gone, or was moved aside or left alone.
  std::unique_ptr<KeptReader> read(const std::filesystem::path& path);
  // Renames the file with kAsideSuffix, never over another, and says so.
  void move_aside(const std::filesystem::path& path, std::string_view why);

  // While held, a meeting's files are left to the repository saving that meeting, so that one
  // meeting never has two writers.
  void hold(const std::string& meeting_id);
  void release(const std::string& meeting_id);

  // Told of every keep and release; taken once, by the sender.
  std::optional<runtime::Receiver<bool>> take_changes();

 private:
  friend class KeptJournal;
  std::filesystem::path new_path(std::string_view meeting_id);
  void changed();
  void wake_writer(const std::shared_ptr<KeptJournal>& journal, bool now = false);
  void run_writer();
  void drop(const KeptJournal* journal);
  // Named once, however often the folder is looked at.
  void warn_once(const std::filesystem::path& path, std::string_view why);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, int> held_;
  std::set<std::filesystem::path> live_;
  std::set<std::filesystem::path> named_;
  std::uint64_t files_made_ = 0;
  runtime::Sender<bool> changes_tx_;
  std::optional<runtime::Receiver<bool>> changes_rx_;

  std::mutex writer_mu_;
  std::condition_variable writer_cv_;
  std::vector<std::weak_ptr<KeptJournal>> due_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool urgent_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace desktop::services::transcript_repo
