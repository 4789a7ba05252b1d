// The digest when libcrypto cannot be had: this program compiles src/Hash/MD5.cpp itself with
// QEL_CRYPTO_LIBRARY naming a library that is not installed, or one that is installed but is
// not libcrypto (the build makes one program of each). The digest then raises
// std::runtime_error with the loader's reason, every time, and never gives a digest.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Hash/MD5.h"

namespace {

TEST(MD5LoadingTest, WithoutLibcryptoEveryDigestRaisesTheLoadersReason) {
  for (const std::string text : {"a", "", "a second digest"}) {
    SCOPED_TRACE(text);
    try {
      const Nolvar::Core::MD5 digest(text);
      ADD_FAILURE() << "a digest without libcrypto: " << digest.hexdigest();
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("MD5 digest unavailable: ", 0), 0u) << message;
      EXPECT_NE(message.find(QEL_TEST_LOADER_REASON), std::string::npos) << message;
    }
  }
}

}  // namespace
