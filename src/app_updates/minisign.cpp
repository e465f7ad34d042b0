/*
 * Checks a block of data against a minisign public key and signature. Each of the two arrives
 * wrapped in base64: the outer layer gives a small text file, whose second line is base64 again
 * and holds algorithm, key id and key or signature bytes. verify_minisign reads the key, then the
 * signature, compares their ids, and then verifies two Ed25519 signatures, the global one and the
 * one over the data. The first step that fails decides the error, and success needs all of them.
 */
#include "app_updates/minisign.h"

#include <array>
#include <optional>
#include <vector>
#include <sodium.h>

#include "runtime/debug_text.h"

namespace desktop::app_updates {
namespace {

using Failure = Err<MinisignError>;

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Failure fail(MinisignError::Kind kind, std::string message) {
  return Failure{MinisignError{kind, std::move(message)}};
}

Failure bad_encoding() {
  return fail(MinisignError::Kind::Encoding, "Invalid encoding in minisign data");
}

// Initialises libsodium on the first call and keeps the answer, so a failure holds for the rest of
// the process. A negative result is the failure; 1 only means that it was initialised before.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The buffer is an upper bound, cut to the real length afterwards: 10 characters reserve 10 / 4 *
// 3 + 3 = 9 bytes. No characters are set to be ignored and no end pointer is asked for, so a blank
// or line break inside or after the text makes the decoding fail.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a decoded file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive them. A final line end adds
  // no empty line: "a\n" gives one line, "a\n\n" two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, kKeyIdBytes> key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

Result<std::string, MinisignError> outer_file(std::string_view base64, std::string_view what) {
  auto bytes = from_base64(base64);
  if (!bytes)
    return fail(MinisignError::Kind::Base64, "invalid base64 in the " + std::string(what));
  return std::string(bytes->begin(), bytes->end());
}

Result<PublicKey, MinisignError> read_public_key(std::string_view base64) {
  auto file = outer_file(base64, "public key");
  if (!file) return Err(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2) return bad_encoding();
  auto raw = from_base64(lines[1]);
  // Two algorithm letters, 8 id bytes and 32 key bytes make 42. The exact length is tested before
  // the indexing and copying below, which rely on it. The first line, a free comment, is not
  // looked at.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes) return bad_encoding();
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(MinisignError::Kind::Algorithm, "Unexpected signature algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
  return key;
}

Result<Signature, MinisignError> read_signature(std::string_view base64) {
  auto file = outer_file(base64, "signature");
  if (!file) return Err(file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return bad_encoding();
  auto raw = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 2 + 8 + 64 = 74 bytes for the signature line, while the global signature is a bare 64 without
  // letters or id.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global ||
      global->size() != kSignatureBytes)
    return bad_encoding();
  Signature sig;
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail(MinisignError::Kind::Algorithm, "Unexpected signature algorithm");
  // "ED" means that the signature covers a hash of the data, "Ed" the data itself; verify_minisign
  // picks its path by this flag.
  sig.prehashed = (*raw)[1] == 'D';
  std::copy_n(raw->begin() + 2, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, kSignatureBytes, sig.signature.begin());
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

bool verify(const std::uint8_t* signature, const std::uint8_t* message, std::size_t length,
            const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

std::string MinisignError::debug() const {
  // Only Base64 keeps its own name; the other four kinds are all shown as Minisign.
  std::string_view name = kind == Kind::Base64 ? "Base64" : "Minisign";
  return std::string(name) + "(" + runtime::debug_quoted(message) + ")";
}

Result<void, MinisignError> verify_minisign(std::span<const std::uint8_t> data,
                                            std::string_view pubkey_base64,
                                            std::string_view signature_base64) {
  if (!sodium_ready())
    return fail(MinisignError::Kind::Verification, "The signature verification failed");
  auto key = read_public_key(pubkey_base64);
  if (!key) return Err(key.error());
  auto sig = read_signature(signature_base64);
  if (!sig) return Err(sig.error());
  // The ids are only labels in the two files. Comparing them gives a clearer error for a wrong
  // key, but proves nothing about the data; that rests on the checks below.
  if (sig->key_id != key->id)
    return fail(MinisignError::Kind::KeyMismatch,
                "The signature was created with a different key than the one provided");

  // The trusted comment is signed together with the signature: check that first.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(),
                        sig->trusted_comment.end());
  if (!verify(sig->global_signature.data(), global_message.data(), global_message.size(), *key))
    return fail(MinisignError::Kind::Verification, "The signature verification failed");

  bool good = false;
  if (sig->prehashed) {
    // The digest has to be the full 64 bytes and made without a key, as that is what the signer
    // signed; a shorter BLAKE2b output is a different hash, not a prefix of this one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    good = verify(sig->signature.data(), digest.data(), digest.size(), *key);
  } else {
    good = verify(sig->signature.data(), data.data(), data.size(), *key);
  }
  if (!good) return fail(MinisignError::Kind::Verification, "The signature verification failed");
  return {};
}

}  // namespace desktop::app_updates
