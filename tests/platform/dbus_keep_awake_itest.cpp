// The D-Bus keep-awake against a screen-saver service of the test's own on the private session
// bus: display and idle prevention hold an inhibit cookie until the assertion goes, and a sleep
// lock that cannot be had (no logind here) gives the cookie back and fails.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

// GIO checks incoming calls against this description, so on_call() sees only these two methods,
// with arguments of these types: "s" is a string and "u" an unsigned 32-bit number.
constexpr const char* kInterface = R"XML(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit">
      <arg type="s" name="application" direction="in"/>
      <arg type="s" name="reason" direction="in"/>
      <arg type="u" name="cookie" direction="out"/>
    </method>
    <method name="UnInhibit">
      <arg type="u" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)XML";

// Serves the screen saver's two calls from a thread of its own and records them.
class ScreenSaver {
 public:
  // Returns only once the name is owned or the attempt has failed, so a request made afterwards
  // does not race with the service's start. The predicate also covers a thread that finishes
  // before the wait begins.
  ScreenSaver() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  // The loop has to quit before the join, because serve() stays inside it for as long as the name
  // is held.
  ~ScreenSaver() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return state_ == State::Owned; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True once at least `n` calls are recorded. Tests need it before calls(), because on_call()
  // answers first and records afterwards, so a caller can have its reply while the list is still
  // short.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  enum class State { Starting, Owned, Failed };

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers callbacks to the context that was the thread's default when the object and
    // the name were registered. Pushing this one first makes them run on this thread, inside the
    // loop below.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&ScreenSaver::on_call, nullptr, nullptr, {}};
    // Each step runs only if the one before it worked, and 0 stands for failure. The cleanup
    // further down tests the same values and undoes only what was done, in reverse order.
    guint registered = connection ? g_dbus_connection_register_object(
                                        connection, "/org/freedesktop/ScreenSaver",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr)
                                  : 0;
    // Returns an id at once; whether the name was really acquired is reported through
    // on_acquired() or on_lost() when the loop runs.
    guint owner = registered
                      ? g_bus_own_name_on_connection(
                            connection, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
                            &ScreenSaver::on_acquired, &ScreenSaver::on_lost, this, nullptr)
                      : 0;
    // Without this the constructor would wait forever when there is no bus or the object cannot be
    // registered.
    if (!owner) set_state(State::Failed);
    if (error) g_error_free(error);
    if (owner) g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (registered) g_dbus_connection_unregister_object(connection, registered);
    g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void set_state(State state) {
    std::lock_guard lock(mutex_);
    // The first outcome stays: losing the name later does not turn Owned into Failed.
    if (state_ == State::Starting) state_ = state;
    changed_.notify_all();
  }

  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<ScreenSaver*>(self)->set_state(State::Owned);
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<ScreenSaver*>(self)->set_state(State::Failed);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* saver = static_cast<ScreenSaver*>(self);
    std::string call = method;
    if (call == "Inhibit") {
      const gchar* application = nullptr;
      const gchar* reason = nullptr;
      // "&s" lends pointers into `parameters` without copying. The text is copied into `call`
      // before the reply, which gives up the invocation.
      g_variant_get(parameters, "(&s&s)", &application, &reason);
      call.append(" ").append(application).append(" / ").append(reason);
      // The same cookie for every caller, which lets the tests expect "UnInhibit 42".
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
    } else {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      call.append(" ").append(std::to_string(cookie));
      // Null is an empty reply, as UnInhibit has no output.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    std::lock_guard lock(saver->mutex_);
    saver->calls_.push_back(call);
    saver->changed_.notify_all();
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<std::string> calls_;
};

TEST(DbusKeepAwake, DisplayAndIdleHoldACookieUntilTheAssertionGoes) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  ScreenSaver saver;
  ASSERT_TRUE(saver.ready());
  auto keep_awake = make_dbus_keep_awake();

  auto nothing = keep_awake->request({});
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  nothing.value().reset();
  EXPECT_TRUE(saver.calls().empty()) << "all off asks for nothing";

  // Display and idle together take a single Inhibit, as the exact list of two calls below shows.
  auto held = keep_awake->request({true, true, false});
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ((*held)->flags(), (KeepAwakeFlags{true, true, false}));
  // Destroying the assertion is what sends UnInhibit.
  held.value().reset();
  ASSERT_TRUE(saver.wait_for_calls(2));
  EXPECT_EQ(saver.calls(), (std::vector<std::string>{
                               "Inhibit Kestrum / Meeting capture in progress", "UnInhibit 42"}));
}

TEST(DbusKeepAwake, ASleepLockThatCannotBeHadGivesTheCookieBack) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus";
  ScreenSaver saver;
  ASSERT_TRUE(saver.ready());
  // No system bus with logind in the test environment.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  auto refused = make_dbus_keep_awake()->request({true, true, true});
  ASSERT_FALSE(refused.ok());
  // rfind() from position 0 is a test for the beginning of the text.
  EXPECT_EQ(refused.error().rfind("system: ", 0), 0u) << refused.error();
  // Two calls means the cookie was taken first and then given back when the sleep lock failed.
  ASSERT_TRUE(saver.wait_for_calls(2));
  EXPECT_EQ(saver.calls().back(), "UnInhibit 42");
}

}  // namespace
}  // namespace desktop::platform::linux
