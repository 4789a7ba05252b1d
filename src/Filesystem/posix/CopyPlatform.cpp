// The copy engine's system calls in portable POSIX that differ from the linux layer's: no
// anonymous files (the engine stages under a hidden name, made with O_EXCL relative to the
// target directory, then links or renames it), no
// clone, no in-kernel copy, no extended attributes, and fsync for the data. The plain POSIX
// calls both layers share are in src/Filesystem/posix-common/PosixSupport.cpp. Nothing here decides
// anything: src/Filesystem/FileCopy.cpp does.
#include "Filesystem/CopyPlatform.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::CopyPlatform {

int MakeAnonymousFileAt(int /*directory*/, mode_t /*mode*/, int* /*fd*/) noexcept {
  return EOPNOTSUPP;
}

std::string HiddenEntryName() {
  // POSIX has no call for random bytes that cannot block or fail; the name need not be
  // unpredictable, only unlikely to be taken (the engine makes it with O_EXCL and draws again):
  // the clock, the process, and an address of this call's frame, mixed.
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  const int local = 0;
  std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL;
  mix ^= static_cast<std::uint64_t>(now.tv_sec) + (mix << 6) + (mix >> 2);
  mix ^= static_cast<std::uint64_t>(::getpid()) * 0xC2B2AE3D27D4EB4FULL;
  mix ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) >> 4;
  mix ^= mix >> 33;
  mix *= 0xFF51AFD7ED558CCDULL;
  mix ^= mix >> 33;
  static const char kHex[] = "0123456789abcdef";
  std::string name = kHiddenNamePrefix;
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += kHex[(mix >> shift) & 0x0f];
  }
  return name;
}

int LinkAnonymousFileAt(int /*fd*/, int /*directory*/, const std::string& /*name*/) noexcept {
  return EOPNOTSUPP;
}

int RenameNoReplaceAt(int /*directory*/, const std::string& /*from*/,
                      const std::string& /*to*/) noexcept {
  return ENOSYS;  // POSIX has no rename that refuses to replace: the engine links instead
}

int CloneRange(int /*in*/, int /*out*/, off_t /*offset*/, off_t /*length*/) noexcept {
  return EOPNOTSUPP;
}

int CopyRange(int /*in*/, off_t* /*inOffset*/, int /*out*/, off_t* /*outOffset*/,
              std::size_t /*length*/, std::size_t* /*copied*/) noexcept {
  return ENOSYS;
}

int SyncData(int fd) noexcept {
  // fdatasync is optional in POSIX; fsync is not.
  return Posix::ErrorOf(Posix::RetryOnInterrupt([&] { return ::fsync(fd); }));
}

int ListAttributes(int /*fd*/, std::vector<std::string>* names) noexcept {
  names->clear();
  return ENOTSUP;
}

int GetAttribute(int /*fd*/, const std::string& /*name*/, std::vector<char>* /*value*/) noexcept {
  return ENOTSUP;
}

int SetAttribute(int /*fd*/, const std::string& /*name*/,
                 const std::vector<char>& /*value*/) noexcept {
  return ENOTSUP;
}

int ListAttributesAt(int /*directory*/, const std::string& /*entry*/,
                     std::vector<std::string>* names) noexcept {
  names->clear();
  return ENOTSUP;
}

int GetAttributeAt(int /*directory*/, const std::string& /*entry*/, const std::string& /*name*/,
                   std::vector<char>* /*value*/) noexcept {
  return ENOTSUP;
}

int SetAttributeAt(int /*directory*/, const std::string& /*entry*/, const std::string& /*name*/,
                   const std::vector<char>& /*value*/) noexcept {
  return ENOTSUP;
}

bool AccessAclGroupBits(const std::string& /*name*/, const std::vector<char>& /*value*/,
                        mode_t* /*groupBits*/) noexcept {
  return false;
}

}  // namespace Nolvar::Core::CopyPlatform
