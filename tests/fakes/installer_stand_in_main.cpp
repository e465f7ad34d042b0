// Stands in for an update's installer: writes the arguments it was started with, joined by
// blanks, to the file named by KESTRUM_STAND_IN_RECORD, and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("KESTRUM_STAND_IN_RECORD");
  if (!record) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::FILE* out = std::fopen(record, "w");
  if (!out) return 1;
  std::fputs(line.c_str(), out);
  std::fclose(out);
  return 0;
}
