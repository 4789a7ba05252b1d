// The application bundle on a plain POSIX system: POSIX has no call that names the running
// executable, so the bundle cannot be known.
#include "Filesystem/AppDirPlatform.h"

namespace Nolvar::Core::Platform {

std::string MainBundlePath() noexcept { return {}; }

}  // namespace Nolvar::Core::Platform
