// The tray icon as a StatusNotifier item (libayatana-appindicator3). The item offers its menu
// only: hosts open it on either click, and there is no activate action of our own.
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

// Builds a GTK menu from the entries and attaches it to an indicator. A click travels from the
// widget through its Click record to the Item, whose callback gets the entry's id.
class AyatanaTray final : public Tray {
 public:
  explicit AyatanaTray(std::filesystem::path icon_folder) : icon_folder_(std::move(icon_folder)) {}

  Status add(TrayIcon icon, MenuClick on_click) override {
    std::string icon_name = "application-x-executable";
    if (!icon.png.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(icon_folder_, ec);
      auto file = icon_folder_ / ("tray-" + icon.id + ".png");
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(icon.png.data()),
                static_cast<std::streamsize>(icon.png.size()));
      // Closed before the check below, so that an error while flushing also shows in the stream's
      // state.
      out.close();
      if (ec || !out) return Err("cannot write the tray icon to " + file.string());
      // The indicator takes an icon name and a folder to search: id "main" is written to
      // tray-main.png and named "tray-main".
      icon_name = file.stem().string();
    }
    auto* item = new Item{std::move(on_click), nullptr, nullptr};
    item->menu = gtk_menu_new();
    // A new menu starts with a floating reference. Sinking it makes this Item an owner, which the
    // failure path below relies on when it releases the menu.
    g_object_ref_sink(item->menu);
    for (const auto& entry : icon.menu) {
      GtkWidget* widget = entry.kind == MenuItemKind::Separator
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(entry.label.c_str());
      // Only custom entries report clicks; separators and other kinds get no handler.
      if (entry.kind == MenuItemKind::Custom) {
        // The signal connection owns this record and deletes it through the notify function when
        // the handler goes away. It points at the Item without owning it, so the Item must outlive
        // the menu's widgets.
        auto* click = new Click{item, entry.id};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(&AyatanaTray::on_activate), click,
            [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(item->menu), widget);
    }
    gtk_widget_show_all(item->menu);

    item->indicator = app_indicator_new(icon.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!item->indicator) {
      // The menu goes first because its click records still point at the item.
      g_object_unref(item->menu);
      delete item;
      return Err(std::string("the tray item could not be created"));
    }
    // Set only for an icon of our own; the fallback name is looked up in the installed themes.
    if (!icon.png.empty()) app_indicator_set_icon_theme_path(item->indicator, icon_folder_.c_str());
    app_indicator_set_icon_full(item->indicator, icon_name.c_str(), "");
    // Without a title of our own the library shows the program's name.
    app_indicator_set_title(item->indicator, "");
    app_indicator_set_menu(item->indicator, GTK_MENU(item->menu));
    // A new indicator is passive and hidden, so it is activated last, once its icon and menu are
    // in place.
    app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);
    items_.push_back(item);  // kept until the process ends
    return {};
  }

 private:
  struct Item {
    MenuClick on_click;
    GtkWidget* menu;
    AppIndicator* indicator;
  };
  struct Click {
    Item* item;
    std::string id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    if (click->item->on_click) click->item->on_click(click->id);
  }

  std::filesystem::path icon_folder_;
  std::vector<Item*> items_;
};

}  // namespace

std::shared_ptr<Tray> make_ayatana_tray(std::filesystem::path icon_folder) {
  return std::make_shared<AyatanaTray>(std::move(icon_folder));
}

}  // namespace desktop::platform::linux
