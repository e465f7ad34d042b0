/*
 * Turns the bytes of a verified package into a started installer. install_package sorts the bytes
 * by their header, puts the installer into a fresh temporary folder (unpacked from a zip, or
 * written out as it came), builds the command line for its kind and hands that to the launcher
 * hook. Only after a successful launch is the folder kept and the process asked to end; a failure
 * on the way returns an error and the folder is removed. The argument helpers follow the Windows
 * quoting rules, since the installer gets its arguments as one line.
 */
#include "app_updates/install_package.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include "app_updates/updater.h"
#include "runtime/ascii.h"

namespace desktop::app_updates {

// install_package passes the download limit where the header promises the installer limit, so the
// build stops if one of the two constants is changed alone.
static_assert(kMaxInstallerBytes == kMaxPackageBytes, "an archive unpacks no more than a download");

namespace {

namespace fs = std::filesystem;

// The size is tested first, so input shorter than the head is no match and is not read past its
// end.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

struct ZipCloser {
  // The archive is only read, so it is discarded rather than closed with changes written back.
  // This also releases the source the archive took over.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Entry names as the archive spells them, "/" or "\" separated. An empty result names the
// folder itself ("./").
Result<fs::path> safe_relative(std::string_view name) {
  auto refused = [&] {
    return Err(fmt::format("archive entry escapes the extract folder: {}", name));
  };
  // Rooted names must be refused before the split: the loop skips empty parts and would turn
  // "/bin/x" into the harmless-looking "bin/x".
  if (name.empty() || name.front() == '/' || name.front() == '\\') return refused();
  if (name.size() > 1 && name[1] == ':') return refused();  // a drive letter
  // Split by hand at both separators, because a POSIX path takes "\" for an ordinary character.
  // "bin\.\setup.exe" becomes bin/setup.exe, while "a/../b" is refused although it would stay
  // inside the folder.
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find_first_of("/\\", start);
    auto part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == "..") return refused();
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// A file of the folder, created close-on-exec: it is started later, and a process that held it
// open for writing would keep it from starting.
class NewFile {
 public:
  // The mode carries the execute bit because the file may be started directly. Truncation keeps
  // the tail of a longer old file from staying behind the new bytes.
  explicit NewFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)) {}
  ~NewFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // One call may take fewer bytes than asked: if the first of 65536 bytes takes 40000, the next is
  // given the other 25536. A call interrupted by a signal is repeated, and a return of 0 counts as
  // failure, so the loop cannot spin.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Gives the descriptor up before closing, so that the destructor does not close a number that
  // may belong to another file by then. The result matters because a write error can surface only
  // here.
  bool close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// Only the head is looked at, so an answer of Zip does not mean that the archive opens;
// extract_installer finds that out.
Result<PackageKind> package_kind(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x50, 0x4B, 0x03, 0x04}) ||
      starts_with(bytes, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(bytes, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with(bytes, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
    return PackageKind::Zip;
  if (starts_with(bytes, {'M', 'Z'})) return PackageKind::Executable;
  if (starts_with(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
  return Err(std::string("invalid updater binary format"));
}

Result<fs::path> extract_installer(std::span<const std::uint8_t> zip, const fs::path& folder,
                                   std::uint64_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive borrows the buffer (the 0 means it is not freed), so `zip` has to stay valid until
  // the archive is discarded on return.
  zip_source_t* source = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("invalid zip archive: " + message);
  }
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it,
    // and freeing it here as well would free it twice.
    zip_source_free(source);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err("invalid zip archive: " + message);
  }
  zip_error_fini(&error);

  // Every name is checked before the first byte is written; only the installer is unpacked.
  auto count = zip_get_num_entries(archive.get(), 0);
  std::optional<std::pair<zip_uint64_t, fs::path>> chosen;
  // Goes on after an installer is chosen, as a bad name further down must still refuse the
  // archive. Of "readme.txt", "setup.msi" and "tool.exe" the msi is taken.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Err(std::string("invalid zip archive: unreadable entry name"));
    auto relative = safe_relative(name);
    if (!relative) return Err(relative.error());
    std::string_view text(name);
    // The separator is looked for in the raw name because safe_relative drops it: a folder called
    // "setup.exe/" would otherwise pass for an installer.
    if (relative->empty() || text.ends_with('/') || text.ends_with('\\')) continue;  // a folder
    auto extension = runtime::ascii_lower(relative->extension().string());
    if (!chosen && (extension == ".exe" || extension == ".msi"))
      chosen.emplace(static_cast<zip_uint64_t>(i), *relative);
  }
  if (!chosen) return Err(std::string("binary for the current target not found in the archive"));
  const auto& [index, relative] = *chosen;

  const std::string too_large =
      fmt::format("the installer {} is larger than {} bytes", relative.string(), max_bytes);
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Refuses early, before a folder or file is made. An entry that states no size passes here and
  // is left to the count during unpacking; exactly `max_bytes` is allowed.
  if (zip_stat_index(archive.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > max_bytes)
    return Err(too_large);

  fs::path target = folder / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return Err(fmt::format("failed to create {}: {}", target.parent_path().string(), ec.message()));
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), index, 0));
  if (!file) return Err(fmt::format("invalid zip archive: cannot read {}", relative.string()));
  NewFile out(target);
  if (!out.ok()) return Err(fmt::format("failed to write {}", target.string()));
  // The outcome of the removal is not looked at, so the caller gets the failure that came first.
  auto fail = [&](std::string message) {
    out.close();
    fs::remove(target, ec);
    return Err(std::move(message));
  };
  // The declared size may lie: the bytes themselves are counted.
  std::vector<char> buffer(64 * 1024);
  std::uint64_t written = 0;
  for (;;) {
    auto n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(fmt::format("invalid zip archive: cannot read {}", relative.string()));
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Counted before the write, so the file does not grow past the limit. With a limit of 100000
    // and full 65536-byte reads, the first block is written, the second brings the count to
    // 131072, and the file is removed.
    if (written > max_bytes) return fail(too_large);
    if (!out.write(buffer.data(), static_cast<std::size_t>(n)))
      return fail(fmt::format("failed to write {}", target.string()));
  }
  // Closed by hand because the destructor drops the result, and an incomplete installer would be
  // returned as a success.
  if (!out.close()) return fail(fmt::format("failed to write {}", target.string()));
  return target;
}

Status write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // A failed write can leave a partial file behind; install_package clears it together with the
  // folder.
  NewFile out(path);
  if (!out.ok() || !out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) ||
      !out.close())
    return Err(fmt::format("failed to write {}", path.string()));
  return {};
}

std::string installer_file_name(std::string_view product, std::string_view version,
                                PackageKind kind) {
  return fmt::format("{}_{}_installer{}", product, version,
                     kind == PackageKind::Msi ? ".msi" : ".exe");
}

std::string escape_argument(std::string_view arg) {
  // Backslashes alone need no quotes: C:\Tools\x comes back unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  // Length of the backslash run held back until the next character is known. In a\"b the run of 1
  // stands before a quote, so 1 * 2 + 1 = 3 backslashes are written and then the quote.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  return out + "\"";
}

// Joins without quoting, so each argument must already be in its escaped form.
std::string InstallerCommand::line() const {
  std::string out;
  for (const auto& a : arguments) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

InstallerCommand installer_command(PackageKind kind, const fs::path& installer,
                                   const std::vector<std::string>& program_args,
                                   const char* system_root) {
  InstallerCommand command;
  if (kind != PackageKind::Msi) {
    command.program = installer;
    command.arguments = {"/P", "/UPDATE", "/R", "/ARGS"};
    for (const auto& a : program_args) command.arguments.push_back(escape_argument(a));
    return command;
  }
  command.program =
      system_root ? fs::path(system_root) / "System32" / "msiexec.exe" : fs::path("msiexec.exe");
  std::string launch_args;
  for (const auto& a : program_args) {
    if (!launch_args.empty()) launch_args += ' ';
    launch_args += escape_argument(a);
  }
  // Inside the quoted property value a quote is written twice.
  std::string quoted;
  for (char c : launch_args) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  // The program argument a b is escaped to "a b" and its quotes are then doubled, which gives
  // LAUNCHAPPARGS="""a b""". That element is finished as it stands; passing it through
  // escape_argument would quote it once more.
  command.arguments = {"/i",
                       escape_argument(installer.string()),
                       "/passive",
                       "/promptrestart",
                       "AUTOLAUNCHAPP=True",
                       "LAUNCHAPPARGS=\"" + quoted + "\""};
  return command;
}

std::string shell_execute_error(std::intptr_t code) {
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case 2:
      return "The system cannot find the file specified. (os error 2)";
    case 3:
      return "The system cannot find the path specified. (os error 3)";
    case 5:
      return "Access is denied. (os error 5)";
    case 8:
      return "Not enough memory resources are available to process this command. (os error 8)";
    case 11:
      return "An attempt was made to load a program with an incorrect format. (os error 11)";
    case 26:
      return "a sharing violation occurred";
    case 27:
    case 31:
      return "no application is associated with the installer";
    case 28:
    case 29:
    case 30:
      return "the DDE transaction failed";
    case 32:
      return "the specified DLL was not found";
    default:
      return fmt::format("ShellExecuteW failed with code {}", code);
  }
}

InstallResult install_package(std::span<const std::uint8_t> bytes, const Update& update,
                              const InstallHooks& hooks) {
  using Kind = UpdaterError::Kind;
  auto kind = package_kind(bytes);
  if (!kind) return Err(UpdaterError::of(Kind::InvalidBinary));
  // mkdtemp replaces the X's in place, so the folder's name can be read from `pattern` only after
  // the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-update-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return Err(UpdaterError::of(Kind::TempDir));
  std::filesystem::path folder = pattern;
  // The folder goes again unless an installer was started from it.
  struct Leftover {
    std::filesystem::path folder;
    bool keep = false;
    ~Leftover() {
      std::error_code ec;
      if (!keep) std::filesystem::remove_all(folder, ec);
    }
  } leftover{folder};

  std::filesystem::path installer;
  PackageKind installer_kind = *kind;
  if (*kind == PackageKind::Zip) {
    auto extracted = extract_installer(bytes, folder, kMaxPackageBytes);
    if (!extracted) {
      // extract_installer reports plain text, so this case is known by its wording alone. If the
      // two texts drift apart, a missing installer is reported as an Archive error.
      if (extracted.error() == UpdaterError::of(Kind::BinaryNotFound).message())
        return Err(UpdaterError::of(Kind::BinaryNotFound));
      return Err(UpdaterError::of(Kind::Archive, extracted.error()));
    }
    installer = *extracted;
    std::string extension = runtime::ascii_lower(installer.extension().string());
    installer_kind = extension == ".msi" ? PackageKind::Msi : PackageKind::Executable;
  } else {
    installer = folder / installer_file_name(hooks.product_name, update.version, *kind);
    if (auto written = write_file(installer, bytes); !written)
      return Err(UpdaterError::of(Kind::Io, written.error()));
  }
  auto command =
      installer_command(installer_kind, installer, hooks.program_args, std::getenv("SYSTEMROOT"));
  if (!hooks.launcher) return Err(UpdaterError::of(Kind::Io, "no installer launcher"));
  // Runs once the installer and its command are ready, but ahead of the launch, so its effects
  // stand even when the launch fails.
  if (hooks.before_launch) hooks.before_launch();
  auto launched = hooks.launcher->launch({command.program, command.arguments, command.line()});
  if (!launched) return Err(UpdaterError::of(Kind::Io, launched.error()));
  // Set before end_process, so the folder stays whether that hook returns or ends the process.
  leftover.keep = true;
  if (hooks.end_process) hooks.end_process(0);
  return {};
}

}  // namespace desktop::app_updates
