// Filesystem/PathAttribute.h: setting an attribute on a file or a directory, where the platform
// offers such attributes. No state, no locks: any thread may call it.
#pragma once

#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

// Attributes an application may ask for on a path. None of them is supported on this platform:
// SetPathAttribute declines every one.
enum class PathAttribute {
  // Hide the item from the desktop's file browser.
  Hidden = 1,
  // Keep the item out of the user's backups.
  ExcludedFromBackup = 2,
  // Keep the item out of the desktop's search index.
  ExcludedFromIndexing = 3,
};

// Sets `attribute` on the item at `path`. Neither argument is examined on this platform: nothing
// on disk is touched, nothing is logged.
//
// Returns true when the attribute was set; here always false.
// Never raises; does not block.
QEL_FILESYSTEM_EXPORT bool SetPathAttribute(const ioPath& path, PathAttribute attribute) noexcept;

}  // namespace Nolvar::Core
