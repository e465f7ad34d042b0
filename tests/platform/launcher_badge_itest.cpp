// The count badge of a real window under Xvfb: the launcher-entry signal on the session bus and
// the badge in the window's icon.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "services/workflow_attention/badge_image.h"

namespace desktop::platform {
namespace {

using namespace std::chrono_literals;
namespace badge_image = services::workflow_attention::badge_image;

constexpr const char* kAppId = "com.example.kestrum.badge";
// `find_window` looks the window up by this title, so no other top-level window of the process
// should carry it.
constexpr const char* kTitle = "badge window";

// The optional fields keep a property that was missing from the signal apart from one sent as zero
// or false.
struct Update {
  std::string uri;
  std::optional<gint64> count;
  std::optional<bool> visible;
};

// Runs the default main context on the test thread, where the bus signals are delivered. It does
// not block between rounds, and gives up with false after ten seconds.
template <class F>
bool iterate_until(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The pixels are copied out of the rendered image, so the icon does not depend on the local
// `image`.
OverlayIcon overlay(std::uint32_t count) {
  auto image = badge_image::render_badge(count);
  return {badge_image::kSize, badge_image::kSize, {image.begin(), image.end()}, count};
}

// The list belongs to the caller and is freed, the windows in it do not. `g_strcmp0` accepts a
// null title, so untitled windows are passed over.
GtkWindow* find_window(const char* title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0)
      found = GTK_WINDOW(item->data);
  g_list_free(all);
  return found;
}

// The pixel at (x, y) of the window's icon, as RGBA.
std::vector<int> icon_pixel(GtkWindow* window, int x, int y) {
  // With no icon, or a point outside it, the answer is an empty vector, which equals no colour and
  // so fails the comparison without reading past the pixels.
  GdkPixbuf* icon = gtk_window_get_icon(window);
  if (!icon || x >= gdk_pixbuf_get_width(icon) || y >= gdk_pixbuf_get_height(icon)) return {};
  // Rows can be padded, so the offset uses the row stride and not width times channels: with four
  // channels, (47, 62) lies 62 strides and 188 bytes in.
  const guchar* p = gdk_pixbuf_read_pixels(icon) + y * gdk_pixbuf_get_rowstride(icon) +
                    x * gdk_pixbuf_get_n_channels(icon);
  return {p[0], p[1], p[2], gdk_pixbuf_get_has_alpha(icon) ? p[3] : 255};
}

class LauncherBadgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the platform is made once and shared by the tests of this process.
    static Result<Platform> platform = linux::make_platform();
    ASSERT_TRUE(platform.ok()) << platform.error();

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    // A connection of its own, not the shared one of the process, so the signal is received as
    // another client of the bus would receive it.
    listener_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(listener_) << error->message;
    // No sender or path is given, so a matching signal from any program on the bus is taken. The
    // callback holds `this`, so the subscription has to end before the fixture does.
    subscription_ = g_dbus_connection_signal_subscribe(
        listener_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &LauncherBadgeTest::on_update, this, nullptr);
    // A round trip after the match rule, so the bus has it before anything is emitted.
    GVariant* id = g_dbus_connection_call_sync(
        listener_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(id) << error->message;
    g_variant_unref(id);

    WebViewOptions options;
    options.label = "main";
    options.title = kTitle;
    options.app_id = kAppId;
    auto view = platform->web_views->create(options, {});
    ASSERT_TRUE(view.ok()) << view.error();
    view_ = std::move(*view);
    window_ = find_window(kTitle);
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    view_.reset();
    // Null when `SetUp` stopped before connecting; `TearDown` runs in that case too.
    if (listener_) {
      g_dbus_connection_signal_unsubscribe(listener_, subscription_);
      g_object_unref(listener_);
    }
  }

  static void on_update(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    Update update;
    const gchar* uri = nullptr;
    GVariantIter* properties = nullptr;
    // The `&` borrows the string from `parameters`, hence the copy into `update.uri`, while the
    // iterator is allocated and must be freed.
    g_variant_get(parameters, "(&sa{sv})", &uri, &properties);
    update.uri = uri;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // `g_variant_iter_loop` releases the previous value on each round, so nothing is freed in the
    // body, and leaving the loop early would leak the current value.
    while (g_variant_iter_loop(properties, "{&sv}", &key, &value)) {
      if (g_strcmp0(key, "count") == 0) update.count = g_variant_get_int64(value);
      if (g_strcmp0(key, "count-visible") == 0) update.visible = g_variant_get_boolean(value);
    }
    g_variant_iter_free(properties);
    // Needs no lock: the callback runs while the test thread iterates the main context, the same
    // thread that reads `updates_`.
    static_cast<LauncherBadgeTest*>(self)->updates_.push_back(update);
  }

  GDBusConnection* listener_ = nullptr;
  guint subscription_ = 0;
  std::unique_ptr<WebView> view_;
  GtkWindow* window_ = nullptr;
  std::vector<Update> updates_;
};

TEST_F(LauncherBadgeTest, ACountIsAnnouncedAndDrawnThenTakenAway) {
  const std::vector<int> disc = {229, 57, 53, 255};
  // The badge fills the icon's lower right quarter; (47, 62) lies on its disc below the digit.
  ASSERT_TRUE(view_->set_overlay_icon(overlay(3)).ok());
  ASSERT_TRUE(iterate_until([&] { return updates_.size() == 1; })) << updates_.size();
  EXPECT_EQ(updates_[0].uri, std::string("application://") + kAppId + ".desktop");
  EXPECT_EQ(updates_[0].count, 3);
  EXPECT_EQ(updates_[0].visible, true);
  EXPECT_EQ(icon_pixel(window_, 47, 62), disc);
  // The window has no icon of its own here, so outside the badge the picture must be fully
  // transparent.
  EXPECT_EQ(icon_pixel(window_, 10, 10), (std::vector<int>{0, 0, 0, 0}));

  ASSERT_TRUE(view_->set_overlay_icon(overlay(12)).ok());
  // `updates_` is never cleared, so each wait is for the running total.
  ASSERT_TRUE(iterate_until([&] { return updates_.size() == 2; }));
  EXPECT_EQ(updates_[1].count, 12);

  ASSERT_TRUE(view_->set_overlay_icon(std::nullopt).ok());
  // Taking the badge away is announced too, as a count of 0 that is not visible, and the icon goes
  // back to none.
  ASSERT_TRUE(iterate_until([&] { return updates_.size() == 3; }));
  EXPECT_EQ(updates_[2].count, 0);
  EXPECT_EQ(updates_[2].visible, false);
  EXPECT_FALSE(gtk_window_get_icon(window_));
}

TEST_F(LauncherBadgeTest, TheWindowsOwnIconStaysBeneathTheBadge) {
  // At 16 by 16 this is smaller than the point (47, 62) checked below, so the badged icon has to
  // be a larger picture than the window's own.
  GdkPixbuf* own = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(own, 0x0000ffff);  // opaque blue
  gtk_window_set_icon(window_, own);

  ASSERT_TRUE(view_->set_overlay_icon(overlay(1)).ok());
  EXPECT_EQ(icon_pixel(window_, 10, 10), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(icon_pixel(window_, 47, 62), (std::vector<int>{229, 57, 53, 255}));

  ASSERT_TRUE(view_->set_overlay_icon(std::nullopt).ok());
  // Compares pointers: the same pixbuf has to come back, not an equal copy. The test's own
  // reference is held until after this check, so the address cannot have been reused.
  EXPECT_EQ(gtk_window_get_icon(window_), own);
  g_object_unref(own);
}

}  // namespace
}  // namespace desktop::platform
