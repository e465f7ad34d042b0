// The portable half of installing a verified package: what kind of package the bytes are, the
// installer inside a zip archive, the installer's file name and argument line, and the table of
// the Windows shell's start failures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace desktop::app_updates {

enum class PackageKind : std::uint8_t { Zip, Executable, Msi };

// Zip by its local, empty or spanned header; "MZ" an executable; the compound-file header an
// MSI package. Anything else is "invalid updater binary format".
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes);

// The largest installer an archive may unpack to: as large as a download may be.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{1} << 30;

// Unpacks the first exe or msi file in listing order, and nothing else, into `folder` and
// returns its path. An entry with an absolute path or a ".." component refuses the whole
// archive before anything is written ("./" is the folder itself); without an installer:
// "binary for the current target not found in the archive"; an installer of more than
// `max_bytes` is refused and nothing of it is left.
Result<std::filesystem::path> extract_installer(std::span<const std::uint8_t> zip,
                                                const std::filesystem::path& folder,
                                                std::uint64_t max_bytes = kMaxInstallerBytes);

// Writes a package as one new file, close-on-exec while it is open.
Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// "{product}_{version}_installer.exe" (or .msi).
std::string installer_file_name(std::string_view product, std::string_view version,
                                PackageKind kind);

// One argument as the Windows command-line parser reads it back: quoted when it holds a blank,
// a tab or a quote (or is empty), backslashes before a quote doubled.
std::string escape_argument(std::string_view argument);

struct InstallerCommand {
  std::filesystem::path program;       // the installer, or msiexec.exe for an MSI package
  std::vector<std::string> arguments;  // each as it goes on the line
  std::string line() const;            // joined with single blanks
};

// The passive install that restarts the program with `program_args` (its own arguments after
// the executable): "/P /UPDATE /R /ARGS …" for an executable installer, msiexec.exe's
// "/i … /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"…\"" for an MSI package.
InstallerCommand installer_command(PackageKind kind, const std::filesystem::path& installer,
                                   const std::vector<std::string>& program_args,
                                   const char* system_root);

// The I/O error text for a ShellExecuteW return value of 32 or less.
std::string shell_execute_error(std::intptr_t code);

}  // namespace desktop::app_updates
