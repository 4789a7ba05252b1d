// The Linux application bundle: found from the running executable through /proc/self/exe.
#include "Filesystem/AppDirPlatform.h"

#include <new>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace Nolvar::Core::Platform {

std::string MainBundlePath() noexcept {
  try {
    boost::system::error_code error;
    const boost::filesystem::path executable =
        boost::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) {
      return {};
    }
    // The file name goes first, and with it the " (deleted)" that the kernel appends to the name
    // of an executable unlinked while it runs: no separate check of the link count is needed.
    const boost::filesystem::path directory = executable.parent_path();
    const boost::filesystem::path contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents" &&
        contents.has_parent_path()) {
      return contents.parent_path().string();
    }
    return directory.string();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace Nolvar::Core::Platform
