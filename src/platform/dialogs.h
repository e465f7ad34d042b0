// Native message and confirmation dialogs. Main thread only; neither call blocks.
#pragma once

#include <functional>
#include <string>

namespace desktop::platform {

enum class MessageKind { Info, Warning, Error };

struct ConfirmOptions {
  std::string title;
  std::string message;
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
  MessageKind kind = MessageKind::Info;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const std::string& title, const std::string& message, MessageKind kind,
                       std::function<void()> closed) = 0;
  // `answered(true)` when the user chose the OK button.
  virtual void confirm(const ConfirmOptions& options, std::function<void(bool)> answered) = 0;
};

}  // namespace desktop::platform
