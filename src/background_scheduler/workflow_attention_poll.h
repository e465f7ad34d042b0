// One firing of the workflow-attention job: read the count of tasks that wait for the user,
// keep the badge in line, tell the page of a rise and, when allowed, show a toast.
#pragma once

#include <memory>
#include <boost/asio/awaitable.hpp>

namespace desktop::runtime {
class Clock;
}
namespace desktop::services::cloud_logging {
struct ApiClientSlot;
}
namespace desktop::services::workflow_attention {
struct SharedTracker;
class WorkflowAttentionNotifier;
}  // namespace desktop::services::workflow_attention

namespace desktop::background_scheduler {

// Ends at once when another poll still holds the tracker or the slot has no client yet. The
// clock gives the event's UTC time.
boost::asio::awaitable<void> run_workflow_attention_poll(
    std::shared_ptr<services::workflow_attention::SharedTracker> tracker,
    std::shared_ptr<services::cloud_logging::ApiClientSlot> api_client,
    std::shared_ptr<services::workflow_attention::WorkflowAttentionNotifier> notifier,
    std::shared_ptr<runtime::Clock> clock);

}  // namespace desktop::background_scheduler
