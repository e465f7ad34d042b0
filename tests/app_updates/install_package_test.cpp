// The portable install step: package kinds, the installer inside an archive (and archives that
// try to write outside their folder), the installer's arguments and the start-failure table.
#include "app_updates/install_package.h"

#include <cstdlib>

#include <unistd.h>
#include <zip.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_updates/updater.h"
#include "platform/fake/fake_installer_launcher.h"

namespace desktop::app_updates {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Takes ints so that one braced list can mix hex values and character literals. Each value is
// narrowed to a byte, so 0x90 stays 0x90 even where plain char is signed.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A zip archive in memory with these entries, in this order (a name ending in "/" is a folder).
Bytes zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The process id keeps test processes that run side by side off each other's archive. Calls
  // within one process reuse the path, which works because each call removes its file before it
  // returns.
  auto path = fs::temp_directory_path() / ("pkg-" + std::to_string(getpid()) + ".zip");
  int error = 0;
  // ZIP_TRUNCATE drops whatever an aborted run left under this name, so the archive lists only the
  // entries given here.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // libzip reads the buffer only in zip_close, and the final 0 leaves its ownership with the
    // caller. The strings in entries must therefore stay alive and unchanged until the archive is
    // closed.
    auto* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // A repeated file name makes this return a negative index, because ZIP_FL_OVERWRITE is not
    // passed.
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW), 0) << name;
  }
  // The archive reaches the disk here, so it can't be read back any earlier.
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  Bytes out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  return out;
}

// The extract folder sits one level below root, so an entry that climbs out by one step lands in
// root, where a test can look for it and TearDown still removes it. GoogleTest builds a new
// fixture for each test, so each one starts with an empty folder.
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
  // Accepted leads stand next to ones cut short: a lone 'M' is not enough for Executable, and four
  // of the eight Msi bytes are not enough for Msi. A head that starts 50 4B 30 30 counts as Zip
  // only when 50 4B 03 04 follows it.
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
      // ASSERT ends the test here, so the next line never dereferences a failed result. The index
      // is printed because the rows have no names.
      ASSERT_TRUE(kind.ok()) << i;
      EXPECT_EQ(*kind, *cases[i].kind) << i;
    } else {
      ASSERT_FALSE(kind.ok()) << i;
      EXPECT_EQ(kind.error(), "invalid updater binary format");
    }
  }
}

// The MSI wins because it is listed before Kestrum.exe, although it lies in a subfolder and its
// extension is in capitals. Its path inside the archive is kept below the folder.
TEST_F(Folder, TheFirstInstallerInListingOrderIsTaken) {
  auto zip = zip_of({{"docs/", ""},
                     {"docs/readme.txt", "read me"},
                     {"setup/Kestrum.MSI", "msi"},
                     {"Kestrum.exe", "MZ exe"}});
  auto installer = extract_installer(zip, folder);
  ASSERT_TRUE(installer.ok()) << installer.error();
  EXPECT_EQ(*installer, folder / "setup" / "Kestrum.MSI");
  std::ifstream in(*installer);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "msi");
  // Only the installer is unpacked.
  std::vector<fs::path> unpacked;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) unpacked.push_back(entry.path());
  EXPECT_EQ(unpacked, std::vector<fs::path>{folder / "setup" / "Kestrum.MSI"});

  // The name "tool.exe.txt" contains .exe but does not end in it, so it is no installer. The MSI
  // from the first extraction still lies in the folder, so the error also shows that the archive
  // is searched and not the folder.
  auto without = extract_installer(zip_of({{"readme.txt", "x"}, {"tool.exe.txt", "y"}}), folder);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), "binary for the current target not found in the archive");
}

TEST_F(Folder, EntriesThatEscapeTheFolderRefuseTheArchiveBeforeAnythingIsWritten) {
  for (std::string bad :
       {"../evil.exe", "setup/../../evil.exe", "/tmp/evil.exe", "..\\evil.exe", "C:evil.exe"}) {
    // The bad entry comes second, behind a usable installer. Extraction that stopped at the first
    // match would accept this archive, so every name has to be checked before the first write.
    auto zip = zip_of({{"first.exe", "MZ"}, {bad, "MZ evil"}});
    auto refused = extract_installer(zip, folder);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "archive entry escapes the extract folder: " + bad);
    EXPECT_TRUE(fs::is_empty(folder)) << bad;
    // Both "../evil.exe" and "setup/../../evil.exe" would resolve to this path. The backslash and
    // drive forms are refused by their text, even though a POSIX system treats them as ordinary
    // file names.
    EXPECT_FALSE(fs::exists(root / "evil.exe")) << bad;
  }
  // A name that only looks like one stays inside.
  auto fine = extract_installer(zip_of({{"a..b/..x.exe", "MZ"}}), folder);
  // Neither "a..b" nor "..x.exe" is a component equal to "..", so two dots within a name must not
  // count as climbing.
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(*fine, folder / "a..b" / "..x.exe");
}

// "./" and "." name the folder itself: an archive made from inside its folder is fine.
TEST_F(Folder, TheFolderItselfIsAnEntryLikeAnyFolder) {
  // Here "./" and "././" are stored as folders, while "." and ".\" do not end in a slash, so
  // zip_of stores them as empty files. Both forms have to be tolerated.
  for (std::string self : {"./", ".", ".\\", "././"}) {
    auto installer = extract_installer(zip_of({{self, ""}, {"./Kestrum.exe", "MZ"}}), folder);
    ASSERT_TRUE(installer.ok()) << self << ": " << installer.error();
    // Paths compare element by element, so a result that still had the "." of "./Kestrum.exe" in
    // it would not be equal.
    EXPECT_EQ(*installer, folder / "Kestrum.exe") << self;
  }
  // An empty name is not another way to write the folder: it refuses the archive even though a
  // good installer follows.
  auto empty = extract_installer(zip_of({{"", "x"}, {"Kestrum.exe", "MZ"}}), folder);
  EXPECT_FALSE(empty.ok());
}

// An installer larger than the bound is refused and nothing of it stays, however little the
// archive itself weighs; other entries, however large, are never unpacked.
TEST_F(Folder, TheInstallerIsBoundedAndTheRestIsNeverUnpacked) {
  const std::string big(200'000, '\0');  // compresses to a few hundred bytes
  auto zip = zip_of({{"Kestrum.exe", "MZ" + big}});
  // Checks the premise of the test: the archive is far below the 100000 byte limit, so the refusal
  // must come from the unpacked size.
  EXPECT_LT(zip.size(), 10'000u);
  auto refused = extract_installer(zip, folder, 100'000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the installer Kestrum.exe is larger than 100000 bytes");
  EXPECT_TRUE(fs::is_empty(folder));

  // The content is 2 + 200000 = 200002 bytes and the limit is the same, so the bound is inclusive.
  auto fits = extract_installer(zip, folder, big.size() + 2);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fs::file_size(*fits), big.size() + 2);

  fs::remove_all(folder);
  fs::create_directories(folder);
  // With a limit of 10, the 200000 byte payload would fail if it were measured, while the
  // installer's 2 bytes fit.
  auto other = extract_installer(zip_of({{"payload.bin", big}, {"Kestrum.exe", "MZ"}}), folder, 10);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_FALSE(fs::exists(folder / "payload.bin"));
}

// The temporary folder of an installation stays only behind an installer that started: a
// refused package or a launch that failed leaves nothing in the temporary directory.
TEST_F(Folder, OnlyAStartedInstallerKeepsItsTemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because the later setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  // On POSIX the standard temporary directory comes from TMPDIR, so whatever an installation
  // leaves behind shows up in this folder. The zip_of calls below also write here, but they remove
  // their archives before the loop starts.
  setenv("TMPDIR", folder.c_str(), 1);
  auto launcher = std::make_shared<platform::fake::FakeInstallerLauncher>();
  InstallHooks hooks;
  hooks.product_name = "Kestrum";
  hooks.launcher = launcher;
  // Does nothing, so the test process survives the case in which the installer starts.
  hooks.end_process = [](int) {};
  Update update;
  update.version = "0.106.0";
  struct Case {
    std::string name;
    Bytes package;
    std::optional<std::string> launch_error;
    bool kept;
  };
  // The started case has to stay last: its folder remains, and each case before it expects an
  // empty directory.
  const std::vector<Case> cases = {
      {"escaping entry", zip_of({{"Kestrum.exe", "MZ"}, {"../x.exe", "MZ"}}), std::nullopt, false},
      {"no installer", zip_of({{"readme.txt", "x"}}), std::nullopt, false},
      {"launch failed", zip_of({{"Kestrum.exe", "MZ"}}), "Exec format error", false},
      {"executable, launch failed", bytes({'M', 'Z', 0}), "Exec format error", false},
      {"started", zip_of({{"Kestrum.exe", "MZ"}}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    launcher->error = c.launch_error;
    auto installed = install_package(c.package, update, hooks);
    EXPECT_EQ(installed.ok(), c.kept) << c.name;
    EXPECT_EQ(fs::is_empty(folder), !c.kept) << c.name;
  }
  // The loop uses EXPECT, so a failed check still reaches this point. If TMPDIR kept naming the
  // folder that TearDown deletes, later tests in this process could not get a temporary directory.
  if (restore)
    setenv("TMPDIR", restore->c_str(), 1);
  else
    unsetenv("TMPDIR");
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
  // The program's arguments are first joined to -v "a b". That whole text then becomes one quoted
  // property value, in which each inner quote is doubled.
  EXPECT_EQ(msi.line(),
            R"(/i "C:\Temp\K installer.msi" /passive /promptrestart AUTOLAUNCHAPP=True )"
            R"(LAUNCHAPPARGS="-v ""a b""")");
  // Without a Windows directory the bare program name is used instead of a full path.
  EXPECT_EQ(installer_command(PackageKind::Msi, "k.msi", {}, nullptr).program, "msiexec.exe");

  // Backslashes directly before a quote are doubled and one more escapes the quote, so two become
  // 2 * 2 + 1 = 5.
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
  // 27 and 31 share a text, as do 28 and 30. Codes 1 and 4 have no text of their own and fall back
  // to the message with the number. ShellExecuteW reports success with values above 32, so 32 is
  // the highest failure.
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
