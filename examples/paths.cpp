// Prints the decomposition of the paths given on the command line, or of a few samples.
#include <iostream>
#include <vector>

#include <Filesystem/ioTypes.h>

// Arguments and built-in samples end up in one vector, so a single loop prints both in the same
// layout.
int main(int argc, char** argv) {
  std::vector<Nolvar::ioPath> paths;
  for (int i = 1; i < argc; ++i) {
    paths.emplace_back(argv[i]);
  }
  // An empty string passed as an argument still counts as a path, so the samples stay unused then.
  if (paths.empty()) {
    // Edge cases: a trailing slash, a doubled leading slash, a name starting with a dot.
    paths = {"/data/media/clip.mp4", "/data/media/", "//server/share", ".hidden"};
  }
  for (const Nolvar::ioPath& p : paths) {
    std::cout << p << "\n"
              << "  root_name      " << p.root_name() << "\n"
              << "  root_directory " << p.root_directory() << "\n"
              << "  relative_path  " << p.relative_path() << "\n"
              << "  parent_path    " << p.parent_path() << "\n"
              << "  filename       " << p.filename() << "\n"
              << "  stem           " << p.stem() << "\n"
              << "  extension      " << p.extension() << "\n"
              << "  is_absolute    " << std::boolalpha << p.is_absolute() << "\n";
  }
  return 0;
}
