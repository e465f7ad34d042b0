// Single instance over the session bus: the first process owns the application id; a later one
// activates the first one's "forward" action with its arguments and working directory.
#include <gio/gio.h>

#include "platform/linux/glib_error.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

class GioSingleInstance : public SingleInstance {
 public:
  ~GioSingleInstance() override {
    if (app_) g_object_unref(app_);
  }

  Result<InstanceRole> claim(const std::string& app_id, const std::vector<std::string>& args,
                             const std::string& working_directory,
                             OnSecondLaunch on_second) override {
    if (!g_application_id_is_valid(app_id.c_str()))
      return Err("not a valid application id: " + app_id);
    on_second_ = std::move(on_second);
    app_ = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GSimpleAction* forward = g_simple_action_new("forward", G_VARIANT_TYPE("(ass)"));
    g_signal_connect(forward, "activate", G_CALLBACK(&GioSingleInstance::on_forward), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(forward));
    g_object_unref(forward);

    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      return Err(take_error(error, "registration failed"));
    }
    if (!g_application_get_is_remote(app_)) return InstanceRole::Primary;

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& arg : args) g_variant_builder_add(&list, "s", arg.c_str());
    g_action_group_activate_action(G_ACTION_GROUP(app_), "forward",
                                   g_variant_new("(ass)", &list, working_directory.c_str()));
    // The activation is only queued on the connection: send it before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return InstanceRole::Secondary;
  }

  void release() override {
    if (!app_) return;
    // Closing the connection drops the bus name at once, before a restarted copy asks for it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }

 private:
  static void on_forward(GSimpleAction*, GVariant* parameter, gpointer self) {
    auto* instance = static_cast<GioSingleInstance*>(self);
    GVariantIter* iter = nullptr;
    const char* cwd = nullptr;
    g_variant_get(parameter, "(as&s)", &iter, &cwd);
    std::vector<std::string> args;
    const char* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
    g_variant_iter_free(iter);
    if (instance->on_second_) instance->on_second_(std::move(args), cwd ? cwd : "");
  }

  GApplication* app_ = nullptr;
  OnSecondLaunch on_second_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_gio_single_instance() {
  return std::make_shared<GioSingleInstance>();
}

}  // namespace desktop::platform::linux
