// qeltrash: moves each path given on the command line to the user's trash; without arguments,
// makes a file of its own in a new temporary directory and moves that. On Linux the trash is
// the freedesktop.org one ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash).
#include <fstream>
#include <iostream>
#include <vector>

#include <Filesystem/FileUtils.h>
#include <Filesystem/MoveToTrash.h>
#include <Filesystem/ioTypes.h>

using Nolvar::ioPath;
using namespace Nolvar::Core;

int main(int argc, char** argv) {
  std::vector<ioPath> paths(argv + 1, argv + argc);
  ioPath scratch;
  if (paths.empty()) {
    scratch = GenerateTempDir();
    paths.push_back(scratch / "old notes.txt");
    std::ofstream(paths.back().utf8string()) << "no longer needed\n";
  }
  int failures = 0;
  for (const ioPath& path : paths) {
    // False, with no log, when nothing is there; false after an ERROR log when the move fails.
    const bool moved = MoveToTrash(path);
    std::cout << (moved ? "trashed: " : "not trashed: ") << path << "\n";
    failures += moved ? 0 : 1;
  }
  if (!scratch.empty()) {
    RemoveDir(scratch);
  }
  return failures == 0 ? 0 : 1;
}
