// The trash on a plain POSIX system: the item reference is an lstat, as on Linux; POSIX defines
// no trash, so the move always fails with kTrashUnsupported and touches nothing.
#include "Filesystem/TrashPlatform.h"

#include <sys/stat.h>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::Platform {

int MakeItemReference(const std::string& utf8Path) noexcept {
  struct stat item {};
  return Posix::ErrorOf(::lstat(utf8Path.c_str(), &item));
}

int MoveItemToTrash(const std::string& /*utf8Path*/) noexcept { return kTrashUnsupported; }

}  // namespace Nolvar::Core::Platform
