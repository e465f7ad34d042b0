// The real toolkit for tests that open windows under Xvfb: one platform per process.
#pragma once

#include "platform/platform.h"

namespace desktop::fakes {

// GTK, WebKit and the rest, built on first use on the calling thread (the test's main thread).
// Aborts the test program when there is no display.
platform::Platform& gtk_platform();

}  // namespace desktop::fakes
