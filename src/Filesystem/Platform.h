// src/Filesystem/Platform.h: internal, never installed. The operating-system operations behind the
// platform file services: the path of the running application's bundle, and the two steps of
// moving an item to the trash.
//
// Plain operations on path texts (UTF-8 bytes, '/' separators). None raises, none logs, none keeps
// state of its own between calls; any thread may call any of them. Each platform has one file that
// implements them (src/Filesystem/linux/Platform.cpp); a platform lacking a facility says so in
// its status.
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// The path of the running application's bundle directory, without a trailing '/'.
//
// Linux has no application bundles. The executable is found through /proc/self/exe; when it lives
// at B/Contents/MacOS/<name> the bundle is B, otherwise the bundle is the executable's own
// directory (a bare executable's bundle is the directory that holds it). An executable in the
// root directory gives "/". When the executable was unlinked while it runs, the kernel reads the
// link as the old path followed by " (deleted)"; that suffix belongs to the last element, the
// file name, which is not part of the result, so the directory is found all the same.
//
// Returns the empty text when the executable's path cannot be read (no /proc, out of memory).
// Does not block beyond one readlink.
std::string MainBundlePath() noexcept;

// Makes a reference to the item at `utf8Path`, not following a final symbolic link: an existing
// link is referred to as the link, whether or not its target exists.
//
// Linux: one lstat() of the path; the reference is the item's identity at that moment and is not
// kept. Returns 0 when the item is there, otherwise the errno of lstat (ENOENT, ENOTDIR, EACCES,
// ELOOP, ENAMETOOLONG, ...). Does not block beyond the lstat.
int MakeItemReference(const std::string& utf8Path) noexcept;

// Moves the item at `utf8Path` to the user's trash; a symbolic link is moved as the link and its
// target stays. Blocks until the move has finished (for a directory tree on another file system
// than its trash, that may be a long copy).
//
// Linux: the freedesktop.org Trash layout through GIO's g_file_trash on a file object of the local
// VFS (no optional VFS module is loaded): an item on the file system of the user's home goes to
// $XDG_DATA_HOME/Trash (files/ and info/NAME.trashinfo), one on another file system to that file
// system's top-directory trash, as GIO decides. GIO reads $HOME and $XDG_DATA_HOME once per process
// and keeps them. After a successful move g_file_trash itself tells GIO's default VFS that a local
// file has moved (so that a desktop's file metadata follows it): that lookup scans GIO's module
// directory once per process and may load a VFS module installed there (gvfs on a desktop); our
// code never asks for the default VFS, and never sets GIO_USE_VFS to prevent it.
//
// Returns 0 when moved. Otherwise a non-zero status derived from the GError:
//   - an error of the G_IO_ERROR domain gives its GIOErrorEnum code (G_IO_ERROR_NOT_FOUND 1,
//     G_IO_ERROR_PERMISSION_DENIED 14, G_IO_ERROR_NOT_SUPPORTED 15 for "no usable trash", ...),
//     except the generic G_IO_ERROR_FAILED (0 in that enum), which gives kTrashFailed;
//   - an error of any other domain gives kTrashOtherError;
//   - a failure reported without a GError gives kTrashNoDetail.
constexpr int kTrashFailed = -1;
constexpr int kTrashOtherError = -2;
constexpr int kTrashNoDetail = -3;
int MoveItemToTrash(const std::string& utf8Path) noexcept;

}  // namespace Nolvar::Core::Platform
