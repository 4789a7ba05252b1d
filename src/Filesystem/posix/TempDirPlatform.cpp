// A private directory from one mkdir with mode 0700.
#include "Filesystem/TempDirPlatform.h"

#include <sys/stat.h>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

int MakePrivateDirectory(const std::string& utf8Path) noexcept {
  return Posix::ErrorOf(::mkdir(utf8Path.c_str(), S_IRWXU));
}

}  // namespace Nolvar::Core::Platform
