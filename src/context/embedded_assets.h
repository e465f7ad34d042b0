// The embedded local pages: five files stored Brotli-compressed under their paths, with the
// content-security hash sources of those pages. Immutable; every operation may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop::context {

struct StoredAsset {
  std::string_view path;                  // begins with "/"
  std::span<const unsigned char> stored;  // a Brotli stream of the file
};

struct CspHashSource {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string text;  // "'sha256-" + base64 digest + "'"
};

// "'sha256-" followed by the standard base64 SHA-256 digest of `content`, then "'".
std::string csp_hash_text(std::span<const unsigned char> content);

class EmbeddedAssets {
 public:
  // The table made when the program was built.
  static EmbeddedAssets builtin();

  EmbeddedAssets(std::vector<StoredAsset> assets, std::vector<CspHashSource> global_hashes,
                 std::map<std::string, std::vector<CspHashSource>, std::less<>> page_hashes = {});

  // Called by the shell when it takes the table over; nothing to do.
  void setup() const {}
  // The file bytes, decompressed afresh on every call; nothing when the path is not stored.
  std::optional<std::vector<unsigned char>> get_asset(std::string_view path) const;
  // Every entry in stored order, with its compressed bytes.
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> list_assets() const;
  // The global hashes, then those of the page.
  std::vector<CspHashSource> csp_hashes(std::string_view page_path) const;

 private:
  std::vector<StoredAsset> assets_;
  std::vector<CspHashSource> global_hashes_;
  std::map<std::string, std::vector<CspHashSource>, std::less<>> page_hashes_;
};

// A local page as the shell serves it.
struct ServedAsset {
  std::string path;  // the stored path that answered
  std::vector<unsigned char> bytes;
  std::string content_type;
  std::vector<CspHashSource> csp_hashes;
};

// Resolves a request path under the shell's local address: "" and "/" give the index page; a
// missing path is tried with ".html", then "/index.html", then falls back to the index page.
std::optional<ServedAsset> serve_local_asset(const EmbeddedAssets& assets,
                                             std::string_view request_path);

// The content type from the path's extension and, for icons, from the bytes themselves.
std::string content_type_for(std::string_view path, std::span<const unsigned char> bytes);

namespace generated {
const std::vector<StoredAsset>& builtin_assets();
std::string_view builtin_bundle_hash();
}  // namespace generated

}  // namespace desktop::context
