/*
 * Checks the compressed asset table at two levels: get_asset looks up one exact path and
 * decompresses it, while serve_local_asset maps a page request to an asset, with fallbacks and a
 * content type. The built-in table is compared with the files in the source tree. Small tables
 * compressed on the spot cover fallback and damaged data, which the built-in one cannot show.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <iterator>

#include "context/embedded_assets.h"
#include "fakes/test_paths.h"

namespace desktop::context {
namespace {

using Bytes = std::vector<unsigned char>;

// Opened in binary mode so the bytes compare exactly. The path brings its own leading slash, so
// none is added after "/assets".
Bytes source_file(std::string_view path) {
  std::ifstream in(fakes::source_dir() + "/assets" + std::string(path), std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(std::string_view text) {
  // size goes in as the room available and comes back as the bytes written, which is why the
  // buffer is cut down afterwards.
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The table is built on the first call and then lives until the process ends, so the returned
// reference stays valid in every test.
const EmbeddedAssets& builtin() {
  static const EmbeddedAssets a = EmbeddedAssets::builtin();
  return a;
}

TEST(EmbeddedAssets, ListsTheFiveFilesInStoredOrderWithTheirCompressedBytes) {
  auto list = builtin().list_assets();
  std::vector<std::string_view> paths;
  for (const auto& [path, stored] : list) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"/kestrum-logo-fullcolor-white-text.svg",
                                                  "/favicon.ico", "/assets/index-nsX4yNYr.js",
                                                  "/index.html", "/kestrum-logo.svg"}));
  for (const auto& [path, stored] : list) {
    SCOPED_TRACE(path);
    Bytes file = source_file(path);
    EXPECT_EQ(builtin().get_asset(path), file);  // decompresses to the file
    // Text shrinks; image data barely changes and never grows by more than the framing.
    EXPECT_LE(stored.size(), file.size() + 16);
    if (path.ends_with(".svg") || path.ends_with(".html") || path.ends_with(".js")) {
      EXPECT_LT(stored.size(), file.size());
    }
  }
}

TEST(EmbeddedAssets, ServesThePagesWithTheirContentTypes) {
  struct Case {
    std::string_view request, path, type;
  };
  // Empty and slash-only requests mean the index page, and leading slashes may be missing or
  // doubled. An unknown path also gets the index page with its own type, so a missing .png answers
  // text/html and leaves the path to the web application.
  for (const auto& c : std::vector<Case>{
           {"", "/index.html", "text/html"},
           {"/", "/index.html", "text/html"},
           {"index.html", "/index.html", "text/html"},
           {"/favicon.ico", "/favicon.ico", "image/png"},
           {"/assets/index-nsX4yNYr.js", "/assets/index-nsX4yNYr.js", "text/javascript"},
           {"/kestrum-logo.svg", "/kestrum-logo.svg", "image/svg+xml"},
           {"/kestrum-logo-fullcolor-white-text.svg", "/kestrum-logo-fullcolor-white-text.svg",
            "image/svg+xml"},
           {"meetings/42", "/index.html", "text/html"},
           {"/no/such/file.png", "/index.html", "text/html"},
           {"//index.html", "/index.html", "text/html"},
       }) {
    SCOPED_TRACE(c.request);
    auto served = serve_local_asset(builtin(), c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, c.path);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->bytes, source_file(c.path));
  }
  auto favicon = builtin().get_asset("/favicon.ico");
  ASSERT_TRUE(favicon);
  // The eight bytes are the PNG signature: favicon.ico holds PNG data, which is why its type above
  // is image/png.
  EXPECT_EQ(text(Bytes(favicon->begin(), favicon->begin() + 8)), "\x89PNG\r\n\x1a\n");
}

TEST(EmbeddedAssets, BundleHashIsTheOneGlobalScriptHash) {
  auto bundle = builtin().get_asset("/assets/index-nsX4yNYr.js");
  ASSERT_TRUE(bundle);
  // The answer does not depend on the page: a path that is not in the table and an empty one get
  // the same single hash.
  for (std::string_view page : {"/index.html", "/favicon.ico", "/meetings/42", ""}) {
    SCOPED_TRACE(page);
    auto hashes = builtin().csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashSource::Kind::Script);
    EXPECT_EQ(hashes[0].text, csp_hash_text(*bundle));
    // A quote and "sha256-" make 8 characters, the 32-byte digest gives 44 in base64 and the
    // closing quote adds 1, so 53. Padding 32 bytes takes one "=", hence the ending.
    EXPECT_EQ(hashes[0].text.size(), 53u);
    EXPECT_TRUE(hashes[0].text.starts_with("'sha256-") && hashes[0].text.ends_with("='"));
  }
  // The known digest of the empty input, as a check of the hash text's form.
  EXPECT_EQ(csp_hash_text({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(EmbeddedAssets, MissingPathsFallBackThroughHtmlAndIndexPages) {
  Bytes index = compress("index"), flat = compress("flat"), nested = compress("nested");
  // Apart from the index page each table holds a single candidate, so each fallback is seen alone:
  // "/meetings/42" finds "/meetings/42.html" in one and "/meetings/42/index.html" in the other.
  EmbeddedAssets only_flat({{"/index.html", index}, {"/meetings/42.html", flat}}, {});
  EmbeddedAssets only_nested({{"/index.html", index}, {"/meetings/42/index.html", nested}}, {});
  EXPECT_EQ(text(serve_local_asset(only_flat, "meetings/42")->bytes), "flat");
  EXPECT_EQ(text(serve_local_asset(only_nested, "/meetings/42")->bytes), "nested");
  // Neither candidate exists for 43, so the request ends at the root index page.
  EXPECT_EQ(text(serve_local_asset(only_nested, "/meetings/43")->bytes), "index");
  EXPECT_EQ(serve_local_asset(only_flat, "meetings/42")->content_type, "text/html");

  // A table without an index page has nothing to fall back on.
  EmbeddedAssets empty({}, {});
  EXPECT_FALSE(serve_local_asset(empty, "/"));
  // The direct lookup has no fallback and does not add a leading slash; both belong to
  // serve_local_asset.
  EXPECT_FALSE(builtin().get_asset("/missing"));
  EXPECT_FALSE(builtin().get_asset("index.html"));  // exact path only
}

TEST(EmbeddedAssets, CorruptOrTruncatedStreamsYieldNothing) {
  Bytes good = compress(std::string(5000, 'x') + "tail");
  Bytes truncated(good.begin(), good.end() - 2);
  // A complete stream followed by one extra byte is refused as well, so the stored bytes must be
  // exactly one stream.
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes garbage = {1, 2, 3, 4, 5};
  EmbeddedAssets a(
      {{"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}},
      {});
  // 5000 repeated characters plus the four of "tail"; this shows that the refusals below come from
  // the damage and not from the table.
  EXPECT_EQ(a.get_asset("/good")->size(), 5004u);
  EXPECT_FALSE(a.get_asset("/truncated"));
  EXPECT_FALSE(a.get_asset("/trailing"));
  EXPECT_FALSE(a.get_asset("/garbage"));
}

}  // namespace
}  // namespace desktop::context
