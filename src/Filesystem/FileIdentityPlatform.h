// src/Filesystem/FileIdentityPlatform.h: internal, never installed. The file identity (device and
// inode) under the names that the code above the platform layers uses. The identity is the same
// stat and fstat calls on every POSIX layer, so it is the POSIX substrate's
// (posix-common/FileIdentity.h, which says what each call does, how it fails and which threads
// may call it); no layer has a file of its own for it, and the substrate uses it from there, never
// through this header.
#pragma once

#include "Filesystem/posix-common/FileIdentity.h"

namespace Nolvar::Core::Platform {

using Posix::FileIdentity;
using Posix::IdentityOfDescriptor;
using Posix::IdentityOfPath;

}  // namespace Nolvar::Core::Platform
