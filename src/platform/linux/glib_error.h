// The text of a GLib error, taken from it as it is freed.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace desktop::platform::linux {

// The error's message, or `otherwise` when the call set none; frees the error.
inline std::string take_error(GError* error, std::string_view otherwise = "unknown error") {
  std::string text = error ? error->message : std::string(otherwise);
  if (error) g_error_free(error);
  return text;
}

}  // namespace desktop::platform::linux
