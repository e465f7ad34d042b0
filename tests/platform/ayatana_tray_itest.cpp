// The tray item on the private session bus of the test services, with a StatusNotifierWatcher of
// the test's own: the item registers, its menu is exported over dbusmenu in order, a "clicked"
// event reaches the click handler, and the item has no activate action.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "fakes/glib_loop.h"

namespace desktop::platform {
namespace {

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Registrations as the watcher saw them: the sender's unique name and the argument.
struct Watcher {
  std::vector<std::pair<std::string, std::string>> registered;
  GDBusConnection* connection = nullptr;
  guint object = 0;
  guint name = 0;
  bool owned = false;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      self->registered.emplace_back(sender, service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }
};

bool wait_for(const std::function<bool()>& done) {
  return fakes::run_loop_until(done);
}

// A blocking call made off the main thread, so that the item (served by this thread's loop) can
// answer it while the loop runs.
GVariant* call(GDBusConnection* connection, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* args, std::string* error) {
  auto result = std::async(std::launch::async, [&]() -> GVariant* {
    GError* e = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (e) {
      *error = e->message;
      g_error_free(e);
    }
    return reply;
  });
  wait_for([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

TEST(AyatanaTray, RegistersExportsItsMenuAndRoutesClicks) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "needs a display and a session bus (run under scripts/services)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GError* error = nullptr;
  Watcher watcher;
  watcher.connection = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(watcher.connection) << (error ? error->message : "");
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
  watcher.object =
      g_dbus_connection_register_object(watcher.connection, "/StatusNotifierWatcher",
                                        node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  watcher.name = g_bus_own_name_on_connection(
      watcher.connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Watcher*>(data)->owned = true;
      },
      nullptr, &watcher, nullptr);
  ASSERT_TRUE(wait_for([&] { return watcher.owned; }));

  std::vector<std::string> clicks;
  auto folder = std::filesystem::path(::testing::TempDir()) / "tray-icons";
  auto tray = linux::make_ayatana_tray(folder);
  TrayIcon icon;
  icon.id = "main";
  icon.png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (auto [id, label] :
       std::vector<std::pair<std::string, std::string>>{{"show", "Show Window"},
                                                        {"about_tray", "About"},
                                                        {"logs", "View Logs"},
                                                        {"check_updates", "Check for Updates"},
                                                        {"quit", "Quit"}})
    icon.menu.push_back(MenuItem::custom(id, label));
  ASSERT_TRUE(tray->add(icon, [&](const std::string& id) { clicks.push_back(id); }).ok());
  EXPECT_TRUE(std::filesystem::exists(folder / "tray-main.png"));

  ASSERT_TRUE(wait_for([&] { return !watcher.registered.empty(); }));
  auto [item_name, service] = watcher.registered.front();
  const std::string path = "/org/ayatana/NotificationItem/main";
  EXPECT_TRUE(service == path || service == item_name) << service;

  std::string failure;
  auto property = [&](const char* name) {
    GVariant* reply =
        call(watcher.connection, item_name, path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), &failure);
    EXPECT_TRUE(reply) << name << ": " << failure;
    GVariant* value = nullptr;
    if (reply) {
      g_variant_get(reply, "(v)", &value);
      g_variant_unref(reply);
    }
    return value;
  };
  GVariant* id = property("Id");
  ASSERT_TRUE(id);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "main");
  GVariant* menu_path = property("Menu");
  ASSERT_TRUE(menu_path);
  std::string menu = g_variant_get_string(menu_path, nullptr);

  GVariant* layout =
      call(watcher.connection, item_name, menu, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &failure);
  ASSERT_TRUE(layout) << failure;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::string> labels;
  std::vector<int> ids;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
    gint32 child_id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &child_id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) labels.emplace_back(label);
    ids.push_back(child_id);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Window", "About", "View Logs",
                                              "Check for Updates", "Quit"}));
  ASSERT_EQ(ids.size(), 5u);

  GVariant* clicked =
      call(watcher.connection, item_name, menu, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", ids[2], "clicked", g_variant_new_int32(0), 0u), &failure);
  EXPECT_TRUE(clicked) << failure;
  ASSERT_TRUE(wait_for([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"logs"}));

  // No activate action: the host opens the menu instead.
  failure.clear();
  GVariant* activated = call(watcher.connection, item_name, path, "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 0, 0), &failure);
  EXPECT_FALSE(activated);
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(clicks.size(), 1u);
}

}  // namespace
}  // namespace desktop::platform
