// The quit confirmation every way of quitting goes through (menu, tray, the page, closing the
// main window): at most one dialog at a time, and only "Quit" ends the program.
#pragma once

#include <atomic>

namespace desktop::shell {
class App;
}

namespace desktop::app_menu {

// True from the moment a confirmation opens until the user cancels it.
extern std::atomic<bool> QUIT_CONFIRMATION_OPEN;

// Opens the dialog and returns without waiting (main thread).
void show_quit_confirmation(shell::App& app);

// The dialog's answer: "Quit" asks the shell to exit with 0; anything else closes the dialog.
void on_quit_dialog_result(shell::App& app, bool confirmed);

}  // namespace desktop::app_menu
