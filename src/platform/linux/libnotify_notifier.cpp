// Toasts through the desktop's notification service (freedesktop notifications over the session
// bus). A notification stays referenced until the service reports it closed, so that a click
// still finds its callback.
#include <libnotify/notify.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/glib_error.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

void on_activated(NotifyNotification* /*notification*/, char* /*action*/, gpointer data) {
  auto* activate = static_cast<std::function<void()>*>(data);
  if (*activate) (*activate)();
}

void on_closed(NotifyNotification* notification, gpointer /*data*/) {
  g_object_unref(notification);
}

class LibnotifyNotifier final : public Notifier {
 public:
  Status show(Toast toast) override {
    {
      // The lock makes the test and the start one step when toasts come from several threads. The
      // first toast's app_id is the one the library starts with; each toast sets its own name
      // below.
      std::lock_guard lock(init_mutex_);
      if (!notify_is_initted() && !notify_init(toast.app_id.c_str()))
        return Err(std::string("the notification library could not start"));
    }
    NotifyNotification* notification =
        notify_notification_new(toast.title.c_str(), toast.body.c_str(), nullptr);
    notify_notification_set_app_name(notification, toast.app_id.c_str());
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
    if (toast.desktop_entry)
      notify_notification_set_hint(notification, "desktop-entry",
                                   g_variant_new_string(toast.desktop_entry->c_str()));
    // The service invokes the "default" action for a click on the notification itself. The
    // callback moves to the heap and belongs to the notification, which deletes it through the
    // last argument.
    notify_notification_add_action(
        notification, "default", "Open", &on_activated,
        new std::function<void()>(std::move(toast.on_activate)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // on_closed() gives up the reference made by notify_notification_new(), so it is connected
    // before the toast can be shown and closed.
    g_signal_connect(notification, "closed", G_CALLBACK(&on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      // A toast that was not shown gets no closed signal, so its reference, and with it the
      // callback, is released here.
      g_object_unref(notification);
      return Err(take_error(error));
    }
    return {};
  }

 private:
  std::mutex init_mutex_;
};

}  // namespace

std::shared_ptr<Notifier> make_libnotify_notifier() {
  return std::make_shared<LibnotifyNotifier>();
}

}  // namespace desktop::platform::linux
