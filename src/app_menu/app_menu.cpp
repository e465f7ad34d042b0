#include "app_menu/app_menu.h"

#include "runtime/log.h"
#include "shell/app.h"

namespace desktop::app_menu {
namespace {
constexpr std::string_view kTarget = "desktop_lib::app_menu";
}

std::atomic<bool> QUIT_CONFIRMATION_OPEN{false};

void show_quit_confirmation(shell::App& app) {
  bool expected = false;
  if (!QUIT_CONFIRMATION_OPEN.compare_exchange_strong(expected, true)) {
    log::info(kTarget, "Quit confirmation already open - ignoring");
    return;
  }
  platform::ConfirmOptions dialog;
  dialog.title = "Quit Agorix?";
  dialog.message = "Upcoming meeting notifications and any current meeting capture will stop.";
  dialog.ok_label = "Quit";
  dialog.cancel_label = "Cancel";
  dialog.kind = platform::MessageKind::Warning;
  app.confirm_dialog(dialog, [&app](bool confirmed) { on_quit_dialog_result(app, confirmed); });
}

void on_quit_dialog_result(shell::App& app, bool confirmed) {
  if (confirmed) {
    log::info(kTarget, "User confirmed quit - exiting application");
    app.exit(0);
    return;
  }
  log::info(kTarget, "User cancelled quit");
  QUIT_CONFIRMATION_OPEN.store(false);
}

}  // namespace desktop::app_menu
