// The platform back ends the shell runs on, chosen by the composition root.
#pragma once

#include <memory>

#include "platform/dialogs.h"
#include "platform/main_loop.h"
#include "platform/menu.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/web_view.h"

namespace desktop::platform {

struct Platform {
  std::shared_ptr<MainLoop> loop;
  std::shared_ptr<WebViewHost> web_views;
  std::shared_ptr<SingleInstance> single_instance;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Menus> menus;  // the application menu
  std::shared_ptr<Tray> tray;
};

}  // namespace desktop::platform
