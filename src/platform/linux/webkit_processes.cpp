#include "platform/linux/webkit_processes.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace desktop::platform::linux::engine_processes {
namespace {

// Above the kernel's largest pid (2^22): a kill or a look into /proc for it finds nothing.
constexpr pid_t kNoProcess = INT_MAX - 1;

using SpawnFn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
using RecvmsgFn = ssize_t (*)(int, struct msghdr*, int);

std::atomic<SpawnFn> real_spawnv{nullptr};
std::atomic<RecvmsgFn> real_recvmsg{nullptr};
std::atomic<std::size_t> caught{0};

// Resolved before any thread runs: dlsym may lock, and recvmsg is called from every thread.
[[gnu::constructor]] void resolve_real_functions() {
  real_spawnv.store(reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv")));
  real_recvmsg.store(reinterpret_cast<RecvmsgFn>(dlsym(RTLD_NEXT, "recvmsg")));
}

struct Helper {
  Kind kind;
  int pidfd;
};

struct Registry {
  std::mutex mutex;
  std::map<guint, Helper> running;  // by the id of the source that watches its pidfd
  std::map<unsigned, std::pair<Kind, std::function<void()>>> watchers;
  unsigned next_watcher = 1;
  bool launched[2] = {false, false};
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: helpers may end during exit
  return *instance;
}

std::optional<Kind> kind_of(const gchar* const* argv) {
  for (; argv && *argv; ++argv) {
    std::string_view arg(*argv);
    auto slash = arg.rfind('/');
    auto name = slash == std::string_view::npos ? arg : arg.substr(slash + 1);
    if (name == "WebKitWebProcess") return Kind::Web;
    if (name == "WebKitNetworkProcess") return Kind::Network;
  }
  return std::nullopt;
}

gboolean helper_ended(gint fd, GIOCondition, gpointer) {
  auto& r = registry();
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.running.begin(); it != r.running.end(); ++it) {
      if (it->second.pidfd != fd) continue;
      Kind kind = it->second.kind;
      r.running.erase(it);
      for (const auto& [id, watcher] : r.watchers)
        if (watcher.first == kind) calls.push_back(watcher.second);
      break;
    }
  }
  ::close(fd);
  for (auto& call : calls) call();
  return G_SOURCE_REMOVE;
}

void note_launch(Kind kind, GSubprocess* process) {
  const char* id = g_subprocess_get_identifier(process);
  if (!id) return;
  // (glibc's header for pidfd_open declares it without C linkage)
  int pidfd = static_cast<int>(
      ::syscall(SYS_pidfd_open, static_cast<pid_t>(g_ascii_strtoll(id, nullptr, 10)), 0));
  if (pidfd < 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.launched[static_cast<int>(kind)] = true;
  // Ahead of the engine's own sources, so a watcher acts before the engine replaces the helper.
  guint source =
      g_unix_fd_add_full(G_PRIORITY_HIGH, pidfd, G_IO_IN, &helper_ended, nullptr, nullptr);
  r.running.emplace(source, Helper{kind, pidfd});
}

// The engine's pid read: one byte and room for exactly one set of credentials, on a socket
// that asks for them.
bool is_pid_read(int fd, const struct msghdr* msg) {
  if (!msg || !msg->msg_control || msg->msg_iovlen != 1 || !msg->msg_iov ||
      msg->msg_iov[0].iov_len < 1)
    return false;
  if (msg->msg_controllen < CMSG_SPACE(sizeof(struct ucred)) ||
      msg->msg_controllen >= CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int)))
    return false;
  int passcred = 0;
  socklen_t size = sizeof(passcred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passcred, &size) == 0 && passcred;
}

}  // namespace

unsigned watch_ends(Kind kind, std::function<void()> ended) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  unsigned id = r.next_watcher++;
  r.watchers.emplace(id, std::make_pair(kind, std::move(ended)));
  return id;
}

void unwatch(unsigned id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.watchers.erase(id);
}

bool any_running(Kind kind) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.launched[static_cast<int>(kind)]) return true;
  for (const auto& [source, helper] : r.running) {
    if (helper.kind != kind) continue;
    struct pollfd ended {
      helper.pidfd, POLLIN, 0
    };
    if (::poll(&ended, 1, 0) == 0) return true;
  }
  return false;
}

std::size_t early_deaths() {
  return caught.load();
}

}  // namespace desktop::platform::linux::engine_processes

namespace engine = desktop::platform::linux::engine_processes;

extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher,
                                                     const gchar* const* argv, GError** error) {
  auto real = engine::real_spawnv.load();
  if (!real) {
    engine::resolve_real_functions();
    real = engine::real_spawnv.load();
  }
  GSubprocess* process = real(launcher, argv, error);
  if (process)
    if (auto kind = engine::kind_of(argv)) engine::note_launch(*kind, process);
  return process;
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  auto real = engine::real_recvmsg.load();
  if (!real) {
    engine::resolve_real_functions();
    real = engine::real_recvmsg.load();
  }
  const std::size_t room = msg ? msg->msg_controllen : 0;
  ssize_t got = real(fd, msg, flags);
  if (got != 0 || !msg || msg->msg_controllen != 0) return got;
  // End of stream where the engine's launcher waits for a helper's pid: the helper died first.
  msg->msg_controllen = room;
  if (!engine::is_pid_read(fd, msg)) {
    msg->msg_controllen = 0;
    return got;
  }
  std::memset(msg->msg_control, 0, room);
  auto* header = CMSG_FIRSTHDR(msg);
  header->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  struct ucred credentials {
    engine::kNoProcess, ::getuid(), ::getgid()
  };
  std::memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
  msg->msg_controllen = CMSG_SPACE(sizeof(struct ucred));
  static_cast<char*>(msg->msg_iov[0].iov_base)[0] = 0;
  engine::caught.fetch_add(1);
  return 1;
}
