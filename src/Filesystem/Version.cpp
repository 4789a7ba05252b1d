/*
 * Hands callers the library's version text through a call that never throws.
 */
#include "Filesystem/Version.h"

namespace Nolvar::Core {

const char* LibraryVersion() noexcept { return QEL_FILESYSTEM_VERSION; }

}  // namespace Nolvar::Core
