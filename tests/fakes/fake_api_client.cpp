/*
 * Answers API calls from scripted lanes and records each one for the test to inspect. The
 * interface methods build a Call and pass it with their lane to answer(), which takes the scripted
 * reply, records the call, sits out the delay and any hold, and then returns or throws. The record
 * and the in-flight counters share mu_, while each lane has a lock of its own. Calls appear in the
 * record before their answers are delivered, so a test can see one that is still waiting.
 */
#include "fakes/fake_api_client.h"

#include <algorithm>
#include <stdexcept>

namespace desktop::testing {

using services::api_client::CreateMeetingResponse;
using services::api_client::CreditBalanceResponse;
using services::api_client::FeatureFlagsResponse;
using services::api_client::UserProfile;

namespace {

// Results can fail and are asked; the more specialized overload below takes a bare optional, which
// has no error state, so even an empty one counts as a success.
template <class T>
bool succeeded(const T& result) {
  return result.ok();
}
template <class T>
bool succeeded(const std::optional<T>&) {
  return true;
}

FakeApiClient::Call call_of(FakeApiClient::Op op, std::string argument = {}) {
  FakeApiClient::Call call{};
  call.op = op;
  call.argument = std::move(argument);
  return call;
}

}  // namespace

const char* FakeApiClient::name(Op op) {
  switch (op) {
    case Op::GetUserProfile:
      return "get_user_profile";
    case Op::GetPeldaPreferences:
      return "get_pelda_preferences";
    case Op::GetFeatureFlags:
      return "get_feature_flags";
    case Op::ValidateCredits:
      return "validate_credits";
    case Op::CreateMeeting:
      return "create_meeting";
    case Op::EndMeeting:
      return "end_meeting";
    case Op::CreateTranscript:
      return "create_transcript";
    case Op::PatchTranscript:
      return "patch_transcript";
    case Op::GetTranscriptionToken:
      return "get_transcription_token";
    case Op::SendLogs:
      return "send_logs";
    case Op::GetWorkflowAlertPreferences:
      return "get_workflow_alert_preferences";
    case Op::ValidateWorkflowSession:
      return "validate_workflow_session";
    case Op::GetWorkflowAttention:
      return "get_workflow_attention";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

FakeApiClient::FakeApiClient(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

FakeApiClient::AttentionResult FakeApiClient::attention_total(std::string token,
                                                              std::uint32_t total) {
  // The total fills the first of the three counts and the other two stay zero.
  return services::api_client::WorkflowAttention{std::move(token), {total, 0, 0}};
}
Err<FakeApiClient::AttentionError> FakeApiClient::session_gone(std::string text) {
  return Err(AttentionError{AttentionError::Kind::SessionGone, std::move(text), std::nullopt});
}
Err<FakeApiClient::AttentionError> FakeApiClient::attention_failed(std::string text) {
  return Err(AttentionError{AttentionError::Kind::Failed, std::move(text), std::nullopt});
}

std::vector<FakeApiClient::Call> FakeApiClient::calls(const std::vector<Op>& only) const {
  std::lock_guard lock(mu_);
  // An empty filter means every operation, not none. The caller gets a copy, which later calls do
  // not change.
  if (only.empty()) return calls_;
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (std::find(only.begin(), only.end(), c.op) != only.end()) out.push_back(c);
  return out;
}
std::vector<FakeApiClient::Op> FakeApiClient::ops(const std::vector<Op>& only) const {
  std::vector<Op> out;
  // calls() takes mu_ itself, and the mutex is not recursive, so this method and the two below
  // must not hold it.
  for (const auto& c : calls(only)) out.push_back(c.op);
  return out;
}
std::vector<std::string> FakeApiClient::names() const {
  std::vector<std::string> out;
  // A create_meeting call titled "Standup" reads "create_meeting Standup"; a call without an
  // argument is the bare name.
  for (const auto& c : calls())
    out.push_back(c.argument.empty() ? std::string(name(c.op))
                                     : std::string(name(c.op)) + " " + c.argument);
  return out;
}
std::vector<FakeApiClient::LogBatch> FakeApiClient::batches() const {
  std::vector<LogBatch> out;
  for (const auto& c : calls())
    if (c.op == Op::SendLogs && c.kept) out.push_back(c.batch);
  return out;
}
void FakeApiClient::clear_calls() {
  std::lock_guard lock(mu_);
  // Only the record is emptied: the in-flight count and its peak carry on.
  calls_.clear();
}
void FakeApiClient::keep_bodies(bool keep) {
  std::lock_guard lock(mu_);
  // Applies to calls recorded from now on; bodies already stored stay.
  keep_bodies_ = keep;
}
int FakeApiClient::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}
int FakeApiClient::most_in_flight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

// The answer is taken when the call comes, so a later script is the next call's.
template <class T>
FakeApiClient::Async<T> FakeApiClient::answer(Lane<T>& lane, Call call) {
  // The lane is held by reference across the waits below, so the fake must outlive its pending
  // calls. A fallback made at the call runs under the lane's lock and must not script, hold or
  // release that same lane.
  auto taken = lane.take();
  {
    std::lock_guard lock(mu_);
    if (clock_) call.at = clock_->now();
    // Success is settled here from the scripted answer, so a call still waiting already shows its
    // outcome; a scripted throw counts as a failure whatever the result holds.
    call.ok = taken.throws.empty() && succeeded(taken.result);
    // The flag is read once, so changing the scope while the call waits does not alter its record.
    // Without a scope it is false.
    call.user_scope = scope && scope->user.load();
    // The item count was set by the caller and survives; kept tells a dropped body from one that
    // was empty to begin with.
    if (!keep_bodies_) {
      call.kept = false;
      call.payload = {};
      call.batch = {};
    }
    calls_.push_back(std::move(call));
    // The count is raised before the comparison, so the peak includes this call: with one already
    // waiting it becomes 2. The block then ends, releasing mu_ before any suspension, so other
    // calls can be recorded meanwhile.
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
  }
  if (taken.delay > runtime::Clock::duration::zero()) {
    if (!clock_) throw std::logic_error("an answer that waits needs the fake's clock");
    co_await clock_->sleep(taken.delay);
  }
  // The hold is checked after the delay, so one placed during the delay still stops this call, and
  // one released by then does not.
  if (auto gate = lane.gate()) {
    auto opened = gate->recv();
    co_await std::move(opened);
  }
  {
    std::lock_guard lock(mu_);
    // Lowered before the throw below, so a call scripted to throw also stops counting as in
    // flight.
    --in_flight_;
  }
  if (!taken.throws.empty()) throw std::runtime_error(taken.throws);
  co_return std::move(taken.result);
}

FakeApiClient::Async<Result<UserProfile, FakeApiClient::ApiError>>
FakeApiClient::get_user_profile() {
  return answer(user_profile, call_of(Op::GetUserProfile));
}
FakeApiClient::Async<Result<bool, FakeApiClient::ApiError>> FakeApiClient::get_pelda_preferences() {
  return answer(pelda_preferences, call_of(Op::GetPeldaPreferences));
}
FakeApiClient::Async<Result<FeatureFlagsResponse, FakeApiClient::ApiError>>
FakeApiClient::get_feature_flags() {
  return answer(feature_flags, call_of(Op::GetFeatureFlags));
}
FakeApiClient::Async<std::optional<CreditBalanceResponse>> FakeApiClient::validate_credits() {
  return answer(credits, call_of(Op::ValidateCredits));
}
FakeApiClient::Async<Result<CreateMeetingResponse, FakeApiClient::ApiError>>
FakeApiClient::create_meeting(std::string title, std::optional<std::string>) {
  // The title becomes the recorded argument; the idempotency key is ignored and leaves no trace in
  // the record.
  return answer(new_meeting, call_of(Op::CreateMeeting, std::move(title)));
}
FakeApiClient::Async<Result<void, FakeApiClient::ApiError>> FakeApiClient::end_meeting(
    std::string meeting_id) {
  return answer(meeting_end, call_of(Op::EndMeeting, std::move(meeting_id)));
}
// Creating and patching share one lane, so scripted answers go to whichever write comes next; op
// alone tells them apart in the record.
FakeApiClient::Async<FakeApiClient::SaveResult> FakeApiClient::write(Op op, std::string meeting_id,
                                                                     Payload payload) {
  auto call = call_of(op, std::move(meeting_id));
  // Counted before the payload is moved away, so the number holds even when bodies are not kept.
  call.items = payload.segments.size();
  call.payload = std::move(payload);
  return answer(transcript_writes, std::move(call));
}
FakeApiClient::Async<FakeApiClient::SaveResult> FakeApiClient::create_transcript(
    std::string meeting_id, Payload payload) {
  return write(Op::CreateTranscript, std::move(meeting_id), std::move(payload));
}
FakeApiClient::Async<FakeApiClient::SaveResult> FakeApiClient::patch_transcript(
    std::string meeting_id, Payload payload) {
  return write(Op::PatchTranscript, std::move(meeting_id), std::move(payload));
}
FakeApiClient::Async<Result<std::string, FakeApiClient::ApiError>>
FakeApiClient::get_transcription_token() {
  return answer(transcription_token, call_of(Op::GetTranscriptionToken));
}
FakeApiClient::Async<Result<void, FakeApiClient::ApiError>> FakeApiClient::send_logs(
    LogBatch batch) {
  auto call = call_of(Op::SendLogs);
  // As with transcripts, the size is read before the batch is moved into the call.
  call.items = batch.logs.size();
  call.batch = std::move(batch);
  return answer(logs, std::move(call));
}
FakeApiClient::Async<Result<bool, FakeApiClient::ApiError>>
FakeApiClient::get_workflow_alert_preferences(std::string expected_token) {
  // The expected token is only recorded, not compared with anything; a test that wants a mismatch
  // scripts that answer.
  return answer(alert_preferences,
                call_of(Op::GetWorkflowAlertPreferences, std::move(expected_token)));
}
FakeApiClient::Async<FakeApiClient::SessionResult> FakeApiClient::validate_workflow_session(
    std::string expected_token) {
  return answer(session, call_of(Op::ValidateWorkflowSession, std::move(expected_token)));
}
FakeApiClient::Async<FakeApiClient::AttentionResult> FakeApiClient::get_workflow_attention() {
  return answer(attention, call_of(Op::GetWorkflowAttention));
}

}  // namespace desktop::testing
