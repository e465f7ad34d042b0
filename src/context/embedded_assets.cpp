/*
 * Turns a request path into a decompressed page with its content type and hash sources.
 * serve_local_asset tries candidate paths in order, get_asset finds the stored stream and
 * brotli_decode expands it. Nothing is cached, so each lookup that finds a stream pays for its own
 * decoding. Table entries are views, so the memory behind their paths and streams must outlive the
 * table.
 */
#include "context/embedded_assets.h"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "runtime/log.h"

namespace desktop::context {

namespace {

constexpr std::string_view kLogTarget = "desktop_lib::context::embedded_assets";

std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The output starts at four times the input, but at least 256 bytes, and doubles when full: a
  // 100-byte stream begins with 400, then gets 800. The floor also keeps the size above zero, from
  // which doubling could never grow it.
  std::vector<unsigned char> out(std::max<std::size_t>(stream.size() * 4, 256));
  const uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  size_t written = 0;
  while (true) {
    // Recomputed on each pass because resize may move the buffer; written carries the progress
    // across.
    uint8_t* next_out = out.data() + written;
    size_t avail_out = out.size() - written;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) {
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // corrupt, truncated, or trailing bytes
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace

std::string csp_hash_text(std::span<const unsigned char> content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, content.data(), content.size());
  // The length macro counts the closing zero byte: 32 digest bytes give 44 characters and a
  // 45-byte buffer, so the finished text has 53 characters.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

EmbeddedAssets EmbeddedAssets::builtin() {
  return EmbeddedAssets(
      generated::builtin_assets(),
      {CspHashSource{CspHashSource::Kind::Script, std::string(generated::builtin_bundle_hash())}});
}

EmbeddedAssets::EmbeddedAssets(std::vector<StoredAsset> assets,
                               std::vector<CspHashSource> global_hashes,
                               std::map<std::string, std::vector<CspHashSource>, std::less<>> pages)
    : assets_(std::move(assets)),
      global_hashes_(std::move(global_hashes)),
      page_hashes_(std::move(pages)) {}

std::optional<std::vector<unsigned char>> EmbeddedAssets::get_asset(std::string_view path) const {
  auto it = std::find_if(assets_.begin(), assets_.end(),
                         [&](const StoredAsset& a) { return a.path == path; });
  if (it == assets_.end()) return std::nullopt;
  auto bytes = brotli_decode(it->stored);
  // A missing path and a broken stream both return nothing; only the broken one is logged.
  if (!bytes) log::error(kLogTarget, "embedded asset {} does not decompress", path);
  return bytes;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>>
EmbeddedAssets::list_assets() const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  for (const auto& a : assets_) out.emplace_back(a.path, a.stored);
  return out;
}

std::vector<CspHashSource> EmbeddedAssets::csp_hashes(std::string_view page_path) const {
  std::vector<CspHashSource> out = global_hashes_;
  if (auto it = page_hashes_.find(page_path); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string content_type_for(std::string_view path, std::span<const unsigned char> bytes) {
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  bool png =
      bytes.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), bytes.begin());
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  // The byte test stands before ".ico", so an icon file that holds PNG data is served as
  // image/png, while an ".html" name stays text/html whatever it holds.
  if (ends_with(path, ".png") || png) return "image/png";
  if (ends_with(path, ".ico")) return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_local_asset(const EmbeddedAssets& assets,
                                             std::string_view request_path) {
  std::string path = request_path.empty() ? "index.html" : std::string(request_path);
  if (!request_path.empty() && path.front() == '/') path.erase(0, 1);
  // The request "about" tries "/about", "/about.html", "/about/index.html" and then "/index.html".
  // A candidate that does not decompress is passed over like a missing one, so nothing is returned
  // only when the index page fails too.
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (auto bytes = assets.get_asset(candidate)) {
      // The hashes follow the candidate, not the request, so a fallback carries those of the index
      // page. The type is set afterwards because it reads the bytes moved in here.
      ServedAsset served{candidate, std::move(*bytes), {}, assets.csp_hashes(candidate)};
      served.content_type = content_type_for(candidate, served.bytes);
      return served;
    }
  }
  return std::nullopt;
}

}  // namespace desktop::context
