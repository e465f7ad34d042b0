// Real-time priority for a test's audio player and the test audio server while it plays.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

namespace desktop::fakes {

// The player and the test audio server stand in for sound hardware, which plays and records
// whatever else the machine does: while the meeting plays, the playing thread (and the streams'
// threads, started from it) and the server's main thread, which moves the streams' audio
// between the clients and its real-time device threads, run at a real-time priority. A busy
// machine otherwise starves them: the devices find the streams empty, play silence into the
// lines and hear everything after late. Without the right to it they run as before, and the
// playback's timing tells.
class RealTimePlayback {
 public:
  RealTimePlayback() {
    pthread_getschedparam(pthread_self(), &player_policy_, &player_param_);
    sched_param fifo{};
    fifo.sched_priority = 10;
    player_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    if (const char* file = std::getenv("KESTRUM_AUDIO_SERVER_PIDFILE")) {
      if (FILE* f = std::fopen(file, "r")) {
        if (std::fscanf(f, "%d", &server_) != 1) server_ = 0;
        std::fclose(f);
      }
    }
    if (server_ > 0) {
      server_policy_ = sched_getscheduler(server_);
      sched_getparam(server_, &server_param_);
      sched_param rr{};
      rr.sched_priority = 5;  // the server's own device threads' priority
      if (server_policy_ < 0 || sched_setscheduler(server_, SCHED_RR, &rr) != 0) server_ = 0;
    }
  }
  ~RealTimePlayback() {
    if (server_ > 0) sched_setscheduler(server_, server_policy_, &server_param_);
    if (player_) pthread_setschedparam(pthread_self(), player_policy_, &player_param_);
  }
  RealTimePlayback(const RealTimePlayback&) = delete;
  RealTimePlayback& operator=(const RealTimePlayback&) = delete;
  bool raised() const { return player_ && server_ > 0; }

 private:
  int player_policy_ = SCHED_OTHER;
  sched_param player_param_{};
  bool player_ = false;
  pid_t server_ = 0;
  int server_policy_ = SCHED_OTHER;
  sched_param server_param_{};
};

}  // namespace desktop::fakes
