// Fuzzes CheckValidFilename and UpdateFilePathIfExist with arbitrary names, extensions, flags
// and taken sets inside a scratch directory that holds a few files. Every call must end with a
// result that names a file in the directory it was asked about (its parent is that of the path
// after the extension step, its final component passes the name check and is no '.' or '..'),
// or with one of the documented exceptions; nothing may be created, changed or removed on disk.
//
// With flag 8 the name is also repeated past 1100 bytes in a directory that does not exist, and
// asked for twice: the second time with the first answer taken. That call must end too, with a
// free name that fits in 1024 bytes wherever the first answer did; both answers name files
// beside the asked path, as above (a name holding '/' makes several levels, of which only the
// last is the name).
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

// The path UpdateFilePathIfExist works on: "(1)" joined for a directory, the extension replaced.
Nolvar::ioPath AfterExtensionStep(Nolvar::ioPath path, bool isDirectory,
                                  const std::string& extension) {
  if (isDirectory) {
    path /= Nolvar::ioPath("(1)");
  }
  path.replace_extension(Nolvar::ioPath(extension));
  return path;
}

// An answer for `asked`: a file in its directory, never that directory itself.
void CheckNamesAFileBeside(const Nolvar::ioPath& answer, const Nolvar::ioPath& asked) {
  const std::string name = answer.filename().utf8string();
  QelFuzz::Check(name != "." && name != "..");
  QelFuzz::Check(Nolvar::Core::CheckValidFilename(answer.filename()));
  QelFuzz::Check(answer.parent_path() == asked.parent_path());
}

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
  const Nolvar::ioPath asked = AfterExtensionStep(path, (flags & 4) != 0, extension);
  try {
    Nolvar::Core::UpdateFilePathIfExist((flags & 2) ? &taken : nullptr, (flags & 4) != 0, extension,
                                        &path);
    CheckNamesAFileBeside(path, asked);
    if (flags & 2) {
      QelFuzz::Check(taken.count(path) == 0);
    }
  } catch (const boost::filesystem::filesystem_error&) {
    // The existence query failed for a reason other than a missing entry (a long name).
  } catch (const utf8::exception&) {
    // A stem with no character left, or an invalid last character, had to be shortened.
  }
  if (flags & 8) {
    std::string longName = name.empty() ? std::string("n") : name;
    while (longName.size() < 1100) {
      longName += name.empty() ? std::string("n") : name;
    }
    const Nolvar::ioPath overlong = dir / Nolvar::ioPath("missing") / Nolvar::ioPath(longName);
    try {
      Nolvar::ioPath first = overlong;
      Nolvar::Core::UpdateFilePathIfExist(nullptr, false, extension, &first);
      const std::set<Nolvar::ioPath> firstTaken{first};
      Nolvar::ioPath second = overlong;
      Nolvar::Core::UpdateFilePathIfExist(&firstTaken, false, extension, &second);
      const Nolvar::ioPath askedLong = AfterExtensionStep(overlong, false, extension);
      CheckNamesAFileBeside(first, askedLong);
      CheckNamesAFileBeside(second, askedLong);
      QelFuzz::Check(firstTaken.count(second) == 0);
      // Where only the name was too long (an extension with '/' can make a long directory,
      // which is never shortened), the whole numbered answer fits as the first one did.
      if (first.utf8string().size() <= 1024) {
        QelFuzz::Check(second.utf8string().size() <= 1024);
      }
    } catch (const boost::filesystem::filesystem_error&) {
      // as above
    } catch (const utf8::exception&) {
      // as above
    }
  }
  QelFuzz::Check(QelFuzz::Take(scratch.root) == scratch.before);
  return 0;
}
