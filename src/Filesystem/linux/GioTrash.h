// src/Filesystem/linux/GioTrash.h: internal, never installed. What the linux layer's trash adds to
// TrashPlatform.h: the library it loads GIO from, and the move through a library named by the
// caller, for a test to name one that is missing or is not GIO.
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// The file name (SONAME) of GIO 2, the library that MoveItemToTrash loads by its first move.
// Debian's package libglib2.0-0 holds it (with GObject and GLib).
constexpr const char* kGioLibrary = "libgio-2.0.so.0";

// MoveItemToTrash(utf8Path) with GIO loaded from `library` (a SONAME or a path, as dlopen takes
// it) for this one call: kTrashUnavailable, nothing examined or moved, when `library` cannot be
// loaded or lacks one of the GIO calls the move makes; otherwise what MoveItemToTrash returns.
// Never raises, never logs; any thread may call it.
int MoveItemToTrashThrough(const char* library, const std::string& utf8Path) noexcept;

}  // namespace Nolvar::Core::Platform
