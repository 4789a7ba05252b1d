// Hash/MD5.h: the MD5 digest (RFC 1321) of a byte string, backed by OpenSSL's libcrypto.
// libcrypto (libcrypto.so.3) is not linked: the first digest of a process loads it and it stays
// loaded, so a program that makes no digest does not map it.
//
// Thread-safe: objects are immutable after construction, and any thread may make and read them.
#pragma once

#include <string>

#include "Hash/Export.h"

namespace Nolvar::Core {

class QEL_HASH_EXPORT MD5 {
 public:
  // Digests the bytes of `text` exactly as passed (no trimming, no encoding change).
  // Raises std::runtime_error when libcrypto cannot be loaded (not installed: the message says
  // so, with the loader's reason) or cannot compute the digest (it cannot allocate its context,
  // or the provider has no MD5: a FIPS-only configuration).
  explicit MD5(const std::string& text);

  // The digest as 32 lower-case hexadecimal digits, high digit of each byte first.
  std::string hexdigest() const;

 private:
  unsigned char digest_[16];
};

}  // namespace Nolvar::Core
