// Hands an address to the desktop's default handler, without a shell in between.
#pragma once

#include <string>

#include "runtime/result.h"

namespace desktop::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
};

}  // namespace desktop::platform
