/*
 * Stands in for a speech service inside the process. The builder and the clients it builds only
 * forward to the shared service, which records each attempt and takes its outcome from what the
 * test queued. A successful open creates a channel: the connection gets the receiving end, while
 * the sending end and the caller's audio source stay in live_. So push() and end() drive what
 * next() returns, and drain_audio() sees what the caller sent. One mutex guards this state.
 */
#include "platform/fake/fake_speech_client.h"

namespace desktop::platform::fake {

class FakeSpeechService::Connection final : public SpeechConnection {
 public:
  Connection(std::optional<std::string> request_id, runtime::Receiver<SpeechItem> rx)
      : request_id_(std::move(request_id)), results_(std::move(rx)) {}

  std::optional<std::string> request_id() const override { return request_id_; }

  boost::asio::awaitable<std::optional<SpeechItem>> next() override {
    co_return co_await results_.recv();  // nothing once ended
  }

 private:
  std::optional<std::string> request_id_;
  runtime::Receiver<SpeechItem> results_;
};

class FakeSpeechService::Client final : public SpeechClient {
 public:
  Client(std::shared_ptr<FakeSpeechService> service, std::string base_url)
      : service_(std::move(service)), base_url_(std::move(base_url)) {}

  boost::asio::awaitable<SpeechOpen> open(const NovaSession& s, SpeechAudioSource audio) override {
    co_return service_->open(s, base_url_, std::move(audio));
  }
  boost::asio::awaitable<SpeechOpen> open(const FluxSession& s, SpeechAudioSource audio) override {
    co_return service_->open(s, base_url_, std::move(audio));
  }

 private:
  std::shared_ptr<FakeSpeechService> service_;
  std::string base_url_;
};

class FakeSpeechService::Builder final : public SpeechClientBuilder {
 public:
  explicit Builder(std::shared_ptr<FakeSpeechService> service) : service_(std::move(service)) {}
  Result<std::shared_ptr<SpeechClient>> build(std::string_view base_url,
                                              std::optional<std::string> token) override {
    return service_->build(base_url, std::move(token));
  }

 private:
  std::shared_ptr<FakeSpeechService> service_;
};

std::shared_ptr<FakeSpeechService> make_fake_speech_service() {
  auto s = std::make_shared<FakeSpeechService>();
  // Builders and clients need a shared pointer to the service. The service's own one is weak, as a
  // strong one would keep it alive forever.
  s->self_ = s;
  return s;
}

std::shared_ptr<SpeechClientBuilder> FakeSpeechService::builder() {
  return std::make_shared<Builder>(self_.lock());
}

void FakeSpeechService::refuse_builds(std::size_t n, std::string reason) {
  std::lock_guard lock(mu_);
  refusals_ = n;
  refusal_reason_ = std::move(reason);
}

void FakeSpeechService::plan_open(Plan plan) {
  std::lock_guard lock(mu_);
  plans_.push_back(std::move(plan));
}

void FakeSpeechService::fail_opens(std::size_t n, std::string debug) {
  // The failures go behind plans already queued, so they hit the next opens only if the queue was
  // empty.
  for (std::size_t i = 0; i < n; ++i) plan_open({debug, std::nullopt});
}

Result<std::shared_ptr<SpeechClient>> FakeSpeechService::build(std::string_view base_url,
                                                               std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  // Recorded before the refusal check, so refused builds are listed too. After refuse_builds(2),
  // two builds fail and the third succeeds, and builds() shows three.
  builds_.push_back({std::string(base_url), token});
  if (refusals_ > 0) {
    --refusals_;
    return Err(refusal_reason_);
  }
  return std::shared_ptr<SpeechClient>(
      std::make_shared<Client>(self_.lock(), std::string(base_url)));
}

SpeechOpen FakeSpeechService::open(std::variant<NovaSession, FluxSession> session,
                                   const std::string& base_url, SpeechAudioSource audio) {
  std::lock_guard lock(mu_);
  opens_.push_back({std::move(session), base_url});
  // An unplanned open keeps this default, with neither a failure nor a request id, and so
  // succeeds.
  Plan plan;
  if (!plans_.empty()) {
    plan = std::move(plans_.front());
    plans_.pop_front();
  }
  // Returns before live_ grows, so connection indexes skip failed opens: if the first open fails
  // and the second succeeds, the second is index 0.
  if (plan.failure) return Err(SpeechError{*plan.failure});
  auto [tx, rx] = runtime::channel<SpeechItem>(1024);
  live_.push_back({std::move(tx), std::move(audio)});
  return std::unique_ptr<SpeechConnection>(
      std::make_unique<Connection>(std::move(plan.request_id), std::move(rx)));
}

FakeSpeechService::Live& FakeSpeechService::live(int index) {
  // A negative index needs at least one successful open; a positive one out of range throws. Call
  // with the mutex held.
  return index < 0 ? live_.back() : live_.at(static_cast<std::size_t>(index));
}

// The outcome of try_send is discarded, so the test is not told when the channel did not take the
// item.
void FakeSpeechService::push(SpeechItem item, int index) {
  std::lock_guard lock(mu_);
  (void)live(index).results.try_send(std::move(item));
}

void FakeSpeechService::end(int index) {
  std::lock_guard lock(mu_);
  live(index).results.close();
}

std::vector<FakeSpeechService::Build> FakeSpeechService::builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::vector<FakeSpeechService::Open> FakeSpeechService::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

std::size_t FakeSpeechService::connections() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::vector<SpeechChunk> FakeSpeechService::drain_audio(int index) {
  std::lock_guard lock(mu_);
  std::vector<SpeechChunk> out;
  for (;;) {
    auto r = live(index).audio.try_recv();
    // Stops both when nothing is waiting and when the source has closed; audio_ended() tells the
    // two apart.
    if (!r.ok()) break;
    out.push_back(std::move(r).value());
  }
  return out;
}

bool FakeSpeechService::audio_ended(int index) {
  std::lock_guard lock(mu_);
  // Drain first: this probe is itself a receive, so a waiting chunk would be taken and lost, and
  // the answer would be false.
  auto r = live(index).audio.try_recv();
  return !r.ok() && r.error() == runtime::RecvError::closed;
}

}  // namespace desktop::platform::fake
