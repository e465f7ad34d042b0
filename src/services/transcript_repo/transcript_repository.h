// The transcript repository as capture control sees it: its configuration, the repository
// interface, the factory that builds one per notes capture and the shared slot that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.h"

namespace desktop::records {
struct TranscriptSegment;
}  // namespace desktop::records

namespace desktop::services::transcript_repo {

struct RepositoryConfig {
  std::string meeting_id;
  std::uint64_t save_batch_threshold = 0;
  std::uint64_t save_interval_secs = 0;
  std::uint64_t no_speech_timeout_secs = 0;
  std::uint64_t killswitch_grace_secs = 0;

  bool operator==(const RepositoryConfig&) const = default;
};

struct TranscriptRepositoryError {
  enum class Kind {
    SaveFailed,
    RetrieveFailed,
    NotInitialized,
    AlreadyRunning,
    NotRunning,
    InvalidConfig,
    Internal
  };
  Kind kind = Kind::Internal;
  std::string text;  // only SaveFailed, RetrieveFailed, InvalidConfig and Internal carry one
};

// The only rendering the error has: its variant name, with the text in parentheses and quotes
// for the variants that carry one ("Internal(\"channel closed\")").
std::string debug_text(const TranscriptRepositoryError& error);

template <class T>
using RepoResult = Result<T, TranscriptRepositoryError>;

class TranscriptRepository {
 public:
  virtual ~TranscriptRepository() = default;

  virtual boost::asio::awaitable<RepoResult<void>> start() = 0;
  // Ends the repository's work after its final save; a repository that is not running
  // succeeds at once.
  virtual boost::asio::awaitable<RepoResult<void>> stop() = 0;
  // (consecutive failed saves, needs_post)
  virtual boost::asio::awaitable<RepoResult<std::pair<std::uint32_t, bool>>> flush() = 0;
  // Copies of the last min(count, n) recent segments, oldest first.
  virtual boost::asio::awaitable<RepoResult<std::vector<records::TranscriptSegment>>>
  get_recent_segments(std::size_t count) = 0;
  virtual boost::asio::awaitable<RepoResult<void>> clear_recent_segments() = 0;
  virtual bool is_running() const = 0;
  virtual RepositoryConfig config() const = 0;
};

// Builds the repository of one meeting; cannot fail and starts nothing.
class TranscriptRepositoryFactory {
 public:
  virtual ~TranscriptRepositoryFactory() = default;
  virtual std::shared_ptr<TranscriptRepository> create(RepositoryConfig config) = 0;
};

// The shared slot of the running capture's repository.
class TranscriptRepositoryHolder {
 public:
  std::shared_ptr<TranscriptRepository> get() const {
    std::lock_guard lock(mutex_);
    return repository_;
  }
  std::shared_ptr<TranscriptRepository> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(repository_, nullptr);
  }
  // Stores `repository` and gives back what the slot held before.
  std::shared_ptr<TranscriptRepository> replace(std::shared_ptr<TranscriptRepository> repository) {
    std::lock_guard lock(mutex_);
    return std::exchange(repository_, std::move(repository));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TranscriptRepository> repository_;
};

}  // namespace desktop::services::transcript_repo
