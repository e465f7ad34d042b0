// Verification of minisign signatures: the key and the signature arrive as base64 texts of a
// minisign public-key file and signature file. Both the prehashed ("ED", BLAKE2b-512) and the
// legacy ("Ed") forms are accepted; the global signature over the trusted comment is checked
// before anything else of the signature file is believed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::app_updates {

struct MinisignError {
  enum class Kind : std::uint8_t {
    Base64,        // the outer text is not base64
    Encoding,      // the decoded file is not in minisign's form
    Algorithm,     // neither "Ed" nor "ED"
    KeyMismatch,   // signed with another key
    Verification,  // the bytes or the trusted comment do not match the signature
  };
  Kind kind = Kind::Verification;
  std::string message;

  // Base64("…"), Minisign("…")
  std::string debug() const;
};

Result<void, MinisignError> verify_minisign(std::span<const std::uint8_t> data,
                                            std::string_view pubkey_base64,
                                            std::string_view signature_base64);

}  // namespace desktop::app_updates
