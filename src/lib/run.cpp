#include "lib/run.h"

#include <cstdio>

namespace desktop {

int run(int /*argc*/, char** /*argv*/) {
  std::fprintf(stderr, "kestrum: start-up is not assembled yet\n");
  return 0;
}

}  // namespace desktop
