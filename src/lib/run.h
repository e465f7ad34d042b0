#pragma once

namespace desktop {

// Assembles the application on the shell and runs its event loop.
int run(int argc, char** argv);

}  // namespace desktop
