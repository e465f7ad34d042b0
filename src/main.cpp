/*
 * Passes the command line to desktop::run and returns its result as the exit code.
 */
#include "lib/run.h"

int main(int argc, char** argv) {
  return desktop::run(argc, argv);
}
