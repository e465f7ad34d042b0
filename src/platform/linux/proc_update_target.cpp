// The update identity on Linux. The endpoint serves only the Windows package for now, so this
// asks for that one; a Linux identity comes with a Linux package.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

class ProcUpdateTarget final : public UpdateTarget {
 public:
  UpdateIdentity identity() const override { return {"windows", "x86_64", "nsis"}; }
  Result<std::filesystem::path> executable_path() const override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Err(ec.message());
    return path;
  }
};

}  // namespace

std::shared_ptr<UpdateTarget> make_update_target() {
  return std::make_shared<ProcUpdateTarget>();
}

}  // namespace desktop::platform::linux
