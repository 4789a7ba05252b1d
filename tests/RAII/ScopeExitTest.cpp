/*
 * Checks that a scope guard calls its function once when its scope ends, normally or by an
 * exception.
 */
#include "RAII/ScopeExit.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(ScopeExitTest, RunsOnceOnNormalExit) {
  int calls = 0;
  {
    Nolvar::ScopeExitFunctionWrapper guard([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);  // not before the scope ends
  }
  EXPECT_EQ(calls, 1);
}

TEST(ScopeExitTest, RunsWhenAnExceptionLeavesTheScope) {
  int calls = 0;
  try {
    Nolvar::ScopeExitFunctionWrapper guard([&calls] { ++calls; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
    // Unwinding destroys the guard before this handler's body runs, so the count is already 1.
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1);
}

TEST(ScopeExitTest, GuardsRunInReverseOrderOfConstruction) {
  std::string order;
  {
    Nolvar::ScopeExitFunctionWrapper first([&order] { order += '1'; });
    Nolvar::ScopeExitFunctionWrapper second([&order] { order += '2'; });
  }
  // Locals are destroyed last first: second appends '2', then first appends '1'.
  EXPECT_EQ(order, "21");
}

}  // namespace
