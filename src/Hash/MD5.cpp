#include "Hash/MD5.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace Nolvar::Core {

MD5::MD5(const std::string& text) : digest_{} {
  unsigned int length = 0;
  // EVP_Digest makes and frees its own context; it fails only for want of memory or of an MD5
  // implementation in the loaded provider.
  if (EVP_Digest(text.data(), text.size(), digest_, &length, EVP_md5(), nullptr) != 1 ||
      length != sizeof(digest_)) {
    throw std::runtime_error("MD5 digest unavailable");
  }
}

std::string MD5::hexdigest() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * sizeof(digest_), '0');
  for (std::size_t i = 0; i < sizeof(digest_); ++i) {
    hex[2 * i] = kDigits[digest_[i] >> 4];
    hex[2 * i + 1] = kDigits[digest_[i] & 0x0F];
  }
  return hex;
}

}  // namespace Nolvar::Core
