// Filesystem/MoveToTrash.h: moving a file, a directory tree or a symbolic link to the user's
// trash. No state, no locks: any thread may call it.
#pragma once

#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

// Moves the item at `path` to the user's trash. The item itself is moved: a directory with all
// its content, a symbolic link as the link (its target stays where it is).
//
// On Linux the trash is the freedesktop.org one, reached through GIO: an item on the file system
// of the user's home goes to $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) as files/NAME
// with its record info/NAME.trashinfo, NAME made unique when the trash already holds one; an item
// on another file system goes to that file system's top-directory trash when it has a usable one.
// GIO reads $HOME and $XDG_DATA_HOME once per process and keeps them. A build with the portable
// POSIX layer (QEL_PLATFORM=posix) has no trash: every existing item fails at the move, with
// status -4, and stays where it is.
//
// Returns true when the item was moved. Returns false, logging nothing and touching nothing, when
// nothing exists at `path` (links followed: a symbolic link whose target is missing counts as
// nothing). Returns false after one ERROR log record "Creating ref failed with code:<status>"
// when the item cannot be referred to (the item is untouched), or after one ERROR log record
// "Moving to trash failed with code:<status>" when the move fails (what a failed move leaves is
// the platform's affair: a cross-device move may have copied part of a tree). The status is a
// signed decimal number. On Linux, for the reference: the errno of lstat (ENOENT, EACCES, ...);
// for the move: GIO's error code (GIOErrorEnum: 1 not found, 14 permission denied, 15 not
// supported for an item with no usable trash, ...), or -1 for GIO's generic failure (code 0
// there), -2 for an error outside GIO's error domain, -3 for a failure without an error, -5 when
// GIO itself cannot be used (the library is loaded by the first move, not when the program
// starts: -5 says that libgio-2.0.so.0 is not installed or lacks a call the move makes; nothing
// has been touched then).
//
// Raises boost::filesystem::filesystem_error when the existence query fails for a reason other
// than a missing entry (no search permission on a leading directory, a loop of links, a name too
// long); nothing has been touched then.
// Blocks until the move has finished.
QEL_FILESYSTEM_EXPORT bool MoveToTrash(const ioPath& path);

}  // namespace Nolvar::Core
