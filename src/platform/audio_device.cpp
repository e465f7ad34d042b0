/*
 * Gives sample formats their log names, and joins and splits device ids.
 */
#include "platform/audio_device.h"

#include <array>

namespace desktop::platform {

std::string_view sample_format_name(SampleFormat format) {
  // Indexed by the enumerator's value, so the order must match SampleFormat: F32 is 10 and finds
  // "F32". A new format needs its name at the same position.
  static constexpr std::array<std::string_view, 15> kNames = {
      "I8",  "I16", "I24", "I32", "I64",   "U8",     "U16",   "U24",
      "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return kNames[static_cast<std::size_t>(format)];
}

std::string make_device_id(std::string_view host, std::string_view endpoint) {
  std::string id;
  id.reserve(host.size() + 1 + endpoint.size());
  id.append(host).append(":").append(endpoint);
  return id;
}

// The result points into `device_id` and is valid only as long as those characters are.
std::string_view endpoint_of_device_id(std::string_view device_id) {
  // Splitting at the first colon lets endpoints contain colons: "h:a:b" gives "a:b". A host name
  // must therefore have none.
  const auto colon = device_id.find(':');
  return colon == std::string_view::npos ? device_id : device_id.substr(colon + 1);
}

}  // namespace desktop::platform
