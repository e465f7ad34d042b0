// The application menu on Linux: a GtkMenuBar above each window's web view, its shortcuts in
// the window's GtkAccelGroup. The web-view host asks for the bar of every window it makes.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/menu.h"

namespace desktop::platform::linux {

class GtkMenus;

// The process's menus (main thread).
std::shared_ptr<GtkMenus> gtk_menus();

// The content of a new window: `view` under the application menu's bar, which stays in step
// with later set_application_menu calls. The edit items act on `view`.
GtkWidget* wrap_with_app_menu(GtkWindow* window, WebKitWebView* view);

}  // namespace desktop::platform::linux
