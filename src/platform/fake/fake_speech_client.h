// A scripted speech client for tests: build refusals, open failures and request ids queued in
// advance, results handed to the open connection on demand. It records every build, every
// session opened and the audio chunks that reached each connection.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/speech_client.h"

namespace desktop::platform::fake {

class FakeSpeechService {
 public:
  struct Build {
    std::string base_url;
    std::optional<std::string> token;
  };
  struct Open {
    std::variant<NovaSession, FluxSession> session;
    std::string base_url;
  };
  // The outcome of one open, queued in advance; once the queue is empty every open succeeds
  // without a request id.
  struct Plan {
    std::optional<std::string> failure;  // the open fails with this debug text
    std::optional<std::string> request_id;
  };

  // The next `n` builds fail with `reason`.
  void refuse_builds(std::size_t n, std::string reason = "unusable base address");
  void plan_open(Plan plan);
  void fail_opens(std::size_t n, std::string debug = "connection refused");

  // Results of connection `index` (the order of successful opens; -1 the latest).
  void push(SpeechItem item, int index = -1);
  void end(int index = -1);

  std::vector<Build> builds() const;
  std::vector<Open> opens() const;  // every open attempt, failed ones included
  std::size_t connections() const;  // successful opens
  // Takes the audio chunks queued for connection `index` so far.
  std::vector<SpeechChunk> drain_audio(int index = -1);
  // Whether the audio source of connection `index` has ended (its sender is gone), once drained.
  bool audio_ended(int index = -1);

  // The builder to hand to the code under test.
  std::shared_ptr<SpeechClientBuilder> builder();

 private:
  class Client;
  class Connection;
  class Builder;
  struct Live {
    runtime::Sender<SpeechItem> results;
    SpeechAudioSource audio;
  };

  Live& live(int index);
  Result<std::shared_ptr<SpeechClient>> build(std::string_view base_url,
                                              std::optional<std::string> token);
  SpeechOpen open(std::variant<NovaSession, FluxSession> session, const std::string& base_url,
                  SpeechAudioSource audio);

  mutable std::mutex mu_;
  std::size_t refusals_ = 0;
  std::string refusal_reason_;
  std::deque<Plan> plans_;
  std::vector<Build> builds_;
  std::vector<Open> opens_;
  std::deque<Live> live_;
  std::weak_ptr<FakeSpeechService> self_;

  friend std::shared_ptr<FakeSpeechService> make_fake_speech_service();
};

std::shared_ptr<FakeSpeechService> make_fake_speech_service();

}  // namespace desktop::platform::fake
