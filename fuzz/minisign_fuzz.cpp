// The update's public key and signature files, as the installer checks a download with them.
// Input: a first byte that picks what the rest is (0: the signature file, 1: the public-key
// file, else two base64 texts, key and signature, split at the first line feed), with a real
// key pair's other half and the signed bytes fixed. That pair itself verifies, and a signature
// file verifies only with the trusted comment that was signed.
#include <algorithm>  // the core's sources have it from the precompiled header

#include "app_updates/minisign.cpp"  // instrumented here, with the file readers

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace {

constexpr std::string_view kData = "kestrum update payload\n";
constexpr std::string_view kPublicKey =
    "untrusted comment: minisign public key D4A5358D9733331F\n"
    "RWQfMzOXjTWl1NLjOyv0hZjbspujA4e/dWLk/7IQrbU7/9+zJ8Bbx+BP\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUQfMzOXjTWl1C0HLyeaWCfKlC4X7kFTxzJJD8M2kQdNFxQGO8CoIhO/nr3I/"
    "Jk+NxCaMUHGHEWej4xqyh6k9O5RSmbAjqVp9Q0=\n"
    "trusted comment: timestamp:1700000000\tfile:data.bin\n"
    "tabLvDgqa+0AM4ETBSH+M/iwiuTuok2csuEBhFybtGUIa8Fp4trIYgnA9nx+rflL4wMfTh1+Td4KnwAT1/NmAA==\n";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

bool verifies(std::string_view pubkey_base64, std::string_view signature_base64) {
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(kData.data()),
                                     kData.size());
  return desktop::app_updates::verify_minisign(data, pubkey_base64, signature_base64).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const bool pair_verifies = verifies(base64(kPublicKey), base64(kSignature));
  FUZZ_CHECK(pair_verifies);
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
  switch (bytes[0]) {
    case 0:
      // The global signature covers the trusted comment: none other verifies.
      if (verifies(base64(kPublicKey), base64(rest)))
        FUZZ_CHECK(rest.find("trusted comment: timestamp:1700000000\tfile:data.bin") !=
                   std::string_view::npos);
      break;
    case 1:
      (void)verifies(base64(rest), base64(kSignature));
      break;
    default: {
      auto split = rest.find('\n');
      if (split == std::string_view::npos) break;
      (void)verifies(rest.substr(0, split), rest.substr(split + 1));
    }
  }
  return 0;
}
