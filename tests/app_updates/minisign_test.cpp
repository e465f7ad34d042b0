// Signature checks against keys and signatures that the minisign tool makes at test time.
#include "app_updates/minisign.h"

#include <sodium.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "app_updates/minisign_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace desktop::app_updates {
namespace {

namespace fs = std::filesystem;
using test::base64;
using test::read_file;

// Puts verify_minisign through signatures made by the minisign command line tool, so the reading
// of the formats and the cryptographic check are tested together. The fixture makes two key pairs
// and signs one file in two forms, and key() and sig() hand the resulting files over in base64.
// The failure cases start from these good inputs and alter one of them, so an unexpected error
// kind points at that alteration. The last test needs no tool and fixes the debug text of an
// error.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A key pair and signatures of one file, made by the minisign tool in a folder of its own.
struct Signed : ::testing::Test {
  // The process id keeps test processes that run at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("minisign-test-" + std::to_string(getpid()));
  std::string content = "installer bytes\n\x01\x02 and more";

  // A failed ASSERT here keeps the test body from running, so a machine without the tool reports
  // the failed command and not a puzzling signature error. TearDown still runs.
  void SetUp() override {
    fs::create_directories(dir);
    std::ofstream(dir / "package", std::ios::binary) << content;
    ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
    ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec"), 0);
    ASSERT_EQ(run("minisign -S -W -s key.sec -m package -x prehashed.sig -t 'release 0.106.0'"), 0);
    // -l signs the file's own bytes, where the line above signs their BLAKE2b hash. -W goes
    // without a password, which the tool would otherwise ask for. One test below searches for the
    // exact -t text.
    ASSERT_EQ(run("minisign -S -l -W -s key.sec -m package -x legacy.sig -t 'release 0.106.0'"), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Gives the shell's status, which is 0 only if both the cd and the command succeeded.
  int run(const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }
  std::string key(const char* name = "key.pub") { return base64(read_file(dir / name)); }
  std::string sig(const char* name) { return base64(read_file(dir / name)); }
};

TEST_F(Signed, GoodSignaturesOfBothFormsVerify) {
  for (const char* name : {"prehashed.sig", "legacy.sig"}) {
    auto verified = verify_minisign(bytes_of(content), key(), sig(name));
    EXPECT_TRUE(verified.ok()) << name << ": " << (verified ? "" : verified.error().message);
  }
  // "ED" and "Ed" in base64: the two files really are of the two forms.
  EXPECT_NE(read_file(dir / "prehashed.sig").find("\nRU"), std::string::npos);
  // The first twelve bits of "ED" (0x45 0x44) are 010001 010100, or 17 and 20, the letters R and
  // U. With "d" (0x64) the second group is 010110, or 22, the letter W.
  EXPECT_NE(read_file(dir / "legacy.sig").find("\nRW"), std::string::npos);
}

TEST_F(Signed, EveryAlterationFailsWithItsMessage) {
  auto file = read_file(dir / "prehashed.sig");
  // Offset of line n, counted from 0: 1 is the signature, 2 the trusted comment. The file must
  // have that many line breaks, as npos + 1 wraps to 0.
  auto lines_at = [&](std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n; ++i) pos = file.find('\n', pos) + 1;
    return pos;
  };
  // Both texts have the same length and the file's signature stays valid, so only the signature
  // over the trusted comment can catch this edit.
  std::string edited_comment = file;
  edited_comment.replace(lines_at(2), std::string("trusted comment: release 0.106.0").size(),
                         "trusted comment: release 9.999.9");
  // The signature line decoded, its algorithm bytes changed, encoded again.
  std::string unknown_algorithm = file;
  {
    auto start = lines_at(1), end = file.find('\n', start);
    std::string line = file.substr(start, end - start);
    std::vector<unsigned char> raw(line.size());
    std::size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    // The first two bytes name the algorithm. Key id and signature stay as they were.
    raw[1] = 'X';
    unknown_algorithm.replace(
        start, end - start, base64(std::string_view(reinterpret_cast<char*>(raw.data()), length)));
  }
  std::string tampered = content;
  // Flips the lowest bit of the last byte: "e" (0x65) becomes "d" (0x64).
  tampered.back() ^= 1;

  struct Case {
    std::string name;
    std::string data;
    std::string key;
    std::string signature;
    MinisignError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tampered file", tampered, key(), sig("prehashed.sig"), MinisignError::Kind::Verification,
       "The signature verification failed"},
      {"tampered file, legacy", tampered, key(), sig("legacy.sig"),
       MinisignError::Kind::Verification, "The signature verification failed"},
      {"edited trusted comment", content, key(), base64(edited_comment),
       MinisignError::Kind::Verification, "The signature verification failed"},
      {"another key", content, key("other.pub"), sig("prehashed.sig"),
       MinisignError::Kind::KeyMismatch,
       "The signature was created with a different key than the one provided"},
      {"signature not base64", content, key(), "not base64 at all!", MinisignError::Kind::Base64,
       "invalid base64 in the signature"},
      {"key not base64", content, "%%%", sig("prehashed.sig"), MinisignError::Kind::Base64,
       "invalid base64 in the public key"},
      {"signature file cut short", content, key(), base64(file.substr(0, lines_at(2))),
       MinisignError::Kind::Encoding, "Invalid encoding in minisign data"},
      {"unknown algorithm", content, key(), base64(unknown_algorithm),
       MinisignError::Kind::Algorithm, "Unexpected signature algorithm"},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign(bytes_of(c.data), c.key, c.signature);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error().kind, c.kind) << c.name;
    EXPECT_EQ(verified.error().message, c.message) << c.name;
  }
}

TEST(MinisignError, DebugNamesTheKindAndQuotesTheMessage) {
  EXPECT_EQ((MinisignError{MinisignError::Kind::Base64, "bad \"x\"\n"}).debug(),
            R"(Base64("bad \"x\"\n"))");
  EXPECT_EQ((MinisignError{MinisignError::Kind::Verification, "The signature verification failed"})
                .debug(),
            R"(Minisign("The signature verification failed"))");
}

}  // namespace
}  // namespace desktop::app_updates
