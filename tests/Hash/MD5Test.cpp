/*
 * Checks MD5 hex digests against known values and makes sure that the input's length, not a NUL
 * byte, decides where hashing ends.
 */
#include "Hash/MD5.h"

#include <gtest/gtest.h>

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(MD5Test, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Nolvar::Core::MD5(c.text).hexdigest(), c.digest);
  }
  // Eight rounds of ten characters give 80 bytes, so the message data itself runs past one 64-byte
  // MD5 block.
  std::string digits;
  for (int i = 0; i < 8; ++i) {
    digits += "1234567890";
  }
  EXPECT_EQ(Nolvar::Core::MD5(digits).hexdigest(), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(MD5Test, DigestsEmbeddedNulBytes) {
  // The explicit length 3 keeps a, NUL and b; without it the string would end after the a.
  const std::string withNul("a\0b", 3);
  EXPECT_NE(Nolvar::Core::MD5(withNul).hexdigest(), Nolvar::Core::MD5("a").hexdigest());
  EXPECT_NE(Nolvar::Core::MD5(withNul).hexdigest(), Nolvar::Core::MD5("ab").hexdigest());
}

}  // namespace
