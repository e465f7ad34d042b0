// The update endpoint's answer, read as the updater reads it: the strict tree, then the
// manifest. What reads has a version that is a version and addresses that are absolute; without
// a platform table it serves a newer version only with both a download address and a signature.
#include "app_updates/updater.cpp"  // instrumented here, with the manifest reader

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

namespace desktop::app_updates {
// Inside the namespace, where the manifest's own debug_text is found beside the public one.
std::string describe(const Manifest& manifest) {
  return debug_text(manifest);
}
}  // namespace desktop::app_updates

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = desktop::app_updates;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto tree = au::sj::parse(body);
  if (!tree) return 0;
  auto manifest = au::read_manifest(*tree);
  if (!manifest) return 0;
  (void)au::describe(*manifest);
  auto version = au::parse_semver(manifest->version);
  FUZZ_CHECK(version.ok() && au::to_string(*version) == manifest->version);
  if (manifest->pub_date) (void)au::date_text(*manifest->pub_date);
  if (manifest->platforms) {
    for (const auto& [name, entry] : *manifest->platforms)
      FUZZ_CHECK(boost::urls::parse_absolute_uri(entry.url).has_value());
  } else {
    FUZZ_CHECK(au::check_top_level(*manifest).ok() == (manifest->url && manifest->signature));
    if (manifest->url) FUZZ_CHECK(boost::urls::parse_absolute_uri(*manifest->url).has_value());
  }
  return 0;
}
