// The real program on an X server of its own against a service that is down (nothing listens) or
// that accepts connections and never answers: either way the page-load watchdog sends the main
// window to the offline fallback page, which is read off the screen; once the service answers
// again, a click on "Retry now" brings the web application back.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.h"
#include "fakes/fake_service.h"
#include "fakes/private_display.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using e2e::run_tool;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

struct Word {
  std::string text;  // as read
  std::string line;  // block, paragraph and line number
  Box box;
};

// Letters and digits in lower case: OCR renders punctuation (the apostrophe of "Can't") and
// spacing in many ways.
std::string letters(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c)) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// The words of tesseract's TSV output (rows of level 5), their boxes divided by `scale`.
std::vector<Word> read_words(const fs::path& tsv, int scale) {
  std::vector<Word> words;
  std::ifstream in(tsv);
  std::string row;
  std::getline(in, row);  // the header
  while (std::getline(in, row)) {
    std::vector<std::string> cells;
    std::stringstream cut(row);
    for (std::string cell; std::getline(cut, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 12 || cells[0] != "5") continue;
    int left = std::stoi(cells[6]), top = std::stoi(cells[7]);
    int right = left + std::stoi(cells[8]), bottom = top + std::stoi(cells[9]);
    words.push_back({cells[11],
                     cells[2] + "." + cells[3] + "." + cells[4],
                     {left / scale, top / scale, right / scale, bottom / scale}});
  }
  return words;
}

// Where `phrase` stands within one line, compared on letters only, so that a word read as two
// (or two as one) still matches.
std::optional<Box> find_phrase(const std::vector<Word>& words, std::string_view phrase) {
  auto want = letters(phrase);
  for (std::size_t first = 0; first < words.size();) {
    std::size_t end = first;
    std::string text;
    std::vector<std::size_t> owner;  // the word of each letter
    for (; end < words.size() && words[end].line == words[first].line; ++end)
      for (char c : letters(words[end].text)) {
        text.push_back(c);
        owner.push_back(end);
      }
    if (auto at = text.find(want); !want.empty() && at != std::string::npos) {
      Box box = words[owner[at]].box;
      for (auto i = owner[at]; i <= owner[at + want.size() - 1]; ++i) {
        box.left = std::min(box.left, words[i].box.left);
        box.top = std::min(box.top, words[i].box.top);
        box.right = std::max(box.right, words[i].box.right);
        box.bottom = std::max(box.bottom, words[i].box.bottom);
      }
      return box;
    }
    first = end;
  }
  return std::nullopt;
}

// Screenshots of the whole display named by `display` ("DISPLAY=:N"), read by OCR; every file
// stays in `dir`.
class Screen {
 public:
  Screen(fs::path dir, std::string display) : dir_(std::move(dir)), display_(std::move(display)) {}

  // Reads the screen until every phrase is found or `timeout` passed; the box of each phrase.
  std::optional<std::vector<Box>> wait_for(const std::vector<std::string>& phrases,
                                           std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto words = read();
      std::vector<Box> boxes;
      for (const auto& phrase : phrases)
        if (auto box = find_phrase(words, phrase)) boxes.push_back(*box);
      if (boxes.size() == phrases.size()) return boxes;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(500ms);
    }
  }

  // Takes one more screenshot, for failure messages; the words read off it.
  std::string capture() {
    std::string out;
    for (const auto& word : read()) out += word.text + " ";
    return out;
  }

  // For failure messages: the screenshots and the words last read.
  std::string describe() const {
    std::string out = "screenshots (tool output in " + log().string() + "):\n";
    for (const auto& shot : shots_) out += "  " + shot.string() + "\n";
    out += "last read:";
    for (const auto& word : last_) out += " " + word.text;
    return out;
  }

 private:
  fs::path log() const { return dir_ / "tools.log"; }

  std::vector<Word> read() {
    auto name = "screen-" + std::to_string(shots_.size() + 1);
    auto shot = dir_ / (name + ".png");
    auto ocr = dir_ / (name + "-ocr.png");
    shots_.push_back(shot);
    last_.clear();
    // The page's small white-on-blue text reads reliably at twice the size, dark on light.
    constexpr int kScale = 2;
    if (run_tool({"import", "-window", "root", shot.string()}, log(), {display_}) == 0 &&
        run_tool({"convert", shot.string(), "-resize", "200%", "-colorspace", "Gray", "-negate",
                  ocr.string()},
                 log()) == 0 &&
        run_tool({"tesseract", ocr.string(), (dir_ / name).string(), "tsv"}, log(),
                 {"OMP_THREAD_LIMIT=1"}) == 0)
      last_ = read_words(dir_ / (name + ".tsv"), kScale);
    return last_;
  }

  fs::path dir_;
  std::string display_;
  std::vector<fs::path> shots_;
  std::vector<Word> last_;
};

// The program's log lines about page loads and the watchdogs, for failure messages.
std::string page_load_log(const fs::path& state_dir) {
  std::string out;
  std::error_code ec;
  auto logs = state_dir / std::string(context::deployment::kAppIdentifier) / "logs";
  for (const auto& file : fs::directory_iterator(logs, ec)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);)
      if (line.find("page_load") != std::string::npos ||
          line.find("blank-screen") != std::string::npos ||
          line.find("fallback") != std::string::npos)
        out += line + "\n";
  }
  return out.empty() ? "(no page-load lines in " + logs.string() + ")" : out;
}

std::string requests_seen(const fakes::FakeService& service) {
  std::string out;
  for (const auto& r : service.requests())
    out += r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body) + "; ";
  return out;
}

// The test's files; kept, and named, when the test failed.
struct TestDir {
  fs::path path = fs::temp_directory_path() / ("kestrum-e2e-fallback-" + std::to_string(getpid()));
  TestDir() { fs::create_directories(path / "state"); }
  ~TestDir() {
    if (::testing::Test::HasFailure()) {
      std::cerr << "screenshots and logs kept in " << path << "\n";
      return;
    }
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

enum class Outage { Down, Silent };

void fallback_then_retry(Outage outage) {
  TestDir test_dir;
  const auto& dir = test_dir.path;
  for (const char* tool : {"import", "convert", "tesseract", "xdotool"})
    ASSERT_EQ(run_tool({tool, "--version"}, dir / "tools.log"), 0) << tool << " (scripts/setup)";
  fakes::FakeService service;
  // Silent: accepted and never answered, the first page load never finishes. Down: refused.
  service.hold(outage == Outage::Silent);
  ASSERT_TRUE(e2e::start_on_local_port(service, 120s))
      << "port " << e2e::local_port() << " stayed taken";
  if (outage == Outage::Down) service.stop();

  // On a display of its own, where no other test's window covers the page or takes its clicks.
  fakes::PrivateDisplay display(dir / "xvfb.log");
  const auto name = display.wait_ready(30s);
  ASSERT_FALSE(name.empty()) << "Xvfb did not start; its output in " << display.log();
  const auto on_display = "DISPLAY=" + name;
  auto launch = e2e::program_launch(dir / "state");
  std::erase_if(launch.env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  launch.env.push_back(on_display);
  e2e::Process program(std::move(launch.argv), std::move(launch.env));
  ASSERT_TRUE(program.started());
  auto seen = [&] {
    return "\nrequests: " + requests_seen(service) + "\n" + page_load_log(dir / "state");
  };
  Screen screen(dir, on_display);
  auto fallback = screen.wait_for({"Can't reach Kestrum", "Retry now"}, kWait);
  ASSERT_TRUE(fallback) << screen.describe() << seen();
  if (outage == Outage::Silent) {
    ASSERT_TRUE(service.wait_for_request("GET", "/", 0s)) << "the first load never reached us";
    service.clear_requests();
    service.hold(false);
  } else {
    ASSERT_TRUE(service.start(e2e::local_port())) << "port " << e2e::local_port() << " taken";
  }
  auto button = (*fallback)[1];
  // A click that lands before the page takes input is lost; try again a few times.
  std::optional<fakes::RecordedRequest> reload;
  for (int attempt = 0; attempt < 3 && !reload; ++attempt) {
    ASSERT_EQ(run_tool({"xdotool", "mousemove", "--sync", std::to_string(button.centre_x()),
                        std::to_string(button.centre_y()), "click", "1"},
                       dir / "tools.log", {on_display}),
              0);
    reload = service.wait_for_request("GET", "/", kWait / 3);
  }
  ASSERT_TRUE(reload) << "no new load of the web application after clicking \"Retry now\" at "
                      << button.centre_x() << "," << button.centre_y()
                      << "; the screen now: " << screen.capture() << "\n"
                      << screen.describe() << seen();

  auto loaded = service.wait_for("loaded", kWait);
  ASSERT_TRUE(loaded) << service.reports().dump() << seen();
  EXPECT_EQ((*loaded)["value"], std::string(context::deployment::kWebAppUrl));
  auto reports = service.reports();
  EXPECT_EQ(reports["get_capture_state"]["ok"], true) << reports.dump() << seen();

  program.stop();
  EXPECT_TRUE(program.wait(30s).has_value());
}

TEST(Fallback, AServiceThatIsDownEndsOnTheFallbackPageAndRetryBringsTheAppBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fallback_then_retry(Outage::Down);
}

TEST(Fallback, AServiceThatNeverAnswersEndsOnTheFallbackPageAndRetryBringsTheAppBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/services)";
  fallback_then_retry(Outage::Silent);
}

}  // namespace
}  // namespace desktop
