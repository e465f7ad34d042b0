// What the workflow-attention tracker acts through: the taskbar badge, the web event and the
// toast. The shell implements it; tests record the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtime/result.h"

namespace desktop::services::workflow_attention {

inline constexpr std::string_view kChangedEvent = "workflow_attention_changed";

// The payload of the web event sent when the count of waiting tasks rises.
struct WorkflowAttentionChanged {
  std::uint32_t total = 0;
  std::uint32_t previous_total = 0;  // 0 when there was no baseline
  bool increased = true;
  std::string timestamp;  // UTC, three fraction digits and "Z"

  bool operator==(const WorkflowAttentionChanged&) const = default;
};

// "2026-03-04T09:05:07.250Z": the time truncated to the millisecond.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The keys in the order total, previous_total, increased, timestamp.
nlohmann::ordered_json to_json(const WorkflowAttentionChanged& event);

// Every operation may reach the main thread, so each is awaited on the caller's runtime.
class WorkflowAttentionNotifier {
 public:
  template <class T>
  using Async = boost::asio::awaitable<T>;

  virtual ~WorkflowAttentionNotifier() = default;

  virtual Async<Status> set_badge(std::uint32_t count) = 0;
  virtual Async<Status> clear_badge() = 0;
  virtual Async<Status> emit_changed(WorkflowAttentionChanged event) = 0;
  // Whether a toast may be shown now.
  virtual Async<bool> should_notify() = 0;
  // Shows the toast for the event's total if should_notify still agrees; success also when
  // nothing was shown.
  virtual Async<Status> notify(WorkflowAttentionChanged event) = 0;
};

}  // namespace desktop::services::workflow_attention
