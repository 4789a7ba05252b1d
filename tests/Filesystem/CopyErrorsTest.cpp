// The copy's own reasons: their texts are what a user reads for a refused entry, and a code
// converts from the enum and compares by category.
#include "Filesystem/CopyErrors.h"

#include <system_error>

#include <gtest/gtest.h>

namespace Nolvar::Core {
namespace {

TEST(CopyErrorsTest, CodesCarryTheirTextsAndCategory) {
  struct Case {
    CopyErrc code;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {CopyErrc::kFoldedName, 1,
       "already created by this copy under another name: the volume does not tell case apart"},
      {CopyErrc::kNameNotHeld, 2, "the volume cannot hold this name"},
      {CopyErrc::kSameFile, 3, "are the same file"},
      {CopyErrc::kMadeByThisCall, 4, "will not overwrite what this copy has just created"},
      {CopyErrc::kNamedTwice, 5, "named more than once: copied once"},
      {CopyErrc::kLeadsBack, 6, "leads back to a directory being copied"},
  };
  for (const Case& c : cases) {
    const std::error_code error = c.code;  // the implicit conversion
    EXPECT_EQ(error.value(), c.value);
    EXPECT_EQ(&error.category(), &CopyCategory());
    EXPECT_EQ(error.message(), c.text);
    EXPECT_NE(error, std::error_code(c.value, std::system_category()));
  }
  EXPECT_STREQ(CopyCategory().name(), "qel-copy");
  EXPECT_EQ(CopyCategory().message(99), "unknown copy error");
}

}  // namespace
}  // namespace Nolvar::Core
