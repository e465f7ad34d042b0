// Opens an address with the desktop's default handler for its scheme; no shell is involved.
#include <gio/gio.h>

#include "platform/linux/glib_error.h"
#include "platform/linux/linux_platform.h"

namespace desktop::platform::linux {
namespace {

class GioOpener : public Opener {
 public:
  Status open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    return Err(take_error(error, "no handler for this address"));
  }
  Status open_folder(const std::filesystem::path& folder) override {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (!uri) {
      return Err(take_error(error, "not an absolute path"));
    }
    auto opened = open_url(uri);
    g_free(uri);
    return opened;
  }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() {
  return std::make_shared<GioOpener>();
}

}  // namespace desktop::platform::linux
