// src/Filesystem/TempDirPlatform.h: internal, never installed. The operating-system operation
// behind GenerateTempDir: making a new directory that only its owner may enter.
//
// A plain operation on a path text (UTF-8 bytes, '/' separators). It never raises, never logs and
// keeps no state; any thread may call it. One mkdir serves every POSIX layer, so one file
// implements it, src/Filesystem/posix/TempDirPlatform.cpp, which the linux layer compiles as
// well; a platform that makes private directories otherwise gets a file of its own.
#pragma once

#include <string>

namespace Nolvar::Core::Platform {

// Makes the directory `utf8Path` with permissions for its owner only (0700; the process's umask
// can only remove bits), as mkdtemp makes its directories: nobody else can see into it from the
// moment it exists. The parent must exist. Returns 0 when made; otherwise the error number
// (EEXIST when anything is already there, ENOENT, EACCES, ENOSPC, ...) and nothing is made.
// Blocks for one mkdir.
int MakePrivateDirectory(const std::string& utf8Path) noexcept;

}  // namespace Nolvar::Core::Platform
