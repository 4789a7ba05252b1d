// Filesystem/Version.h: the version of libQelFilesystem, as the headers know it and as the
// library was built.
//
// The library follows semantic versioning; while the major version is 0, every minor release
// may break the interface and the binary interface, so a consumer asks for one 0.x minor
// version exactly (the CMake package accepts only the same major and minor version).
//
// CMake reads the three numbers below for the project's version: they are the one place where
// the version is written.
#pragma once

#include "Filesystem/Export.h"

#define QEL_FILESYSTEM_VERSION_MAJOR 0
#define QEL_FILESYSTEM_VERSION_MINOR 1
#define QEL_FILESYSTEM_VERSION_PATCH 0

#define QEL_FILESYSTEM_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define QEL_FILESYSTEM_VERSION_TEXT(major, minor, patch) \
  QEL_FILESYSTEM_VERSION_TEXT_(major, minor, patch)
// The version of these headers as text, e.g. "0.1.0".
#define QEL_FILESYSTEM_VERSION                                                            \
  QEL_FILESYSTEM_VERSION_TEXT(QEL_FILESYSTEM_VERSION_MAJOR, QEL_FILESYSTEM_VERSION_MINOR, \
                              QEL_FILESYSTEM_VERSION_PATCH)

namespace Nolvar::Core {

// The version the loaded library was built as, "MAJOR.MINOR.PATCH" (a static string). It can
// differ from QEL_FILESYSTEM_VERSION when a program runs against another build than the one
// whose headers it was compiled with. Never raises, never blocks; any thread.
QEL_FILESYSTEM_EXPORT const char* LibraryVersion() noexcept;

}  // namespace Nolvar::Core
