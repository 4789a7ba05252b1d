#include "Filesystem/PathAttribute.h"

namespace Nolvar::Core {

bool SetPathAttribute(const ioPath& /*path*/, PathAttribute /*attribute*/) noexcept {
  return false;  // no path attributes on this platform
}

}  // namespace Nolvar::Core
