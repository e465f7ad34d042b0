// The portable install step: package kinds, the installer inside an archive (and archives that
// try to write outside their folder), the installer's arguments and the start-failure table.
#include "app_updates/install_package.h"

#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace desktop::app_updates {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A zip archive in memory with these entries, in this order (a name ending in "/" is a folder).
Bytes zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto path = fs::temp_directory_path() / ("pkg-" + std::to_string(getpid()) + ".zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    auto* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW), 0) << name;
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  Bytes out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  return out;
}

struct Folder : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("extract-" + std::to_string(getpid()));
  fs::path folder = root / "inside";
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(root); }
};

TEST(PackageKind, TheLeadingBytesDecide) {
  struct Case {
    Bytes head;
    std::optional<PackageKind> kind;
  };
  const std::vector<Case> cases = {
      {bytes({0x50, 0x4B, 0x03, 0x04, 0}), PackageKind::Zip},
      {bytes({0x50, 0x4B, 0x05, 0x06}), PackageKind::Zip},
      {bytes({0x50, 0x4B, 0x07, 0x08}), PackageKind::Zip},
      {bytes({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}), PackageKind::Zip},
      {bytes({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B}), std::nullopt},  // spanned, cut short
      {bytes({0x50, 0x4B, 0x01, 0x02}), std::nullopt},
      {bytes({'M', 'Z', 0x90, 0}), PackageKind::Executable},
      {bytes({'M'}), std::nullopt},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}), PackageKind::Msi},
      {bytes({0xD0, 0xCF, 0x11, 0xE0}), std::nullopt},
      {bytes({0x7F, 'E', 'L', 'F'}), std::nullopt},
      {Bytes{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto kind = package_kind(cases[i].head);
    if (cases[i].kind) {
      ASSERT_TRUE(kind.ok()) << i;
      EXPECT_EQ(*kind, *cases[i].kind) << i;
    } else {
      ASSERT_FALSE(kind.ok()) << i;
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

TEST_F(Folder, TheFirstInstallerInListingOrderIsTaken) {
  auto zip = zip_of({{"docs/", ""},
                     {"docs/readme.txt", "read me"},
                     {"setup/Kestrum.MSI", "msi"},
                     {"Kestrum.exe", "MZ exe"}});
  auto installer = extract_installer(zip, folder);
  ASSERT_TRUE(installer.ok()) << installer.error();
  EXPECT_EQ(*installer, folder / "setup" / "Kestrum.MSI");
  std::ifstream in(folder / "Kestrum.exe");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ exe");

  auto without = extract_installer(zip_of({{"readme.txt", "x"}, {"tool.exe.txt", "y"}}), folder);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "binary for the current target not found in the archive");
}

TEST_F(Folder, EntriesThatEscapeTheFolderRefuseTheArchiveBeforeAnythingIsWritten) {
  for (std::string bad :
       {"../evil.exe", "setup/../../evil.exe", "/tmp/evil.exe", "..\\evil.exe", "C:evil.exe"}) {
    auto zip = zip_of({{"first.exe", "MZ"}, {bad, "MZ evil"}});
    auto refused = extract_installer(zip, folder);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "archive entry escapes the extract folder: " + bad);
    EXPECT_TRUE(fs::is_empty(folder)) << bad;
    EXPECT_FALSE(fs::exists(root / "evil.exe")) << bad;
  }
  // A name that only looks like one stays inside.
  auto fine = extract_installer(zip_of({{"a..b/..x.exe", "MZ"}}), folder);
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(*fine, folder / "a..b" / "..x.exe");
}

TEST(InstallerCommand, PassiveArgumentsWithTheProgramsOwnEscaped) {
  std::vector<std::string> args = {"kestrum://open", "two words", R"(say "hi")", R"(C:\dir\)", ""};
  auto nsis =
      installer_command(PackageKind::Executable, "/tmp/x/K_0.106.0_installer.exe", args, nullptr);
  EXPECT_EQ(nsis.program, "/tmp/x/K_0.106.0_installer.exe");
  EXPECT_EQ(nsis.line(),
            R"(/P /UPDATE /R /ARGS kestrum://open "two words" "say \"hi\"" C:\dir\ "")");

  auto msi = installer_command(PackageKind::Msi, "C:\\Temp\\K installer.msi", {"-v", "a b"},
                               "C:\\Windows");
  EXPECT_EQ(msi.program, fs::path("C:\\Windows") / "System32" / "msiexec.exe");
  EXPECT_EQ(msi.line(),
            R"(/i "C:\Temp\K installer.msi" /passive /promptrestart AUTOLAUNCHAPP=True )"
            R"(LAUNCHAPPARGS="-v ""a b""")");
  EXPECT_EQ(installer_command(PackageKind::Msi, "k.msi", {}, nullptr).program, "msiexec.exe");

  EXPECT_EQ(escape_argument(R"(a\\"b)"), R"("a\\\\\"b")");
  EXPECT_EQ(escape_argument("tab\there"), "\"tab\there\"");
  EXPECT_EQ(installer_file_name("Kestrum Agorix", "0.106.0", PackageKind::Msi),
            "Kestrum Agorix_0.106.0_installer.msi");
}

TEST(ShellExecuteError, EveryFailureValueHasItsText) {
  struct Case {
    std::intptr_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "the system is out of memory or resources"},
      {2, "The system cannot find the file specified. (os error 2)"},
      {3, "The system cannot find the path specified. (os error 3)"},
      {5, "Access is denied. (os error 5)"},
      {8, "Not enough memory resources are available to process this command. (os error 8)"},
      {11, "An attempt was made to load a program with an incorrect format. (os error 11)"},
      {26, "a sharing violation occurred"},
      {27, "no application is associated with the installer"},
      {31, "no application is associated with the installer"},
      {28, "the DDE transaction failed"},
      {30, "the DDE transaction failed"},
      {32, "the specified DLL was not found"},
      {1, "ShellExecuteW failed with code 1"},
      {4, "ShellExecuteW failed with code 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_execute_error(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace desktop::app_updates
