// A tiny program for FileUtilsApplicationDirTest: prints GetApplicationDir() and a newline. With
// the argument
// --unlink-self it first removes its own file, so that it runs as an executable with no name.
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "Filesystem/FileUtils.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--unlink-self") == 0) {
    if (::unlink(argv[0]) != 0) {
      return 3;
    }
  }
  std::cout << Nolvar::Core::GetApplicationDir().utf8string() << '\n';
  return std::cout.good() ? 0 : 2;
}
