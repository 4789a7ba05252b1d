// src/Filesystem/AppDirPlatform.h: internal, never installed. The operating-system operation
// behind GetApplicationDir: the path of the running application's bundle.
//
// A plain operation on a path text (UTF-8 bytes, '/' separators). It never raises, never logs and
// keeps no state of its own between calls; any thread may call it. Each platform folder has one
// file that implements it (src/Filesystem/<platform>/AppDirPlatform.cpp).
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// The path of the running application's bundle directory, without a trailing '/'; the empty text
// when the platform cannot tell.
//
// linux: there are no application bundles. The executable is found through /proc/self/exe; when
// it lives at B/Contents/MacOS/<name> the bundle is B, otherwise the bundle is the executable's
// own directory (a bare executable's bundle is the directory that holds it). An executable in the
// root directory gives "/". When the executable was unlinked while it runs, the kernel reads the
// link as the old path followed by " (deleted)"; that suffix belongs to the last element, the
// file name, which is not part of the result, so the directory is found all the same. The empty
// text when the executable's path cannot be read (no /proc, out of memory). Does not block beyond
// one readlink.
//
// posix: POSIX offers no way to learn the running executable's path, so the answer is always the
// empty text. Does not block.
std::string MainBundlePath() noexcept;

}  // namespace Nolvar::Core::Platform
