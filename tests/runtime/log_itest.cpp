/*
 * Starts a separate logging program in a temporary folder, waits until it reports that it has
 * logged and its lines are on disk, kills it, and checks that the file still holds them. A real
 * process is needed because SIGKILL leaves no chance to flush on exit.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <gtest/gtest.h>

#include "fakes/test_paths.h"

extern char** environ;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has_all_lines(const std::string& text) {
  for (int i = 1; i <= 3; ++i)
    if (text.find("line " + std::to_string(i) + " of a long run") == std::string::npos)
      return false;
  return true;
}

// A program killed with SIGKILL runs no exit code: what it logged must already be in the file.
TEST(LogFile, InfoLinesSurviveSigkill) {
  char tmpl[] = "/tmp/log_itest_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = desktop::fakes::binary_dir() + "/log_writer";
  std::string folder = (dir / "logs").string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed too, or read() would never see end of file if the child
  // died early.
  close(out[1]);

  std::string said;
  char buffer[64];
  // A read may return part of the word, so the search runs over all the text gathered so far. End
  // of file or an error ends the loop as well.
  for (ssize_t n;
       said.find("logged\n") == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  ASSERT_NE(said.find("logged"), std::string::npos);

  // The writer may take up to about a second; give it far more before the kill.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // When time runs out the test goes on to the kill, and the final check then fails and prints the
  // file's content.
  while (!has_all_lines(read_file(dir / "logs" / "kestrum")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Confirms that the signal ended the program: a normal exit could have flushed the lines late.
  // waitpid() also reaps the child.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(has_all_lines(read_file(dir / "logs" / "kestrum")))
      << read_file(dir / "logs" / "kestrum");
  std::filesystem::remove_all(dir);
}

}  // namespace
