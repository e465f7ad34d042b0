// Read-only view of the per-user consent store (the Windows registry under the current user):
// keys, their string and 64-bit values, and their subkeys in enumeration order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::platform {

class ConsentKey {
 public:
  virtual ~ConsentKey() = default;  // closes the key
  // nullopt when missing or not a string value.
  virtual std::optional<std::string> read_string(std::string_view value_name) const = 0;
  // nullopt when missing or not a 64-bit number.
  virtual std::optional<std::uint64_t> read_u64(std::string_view value_name) const = 0;
  virtual Result<std::unique_ptr<ConsentKey>> open_subkey(std::string_view name) const = 0;
  // Enumeration order; a name that cannot be read is nullopt.
  virtual std::vector<std::optional<std::string>> subkey_names() const = 0;
};

class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // A key under the current user, by its backslash-separated path, opened for reading.
  virtual Result<std::unique_ptr<ConsentKey>> open_current_user(std::string_view path) = 0;
};

}  // namespace desktop::platform
