// tests/Support/PlatformFeatures.h: what the platform layer under test offers, for tests that
// need a facility only one layer has. The build defines QEL_PLATFORM_LINUX or QEL_PLATFORM_POSIX
// for every test executable.
#pragma once

#include <gtest/gtest.h>

namespace QelTest {

#if defined(QEL_PLATFORM_LINUX)
constexpr bool kLinuxPlatform = true;
#else
constexpr bool kLinuxPlatform = false;
#endif

}  // namespace QelTest

// Skips the current test, with `reason` printed, unless the library was built with the linux
// platform layer. Use it at the top of a test body (or SetUp) for behaviour that needs a facility
// only that layer has: open-file-description locks within one process, O_TMPFILE, extended
// attributes, GIO's Trash.
#define QEL_REQUIRE_LINUX_PLATFORM(reason)                                                \
  do {                                                                                    \
    if (!::QelTest::kLinuxPlatform) GTEST_SKIP() << "posix platform layer: " << (reason); \
  } while (0)
