// Fuzzes CheckValidFilename and UpdateFilePathIfExist with arbitrary names, extensions, flags
// and taken sets inside a scratch directory that holds a few files. Every call must end with a
// result whose final component passes the name check, or with one of the documented
// exceptions; nothing may be created, changed or removed on disk.
//
// Input: flags byte, then '\n'-separated name, extension and up to two taken names.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <utf8/checked.h>

#include "Filesystem/FileUtils.h"
#include "FuzzSupport.h"

namespace {

struct Scratch {
  Scratch() : root(QelFuzz::MakeScratch()) {
    for (const char* name : {"report.txt", "report (1).txt", "(1).png", ".txt", "a b.txt"}) {
      std::ofstream(root / name) << name;
    }
    std::filesystem::create_directory(root / "sub");
    std::ofstream(root / "sub" / "(1).txt") << "x";
    before = QelFuzz::Take(root);
  }
  std::filesystem::path root;
  QelFuzz::Snapshot before;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;  // one per fuzzing process; the harness's own state
  if (size == 0) {
    return 0;
  }
  const std::uint8_t flags = data[0];
  const std::vector<std::string> parts =
      QelFuzz::Split(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 4);
  const Nolvar::ioPath dir(scratch.root.string());
  const std::string& name = parts[0];
  const std::string extension = parts.size() > 1 ? parts[1] : std::string();
  std::set<Nolvar::ioPath> taken;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    taken.insert(dir / parts[i]);
  }

  (void)Nolvar::Core::CheckValidFilename(Nolvar::ioPath(name));  // must simply return
  Nolvar::ioPath path = (flags & 1) ? Nolvar::ioPath(name) : dir / name;
  try {
    Nolvar::Core::UpdateFilePathIfExist((flags & 2) ? &taken : nullptr, (flags & 4) != 0, extension,
                                        &path);
    QelFuzz::Check(Nolvar::Core::CheckValidFilename(path.filename()));
    if (flags & 2) {
      QelFuzz::Check(taken.count(path) == 0);
    }
  } catch (const boost::filesystem::filesystem_error&) {
    // The existence query failed for a reason other than a missing entry (a long name).
  } catch (const utf8::exception&) {
    // A stem with no character left, or an invalid last character, had to be shortened.
  }
  QelFuzz::Check(QelFuzz::Take(scratch.root) == scratch.before);
  return 0;
}
