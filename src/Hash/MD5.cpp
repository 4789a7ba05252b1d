#include "Hash/MD5.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "Support/SharedLibrary.h"

namespace Nolvar::Core {

namespace {

// Why libcrypto or one of its calls cannot be had, for the exception.
std::runtime_error Unavailable() {
  const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): per thread in glibc and macOS
  return std::runtime_error(std::string("MD5 digest unavailable: ") +
                            (why != nullptr ? why : QEL_CRYPTO_LIBRARY " cannot be loaded"));
}

}  // namespace

MD5::MD5(const std::string& text) : digest_{} {
  // libcrypto is loaded by the first digest of the process and stays; this object only holds
  // a reference to it for the call.
  SharedLibrary crypto;
  decltype(EVP_Digest)* digest = nullptr;
  decltype(EVP_md5)* md5 = nullptr;
  if (!crypto.Open(QEL_CRYPTO_LIBRARY) ||
      !crypto.FindAll(std::pair("EVP_Digest", &digest), std::pair("EVP_md5", &md5))) {
    throw Unavailable();
  }
  unsigned int length = 0;
  // EVP_Digest makes and frees its own context; it fails only for want of memory or of an MD5
  // implementation in the loaded provider.
  if (digest(text.data(), text.size(), digest_, &length, md5(), nullptr) != 1 ||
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
