// src/Filesystem/TrashPlatform.h: internal, never installed. The operating-system operations
// behind MoveToTrash: the two steps of moving an item to the user's trash.
//
// Plain operations on path texts (UTF-8 bytes, '/' separators). None raises, none logs, none keeps
// state of its own between calls; any thread may call either. Each platform folder has one file
// that implements them (src/Filesystem/<platform>/TrashPlatform.cpp); a platform lacking a trash
// says so in its status.
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// Makes a reference to the item at `utf8Path`, not following a final symbolic link: an existing
// link is referred to as the link, whether or not its target exists.
//
// linux and posix: one lstat() of the path; the reference is the item's identity at that moment
// and is not kept. Returns 0 when the item is there, otherwise the errno of lstat (ENOENT,
// ENOTDIR, EACCES, ELOOP, ENAMETOOLONG, ...). Does not block beyond the lstat.
int MakeItemReference(const std::string& utf8Path) noexcept;

// Statuses of MoveItemToTrash that no platform error code stands for.
constexpr int kTrashFailed = -1;       // the platform reported a failure without a specific code
constexpr int kTrashOtherError = -2;   // the platform's error lies outside the codes it documents
constexpr int kTrashNoDetail = -3;     // the platform reported a failure and gave no error at all
constexpr int kTrashUnsupported = -4;  // this platform layer has no trash
constexpr int kTrashUnavailable = -5;  // the library that reaches the trash cannot be loaded

// Moves the item at `utf8Path` to the user's trash; a symbolic link is moved as the link and its
// target stays. Blocks until the move has finished (for a directory tree on another file system
// than its trash, that may be a long copy). Returns 0 when moved, otherwise a non-zero status.
//
// linux: the freedesktop.org Trash layout through GIO's g_file_trash on a file object of the local
// VFS (no optional VFS module is loaded). GIO is not linked: each call loads libgio-2.0.so.0
// (src/Filesystem/linux/GioTrash.h), which stays in the process after the first; when it is not
// installed, or lacks a call the move makes, nothing is examined or moved and the status is
// kTrashUnavailable. With GIO: an item on the file system of the user's home goes to
// $XDG_DATA_HOME/Trash (files/ and info/NAME.trashinfo), one on another file system to that file
// system's top-directory trash, as GIO decides. GIO reads $HOME and $XDG_DATA_HOME once per process
// and keeps them. After a successful move g_file_trash itself tells GIO's default VFS that a local
// file has moved (so that a desktop's file metadata follows it): that lookup scans GIO's module
// directory once per process and may load a VFS module installed there (gvfs on a desktop); our
// code never asks for the default VFS, and never sets GIO_USE_VFS to prevent it. The status of a
// failure is derived from the GError:
//   - an error of the G_IO_ERROR domain gives its GIOErrorEnum code (G_IO_ERROR_NOT_FOUND 1,
//     G_IO_ERROR_PERMISSION_DENIED 14, G_IO_ERROR_NOT_SUPPORTED 15 for "no usable trash", ...),
//     except the generic G_IO_ERROR_FAILED (0 in that enum), which gives kTrashFailed;
//   - an error of any other domain gives kTrashOtherError;
//   - a failure reported without a GError gives kTrashNoDetail.
//
// posix: POSIX defines no trash. Nothing is moved or examined, and the status is always
// kTrashUnsupported. Does not block.
int MoveItemToTrash(const std::string& utf8Path) noexcept;

}  // namespace Nolvar::Core::Platform
