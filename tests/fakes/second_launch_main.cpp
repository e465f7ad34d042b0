// A later launch of a single-instance application: `second_launch APP_ID ARGS...` forwards
// "second_launch" and ARGS with its working directory to the running copy and ends with 0. It
// ends with 3 when it found no running copy (or 1 when it could not start without a display).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // As the program does: the toolkit starts only in the first instance, so this needs no display.
  auto platform = desktop::platform::linux::make_unstarted_platform();
  std::vector<std::string> args{"second_launch"};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  desktop::shell::App app(std::move(platform),
                          {argv[1], args, std::filesystem::current_path().string()});
  app.add_single_instance([](std::vector<std::string>, std::string) {});
  app.set_setup([](desktop::shell::App&) -> desktop::Status {
    return desktop::Err(std::string("no running copy"));
  });
  auto result = app.run({});
  return result.ok() ? *result : 3;
}
