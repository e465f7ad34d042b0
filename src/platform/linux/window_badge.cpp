/*
 * Puts a count badge on a window in two ways: it draws the badge picture into a copy of the
 * window's icon, then broadcasts the count on the session bus for launchers that draw their own.
 * Both go through apply, which checks the picture, remembers the original icon on its first valid
 * call and ends in announce. The icon changes before the signal is sent, so a bus error can be
 * returned with the new icon already in place.
 */
#include "platform/linux/window_badge.h"

#include <gio/gio.h>

#include <cstring>

#include "platform/linux/glib_error.h"

namespace desktop::platform::linux {
namespace {

constexpr int kIconSize = 64;
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";

// The window's own icon at the badge's scale, or a clear square when it has none.
GdkPixbuf* icon_canvas(GdkPixbuf* base) {
  // Scaling yields a new pixbuf even at equal size, so drawing on the canvas leaves the base
  // untouched; the caller owns the result.
  if (base) return gdk_pixbuf_scale_simple(base, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
  if (canvas) gdk_pixbuf_fill(canvas, 0);
  return canvas;
}

// Launchers find the entry by its address; any valid object path will do.
std::string object_path(const std::string& app_id) {
  std::string path = "/com/canonical/unity/launcherentry/";
  return path + std::to_string(g_str_hash(app_id.c_str()));
}

}  // namespace

WindowBadge::~WindowBadge() {
  if (base_) g_object_unref(base_);
  if (bus_) {
    // Emitting a signal only queues it, so the flush must come before the reference is dropped.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

Status WindowBadge::apply(GtkWindow* window, const std::optional<OverlayIcon>& icon) {
  // The 64-pixel limit keeps the corner offsets from going negative and the size product small; a
  // 24 by 24 badge needs exactly 2304 bytes.
  if (icon && (icon->width <= 0 || icon->height <= 0 || icon->width > kIconSize ||
               icon->height > kIconSize ||
               icon->rgba.size() != static_cast<std::size_t>(icon->width * icon->height * 4)))
    return Err(std::string("the badge image has the wrong size"));
  // Read once, since later the window's icon may already carry a badge. The separate flag is
  // needed because a null icon is a valid answer; the getter lends its reference, hence the ref.
  if (!base_taken_) {
    base_ = gtk_window_get_icon(window);
    if (base_) g_object_ref(base_);
    base_taken_ = true;
  }
  if (!icon) {
    gtk_window_set_icon(window, base_);
    return announce(icon);
  }
  GdkPixbuf* canvas = icon_canvas(base_);
  if (!canvas) return Err(std::string("the window icon could not be drawn"));
  GdkPixbuf* badge = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height);
  if (!badge) {
    g_object_unref(canvas);
    return Err(std::string("the window icon could not be drawn"));
  }
  int stride = gdk_pixbuf_get_rowstride(badge);
  guchar* pixels = gdk_pixbuf_get_pixels(badge);
  // Copied row by row because the pixbuf's stride may exceed width times 4.
  for (int y = 0; y < icon->height; ++y)
    std::memcpy(pixels + y * stride, icon->rgba.data() + y * icon->width * 4,
                static_cast<std::size_t>(icon->width) * 4);
  // Bottom right corner: a 24-pixel badge starts at 40. The same offset is passed as the
  // translation, so the badge's first pixel lands there at scale 1.
  int x = kIconSize - icon->width, y = kIconSize - icon->height;
  gdk_pixbuf_composite(badge, canvas, x, y, icon->width, icon->height, x, y, 1.0, 1.0,
                       GDK_INTERP_NEAREST, 255);
  gtk_window_set_icon(window, canvas);
  g_object_unref(badge);
  g_object_unref(canvas);
  return announce(icon);
}

Status WindowBadge::announce(const std::optional<OverlayIcon>& icon) {
  GError* error = nullptr;
  // A failed connection leaves bus_ null, so the next call tries again.
  if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus_) return Err(take_error(error));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(icon ? static_cast<gint64>(icon->count) : 0));
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(icon.has_value()));
  std::string uri = "application://" + app_id_ + ".desktop";
  // The floating variant and the builder inside it are consumed here, so neither is freed
  // afterwards.
  gboolean sent = g_dbus_connection_emit_signal(
      bus_, nullptr, object_path(app_id_).c_str(), kLauncherInterface, "Update",
      g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
  if (!sent) return Err(take_error(error));
  return {};
}

}  // namespace desktop::platform::linux
