// The real back ends: GTK 3, WebKitGTK 4.1, GApplication over the session bus, GIO.
#pragma once

#include "platform/platform.h"

namespace desktop::platform::linux {

// Initialises GTK on the calling thread, which becomes the main thread. Fails without a display.
Result<Platform> make_platform();

}  // namespace desktop::platform::linux
