// Keep-awake over the desktop's D-Bus services: the screen saver's inhibit call keeps the display
// on and the session from idling; logind's sleep inhibitor lock keeps the machine from sleeping.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/linux/glib_error.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

constexpr const char* kWho = "Kestrum";
constexpr const char* kWhy = "Meeting capture in progress";

std::string take_message(GError* error) {
  return "system: " + take_error(error);
}

// Owns what it is given, the connection reference and the lock's descriptor, and gives both up
// when destroyed. A null session means no screen saver inhibition is held, and a negative
// descriptor means no sleep lock; the cookie counts only together with a session.
class DbusAssertion : public KeepAwakeAssertion {
 public:
  DbusAssertion(KeepAwakeFlags flags, GDBusConnection* session, guint32 cookie, int sleep_fd)
      : flags_(flags), session_(session), cookie_(cookie), sleep_fd_(sleep_fd) {}
  ~DbusAssertion() override {
    if (session_) {
      g_dbus_connection_call(session_, "org.freedesktop.ScreenSaver",
                             "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                             "UnInhibit", g_variant_new("(u)", cookie_), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      // Written out before the last reference can close the connection; no reply is awaited.
      g_dbus_connection_flush_sync(session_, nullptr, nullptr);
      g_object_unref(session_);
    }
    // Closing the lock's descriptor releases logind's inhibitor.
    if (sleep_fd_ >= 0) close(sleep_fd_);
  }
  KeepAwakeFlags flags() const override { return flags_; }

 private:
  KeepAwakeFlags flags_;
  GDBusConnection* session_;
  guint32 cookie_;
  int sleep_fd_;
};

// On success the caller owns the returned connection reference and needs it with the cookie to
// undo the inhibition. The call blocks the thread for up to 5000 ms waiting for the reply.
Result<std::pair<GDBusConnection*, guint32>> inhibit_screen_saver() {
  GError* error = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) return Err(take_message(error));
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
      "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kWho, kWhy),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_object_unref(session);
    return Err(take_message(error));
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  return std::pair{session, cookie};
}

Result<int> inhibit_sleep() {
  GError* error = nullptr;
  GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!system) return Err(take_message(error));
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep:idle", kWho, kWhy, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  // The connection can go before the reply is looked at: the lock hangs on the returned
  // descriptor, not on this reference. Releasing it here covers the failure path too.
  g_object_unref(system);
  if (!reply) return Err(take_message(error));
  // The reply holds an index into the descriptor list that came with it, not a descriptor.
  // g_unix_fd_list_get returns a duplicate, so releasing the list leaves the lock held and the
  // caller has to close `fd`.
  gint32 index = 0;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return Err(take_message(error));
  return fd;
}

class DbusKeepAwake : public KeepAwake {
 public:
  // Display and idle share one screen saver call, so asking for both takes one cookie. Sleep takes
  // the logind lock in addition. With no flag set the assertion holds nothing. Both steps are
  // blocking, one after the other.
  Result<std::unique_ptr<KeepAwakeAssertion>> request(KeepAwakeFlags flags) override {
    GDBusConnection* session = nullptr;
    guint32 cookie = 0;
    int sleep_fd = -1;
    if (flags.display || flags.idle) {
      auto inhibited = inhibit_screen_saver();
      if (!inhibited) return Err(inhibited.error());
      std::tie(session, cookie) = *inhibited;
    }
    if (flags.sleep) {
      auto fd = inhibit_sleep();
      // The temporary assertion takes over the session and the cookie, and its destructor sends
      // UnInhibit as this block returns. If sleep alone was asked for, the session is null and
      // nothing is sent.
      if (!fd) {
        // Release the half already held.
        DbusAssertion undo(flags, session, cookie, -1);
        return Err(fd.error());
      }
      sleep_fd = *fd;
    }
    return std::unique_ptr<KeepAwakeAssertion>(
        std::make_unique<DbusAssertion>(flags, session, cookie, sleep_fd));
  }
};

}  // namespace

std::shared_ptr<KeepAwake> make_dbus_keep_awake() {
  return std::make_shared<DbusKeepAwake>();
}

}  // namespace desktop::platform::linux
