// Segments a meeting's final save could not deliver, kept on disk until the service takes them:
// one file per meeting in the program's data folder, each replaced whole (a temporary file, then
// a rename).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript_segment.h"
#include "runtime/channel.h"
#include "runtime/result.h"

namespace desktop::services::transcript_repo {

struct KeptTranscript {
  std::string meeting_id;
  // The service holds no transcript of the meeting yet, as far as this client knows.
  bool needs_post = true;
  // With needs_post: the segments saved before, which the creating POST carries first.
  std::vector<transcription::TranscriptSegment> saved;
  // Not saved yet, oldest first.
  std::vector<transcription::TranscriptSegment> segments;
  // Written in the user's own scope rather than the workspace's.
  bool user_scope = false;

  bool operator==(const KeptTranscript&) const = default;
};

std::string encode_kept_transcript(const KeptTranscript& kept);
Result<KeptTranscript> decode_kept_transcript(std::string_view text);

class KeptTranscripts {
 public:
  explicit KeptTranscripts(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path_of(std::string_view meeting_id) const;

  // Adds `kept` to its meeting's file, after what the file holds already; answers the path.
  Result<std::filesystem::path> keep(const KeptTranscript& kept);
  std::optional<KeptTranscript> load(const std::string& meeting_id) const;
  // The meetings with a file that no live save of theirs holds.
  std::vector<std::string> waiting() const;
  // After a send of the file's first `sent` segments: they are done with, and `needs_post` is
  // what the service now has. The file goes once nothing is left in it.
  Status settle(const std::string& meeting_id, std::size_t sent, bool needs_post);
  // After a save of `batch` that ended late, once the file was written: a file that begins with
  // the batch loses it; `created` says the service now has the transcript.
  Status settle_saved(const std::string& meeting_id,
                      const std::vector<transcription::TranscriptSegment>& batch, bool created);

  // While held, a meeting's file is left to the repository saving that meeting, so that one
  // meeting never has two writers.
  void hold(const std::string& meeting_id);
  void release(const std::string& meeting_id);

  // Told of every keep and release; taken once, by the sender.
  std::optional<runtime::Receiver<bool>> take_changes();

 private:
  std::optional<KeptTranscript> read_locked(const std::string& meeting_id) const;
  Status write_locked(const KeptTranscript& kept) const;
  void changed();

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, int> held_;
  runtime::Sender<bool> changes_tx_;
  std::optional<runtime::Receiver<bool>> changes_rx_;
};

}  // namespace desktop::services::transcript_repo
