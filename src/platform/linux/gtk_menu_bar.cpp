/*
 * Turns one stored menu description into a GtkMenuBar for each window. set_application_menu()
 * checks and keeps the description, then rebuilds the known bars; wrap() registers a new window's
 * bar and fills it from the same description, so windows made before and after the menu is set end
 * up alike. fill() builds the widgets through make_item(), which recurses into submenus. A click
 * on a custom item goes through on_activate() to the handler, while edit items act on their
 * window's web view. The shared state has no lock, so calls belong on the main thread.
 */
#include "platform/linux/gtk_menu_bar.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {

struct Accelerator {
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
};

// "CmdOrCtrl+Shift+K", "F11": Control on Linux.
std::optional<Accelerator> parse_accelerator(const std::string& text) {
  // Modifiers are cut off the front one by one and rewritten in GTK's notation:
  // "CmdOrCtrl+Shift+K" collects Control and Shift and leaves "K", which is then lowered. An
  // unknown modifier rejects the whole text.
  std::string gtk;
  std::string rest = text;
  for (;;) {
    auto plus = rest.find('+');
    if (plus == std::string::npos || plus + 1 == rest.size()) break;
    std::string mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control")
      gtk += "<Control>";
    else if (mod == "Shift")
      gtk += "<Shift>";
    else if (mod == "Alt")
      gtk += "<Alt>";
    else
      return std::nullopt;
  }
  // Only a one-character key is lowered; key names such as F11 are case-sensitive in GDK and pass
  // unchanged.
  if (rest.size() == 1) rest = std::string(1, static_cast<char>(g_ascii_tolower(rest[0])));
  gtk += rest;
  Accelerator out;
  gtk_accelerator_parse(gtk.c_str(), &out.key, &out.mods);
  // GTK reports a failed parse as key 0. Empty text ends here too, which is how make_item() leaves
  // an item without a shortcut.
  if (out.key == 0) return std::nullopt;
  return out;
}

class GtkMenus final : public Menus {
 public:
  Status set_application_menu(std::vector<MenuItem> submenus) override {
    // The whole tree is checked before anything changes: a bad shortcut returns the error and
    // leaves the present menu in place.
    if (auto checked = check(submenus); !checked) return checked;
    submenus_ = std::move(submenus);
    installed_ = true;
    for (auto* bar : bars_) fill(*bar);
    return {};
  }
  void on_click(MenuClick handler) override { handler_ = std::move(handler); }

  GtkWidget* wrap(GtkWindow* window, WebKitWebView* view) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The box owns the Bar: when the box is finalised, the function given below takes the Bar out
    // of bars_, drops its accel group reference and deletes it.
    auto* bar = new Bar{this, window, view, box, nullptr, gtk_accel_group_new()};
    gtk_window_add_accel_group(window, bar->accels);
    // Packed at the end, so that fill() can pack each new menu bar at the start and have it above
    // the view.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    bars_.push_back(bar);
    g_object_set_data_full(G_OBJECT(box), "desktop-app-menu", bar, [](gpointer data) {
      auto* bar = static_cast<Bar*>(data);
      auto& bars = bar->owner->bars_;
      bars.erase(std::remove(bars.begin(), bars.end(), bar), bars.end());
      g_object_unref(bar->accels);
      delete bar;
    });
    fill(*bar);
    return box;
  }

 private:
  struct Bar {
    GtkMenus* owner;
    GtkWindow* window;
    WebKitWebView* view;
    GtkWidget* box;
    GtkWidget* menu_bar;
    GtkAccelGroup* accels;
  };
  struct Click {
    GtkMenus* owner;
    std::string id;
  };

  static Status check(const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
      if (!item.accelerator.empty() && !parse_accelerator(item.accelerator))
        return Err("invalid accelerator: " + item.accelerator);
      if (auto inner = check(item.items); !inner) return inner;
    }
    return {};
  }

  void fill(Bar& bar) {
    // Destroying the old bar also destroys its items, and with them their Click objects and
    // shortcuts.
    if (bar.menu_bar) gtk_widget_destroy(bar.menu_bar);
    bar.menu_bar = nullptr;
    // Until a menu is set the window has no bar; an empty menu that has been set gives an empty
    // bar.
    if (!installed_) return;
    bar.menu_bar = gtk_menu_bar_new();
    for (const auto& submenu : submenus_)
      gtk_menu_shell_append(GTK_MENU_SHELL(bar.menu_bar), make_item(bar, submenu));
    gtk_box_pack_start(GTK_BOX(bar.box), bar.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar.menu_bar);
  }

  GtkWidget* make_item(Bar& bar, const MenuItem& item) {
    switch (item.kind) {
      case MenuItemKind::Separator:
        return gtk_separator_menu_item_new();
      case MenuItemKind::Submenu: {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), bar.accels);
        for (const auto& child : item.items)
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(bar, child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
        return widget;
      }
      case MenuItemKind::Custom: {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
        // The shortcut goes into this window's accel group, so it works with the menu closed.
        if (auto accel = parse_accelerator(item.accelerator))
          gtk_widget_add_accelerator(widget, "activate", bar.accels, accel->key, accel->mods,
                                     GTK_ACCEL_VISIBLE);
        auto* click = new Click{this, item.id};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(&GtkMenus::on_activate), click,
            [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
        return widget;
      }
      default:
        return make_edit_item(bar, item.kind);
    }
  }

  // The web view's own editing command; the shortcut is only shown, the page keeps handling
  // the key itself, as it would without a menu.
  static GtkWidget* make_edit_item(Bar& bar, MenuItemKind kind) {
    struct Edit {
      MenuItemKind kind;
      const char* label;
      const char* command;
      const char* accel;
    };
    static constexpr Edit kEdits[] = {
        {MenuItemKind::Undo, "_Undo", WEBKIT_EDITING_COMMAND_UNDO, "<Control>z"},
        {MenuItemKind::Redo, "_Redo", WEBKIT_EDITING_COMMAND_REDO, "<Control>y"},
        {MenuItemKind::Cut, "Cu_t", WEBKIT_EDITING_COMMAND_CUT, "<Control>x"},
        {MenuItemKind::Copy, "_Copy", WEBKIT_EDITING_COMMAND_COPY, "<Control>c"},
        {MenuItemKind::Paste, "_Paste", WEBKIT_EDITING_COMMAND_PASTE, "<Control>v"},
        {MenuItemKind::SelectAll, "Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Control>a"},
    };
    const Edit* edit = &kEdits[0];
    for (const auto& e : kEdits)
      if (e.kind == kind) edit = &e;
    GtkWidget* widget = gtk_menu_item_new_with_mnemonic(edit->label);
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(edit->accel, &key, &mods);
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, mods);
    // No copy is made and none is freed: the command strings are literals and outlive the widget.
    g_object_set_data(G_OBJECT(widget), "desktop-edit-command", const_cast<char*>(edit->command));
    g_signal_connect(widget, "activate", G_CALLBACK(&GtkMenus::on_edit), bar.view);
    return widget;
  }

  static void on_edit(GtkMenuItem* item, gpointer view) {
    auto* command =
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), "desktop-edit-command"));
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
  }

  // The handler runs from the loop, not inside the menu's signal: it may close the window.
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    // Owner and id are copied because the Click dies with its menu item, which a new
    // set_application_menu() can destroy before the idle job runs. handler_ is read when the job
    // runs, so a handler replaced meanwhile gets the click.
    auto* job = new std::pair<GtkMenus*, std::string>(click->owner, click->id);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* job = static_cast<std::pair<GtkMenus*, std::string>*>(data);
          if (job->first->handler_) job->first->handler_(job->second);
          delete job;
          return G_SOURCE_REMOVE;
        },
        job);
  }

  std::vector<MenuItem> submenus_;
  bool installed_ = false;
  MenuClick handler_;
  std::vector<Bar*> bars_;
};

// One object for the process, so that make_gtk_menus() and wrap_with_app_menu() work on the same
// menu and bars.
std::shared_ptr<GtkMenus> gtk_menus() {
  static auto menus = std::make_shared<GtkMenus>();
  return menus;
}

std::shared_ptr<Menus> make_gtk_menus() {
  return gtk_menus();
}

GtkWidget* wrap_with_app_menu(GtkWindow* window, WebKitWebView* view) {
  return gtk_menus()->wrap(window, view);
}

}  // namespace desktop::platform::linux
