// Filesystem/FileUtils.cpp: file utilities on ioPath values.
#include "Filesystem/FileUtils.h"

#include <exception>

namespace Nolvar::Core {

bool RemoveFile(const ioPath& path) {
  ioPath preferred(path);
  preferred.make_preferred();
  // The queries that decide whether to act are not guarded: their errors reach the caller.
  if (!ioPath::exists(preferred) || !ioPath::is_regular_file(preferred)) {
    return false;
  }
  try {
    return ioPath::remove(preferred);
  } catch (const std::exception&) {
    return false;
  }
}

bool FileExists(const ioPath& path) { return ioPath::exists(path); }

}  // namespace Nolvar::Core
