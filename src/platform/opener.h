// Hands an address or a folder to the desktop's default handler, without a shell in between.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace desktop::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(const std::string& url) = 0;
  // A folder in the desktop's file browser (its default handler), naming no program.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace desktop::platform
