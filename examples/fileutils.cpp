// qelfiles: the file utilities on a new temporary directory: free numbered paths for new files,
// a tree copied with CopyDir (and refused into itself), grouping by directory, removal.
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include <Filesystem/FileUtils.h>
#include <Filesystem/ioTypes.h>

using Nolvar::ioPath;
using namespace Nolvar::Core;

int main() {
  // A private (0700) directory named by a random UUID; the caller removes it.
  const ioPath scratch = GenerateTempDir();
  std::cout << "temp dir:  " << scratch << "\n";

  // Free paths: a number goes between name and extension while the name is taken on disk or in
  // the set of names already handed out.
  const ioPath docs = scratch / "docs";
  ioPath::create_directory(docs);
  std::ofstream((docs / "report.txt").utf8string()) << "first\n";
  const std::set<ioPath> handedOut = {docs / "report (1).txt"};
  ioPath report = docs / "report";
  UpdateFilePathIfExist(&handedOut, /*isDirectory=*/false, "txt", &report);
  std::cout << "free path: " << report << "\n";  // docs/report (2).txt
  std::ofstream(report.utf8string()) << "second\n";
  std::cout << "valid name: " << std::boolalpha << CheckValidFilename(report) << "\n";

  // CopyDir copies a tree, and never into itself.
  std::cout << "copy:      " << CopyDir(docs, scratch / "backup") << "\n";
  std::cout << "into self: " << CopyDir(docs, docs / "inner")
            << " (refused, nothing made: " << !(docs / "inner").exists() << ")\n";

  // Grouping by directory, in path order.
  const std::vector<ioPath> files = {docs / "report.txt", scratch / "backup" / "report.txt",
                                     report};
  for (const auto& [directory, inside] : MakeDirectoryToFileListMap(files)) {
    std::cout << "group:     " << directory << ": " << inside.size() << " file(s)\n";
  }

  std::cout << "removed:   " << RemoveDir(scratch) << "\n";
  return 0;
}
