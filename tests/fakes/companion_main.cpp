// The companion overlay's stand-in for tests and the local program. It serves the overlay pipe
// at $XDG_RUNTIME_DIR/kestrum-pelda, appends every line it receives to "kestrum-pelda.journal"
// beside it, and obeys one-line commands on the control socket "kestrum-pelda.control":
//   send TEXT     writes TEXT and a line feed to the program
//   close         closes the program's connection (a new one is accepted)
//   stop-reading  leaves the connection unread, so the program's writes eventually stall
//   connected     answers "yes" or "no"
//   pid           answers the stand-in's process id
//   exit CODE     ends with that exit code
//   hang          stops doing anything at all
// Every command is answered with a line ("ok" unless said otherwise). A "terminate" line from
// the program ends the stand-in with code 0, and so does the end of the process that started it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int listen_at(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  if (::listen(fd, 4) != 0) return -1;
  return fd;
}

void write_all(int fd, std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Peer {
  int fd = -1;
  std::string pending;
};

class Companion {
 public:
  Companion(int pipe, int control, FILE* journal)
      : pipe_(pipe), control_(control), journal_(journal) {}

  [[noreturn]] void run() {
    for (;;) {
      std::vector<pollfd> fds{{pipe_, POLLIN, 0}, {control_, POLLIN, 0}};
      if (program_.fd >= 0 && reading_) fds.push_back({program_.fd, POLLIN, 0});
      for (auto& c : controllers_) fds.push_back({c.fd, POLLIN, 0});
      // A stand-in left behind by a killed program would hold the socket for ever.
      if (::getppid() != parent_) std::exit(0);
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      std::size_t i = 2;
      if (program_.fd >= 0 && reading_ && fds[i++].revents) read_program();
      for (std::size_t k = 0; k < controllers_.size(); ++k)
        if (fds[i + k].revents) read_controller(controllers_[k]);
      std::erase_if(controllers_, [](const Peer& p) { return p.fd < 0; });
      if (fds[0].revents) accept_program();
      if (fds[1].revents) {
        int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) controllers_.push_back({fd, {}});
      }
    }
  }

 private:
  void accept_program() {
    int fd = ::accept4(pipe_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    close_program();
    program_.fd = fd;
    reading_ = true;
  }

  void close_program() {
    if (program_.fd >= 0) ::close(program_.fd);
    program_ = {};
  }

  void read_program() {
    char buffer[8192];
    auto n = ::recv(program_.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return close_program();
    program_.pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = program_.pending.find('\n'); end != std::string::npos;
         end = program_.pending.find('\n')) {
      std::string line = program_.pending.substr(0, end);
      program_.pending.erase(0, end + 1);
      std::fprintf(journal_, "%s\n", line.c_str());
      std::fflush(journal_);
      if (line == R"({"type":"terminate"})") std::exit(0);
    }
  }

  void read_controller(Peer& c) {
    char buffer[4096];
    auto n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = c.pending.find('\n'); end != std::string::npos; end = c.pending.find('\n')) {
      std::string command = c.pending.substr(0, end);
      c.pending.erase(0, end + 1);
      obey(c.fd, command);
    }
  }

  void obey(int fd, const std::string& command) {
    auto word = command.substr(0, command.find(' '));
    auto rest = command.size() > word.size() ? command.substr(word.size() + 1) : std::string();
    if (word == "send") {
      if (program_.fd < 0) return write_all(fd, "no connection\n");
      write_all(program_.fd, rest + "\n");
    } else if (word == "close") {
      close_program();
    } else if (word == "stop-reading") {
      reading_ = false;
    } else if (word == "connected") {
      return write_all(fd, program_.fd >= 0 ? "yes\n" : "no\n");
    } else if (word == "pid") {
      return write_all(fd, std::to_string(::getpid()) + "\n");
    } else if (word == "exit") {
      write_all(fd, "ok\n");
      std::exit(std::atoi(rest.c_str()));
    } else if (word == "hang") {
      write_all(fd, "ok\n");
      for (;;) ::pause();
    } else {
      return write_all(fd, "unknown command\n");
    }
    write_all(fd, "ok\n");
  }

  pid_t parent_ = ::getppid();
  int pipe_;
  int control_;
  FILE* journal_;
  Peer program_;
  bool reading_ = true;
  std::vector<Peer> controllers_;
};

}  // namespace

int main() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir) {
    std::fprintf(stderr, "companion: XDG_RUNTIME_DIR is not set\n");
    return 2;
  }
  std::string path = std::string(dir) + "/kestrum-pelda";
  FILE* journal = std::fopen((path + ".journal").c_str(), "w");
  int pipe = listen_at(path);
  // The control socket comes last: once it answers, the pipe is served.
  int control = listen_at(path + ".control");
  if (!journal || pipe < 0 || control < 0) {
    std::fprintf(stderr, "companion: cannot serve %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  Companion(pipe, control, journal).run();
}
