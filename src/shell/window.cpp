/*
 * Turns events into posts to the window's page and passes close requests to the owner. An event
 * whose detail cannot be written comes back as an error, and nothing is posted.
 */
#include "shell/window.h"

#include "shell/page_bridge.h"

namespace desktop::shell {

Window::Window(WindowOwner& owner, std::string label, std::unique_ptr<platform::WebView> view)
    : owner_(owner), label_(std::move(label)), view_(std::move(view)) {}

Status Window::emit(std::string_view event, const nlohmann::json& payload) {
  auto detail = event_detail(event, payload);
  if (!detail) return Err(detail.error());
  // Success means only that the detail was written and handed to the view.
  view_->post_to_page(platform::kEventEvent, *detail, std::nullopt);
  return {};
}

Status Window::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  auto detail = ordered_event_detail(event, payload);
  if (!detail) return Err(detail.error());
  view_->post_to_page(platform::kEventEvent, *detail, std::nullopt);
  return {};
}

void Window::close() {
  owner_.request_close(label_);
}

}  // namespace desktop::shell
