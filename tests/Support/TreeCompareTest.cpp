// The tree comparison that the copy tool's tests and benchmarks rely on: a tree and its `cp -a`
// copy compare equal, access times included; each kind of difference planted in the copy is
// reported under its own kind, at its entry.
#include "Support/TreeCompare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using QelTest::RunProgram;

// One row of the table of planted differences: `plant` makes a single change inside a copy, and
// the comparison must then report `kind` at `path`.
struct Planted {
  const char* kind;
  const char* path;  // relative to the copy
  // Returns false when the change could not be made, so that a failed setup is not taken for a
  // difference the comparison missed.
  std::function<bool(const fs::path& copy)> plant;
};

// Builds one source tree holding something for each kind of difference to act on; the tests copy
// it beside itself under root_ and compare the two.
class TreeCompareTest : public QelTest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    src_ = root_ / "src";
    fs::create_directories(src_ / "d" / "e");
    QelTest::WriteFile(src_ / "d" / "file", "content");
    QelTest::WriteFile(src_ / "d" / "e" / "deep", "deep");
    // Two names in different directories share one file, which gives the "hard-links" row a group
    // to split.
    fs::create_hard_link(src_ / "d" / "file", src_ / "d" / "e" / "second");
    fs::create_symlink("d/file", src_ / "link");
    // Four bytes of data in a file of 16 MiB: the rest is a hole, which the "allocated" row later
    // fills.
    QelTest::WriteSparseFile((src_ / "sparse").string(), 16 << 20, {{0, "head"}});
    ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0600), 0);
    // The chain stops at the first command that fails, leaving tools_ false, and the tests then
    // skip. The default ACL goes on d after d/e exists, so d/e does not inherit it.
    tools_ =
        RunProgram({"setfattr", "-n", "user.k", "-v", "v", (src_ / "d" / "e" / "deep").string()}) ==
            0 &&
        RunProgram({"setfacl", "-m", "u:nobody:r", (src_ / "d" / "e" / "deep").string()}) == 0 &&
        RunProgram({"setfacl", "-d", "-m", "u:nobody:rx", (src_ / "d").string()}) == 0;
    // Must come last: creating entries moves the times of the directories that hold them.
    QelTest::StampTimes(src_.string());
  }

  // A fresh `cp -a` copy of the source at root_/name, the source's times stamped again.
  fs::path Copy(const std::string& name) {
    // The name must be unused: given an existing directory, cp would put the tree inside it, at
    // name/src.
    fs::path copy = root_ / name;
    EXPECT_EQ(RunProgram({"cp", "-a", src_.string(), copy.string()}), 0);
    // cp moved the source's access times by reading it, while the copy carries the earlier stamps.
    // Stamping the same values again makes both sides agree and readies the source for the next
    // copy.
    QelTest::StampTimes(src_.string());
    return copy;
  }

  fs::path src_;
  bool tools_ = false;
};

TEST_F(TreeCompareTest, ACpACopyIsEqualAccessTimesIncluded) {
  if (!tools_) {
    GTEST_SKIP() << "setfattr/setfacl cannot set attributes here";
  }
  const fs::path copy = Copy("copy");
  QelTest::CompareOptions options;
  options.accessTimes = true;
  const auto mismatches = QelTest::CompareTrees(src_.string(), copy.string(), options);
  EXPECT_TRUE(mismatches.empty()) << QelTest::Describe(mismatches);
  // Reading the trees left the access times as they were: a second look agrees.
  const auto again = QelTest::CompareTrees(src_.string(), copy.string(), options);
  EXPECT_TRUE(again.empty()) << QelTest::Describe(again);
}

TEST_F(TreeCompareTest, EachPlantedDifferenceIsReportedByItsKind) {
  if (!tools_) {
    GTEST_SKIP() << "setfattr/setfacl cannot set attributes here";
  }
  // Turns exit status 0 into true. The table's closures hold this by reference, so it has to
  // outlive them.
  const auto run = [](std::initializer_list<std::string> argv) { return RunProgram(argv) == 0; };
  const std::vector<Planted> planted = {
      {"mode", "d/e", [](const fs::path& c) { return ::chmod((c / "d/e").c_str(), 0700) == 0; }},
      {"owner", "d/e/deep",
       [](const fs::path& c) { return ::lchown((c / "d/e/deep").c_str(), 1, 1) == 0; }},
      {"mtime", "d",
       [&](const fs::path& c) {
         // Second 5 of the epoch is far from the stamped times, which start near 1500000000; -m
         // leaves the access time alone.
         return run({"touch", "-m", "-d", "@5", (c / "d").string()});
       }},
      {"atime", "d/e/deep",
       [&](const fs::path& c) {
         return run({"touch", "-a", "-d", "@5", (c / "d/e/deep").string()});
       }},
      {"link-target", "link",
       [](const fs::path& c) {
         fs::remove(c / "link");
         fs::create_symlink("d/file2", c / "link");
         return true;
       }},
      {"type", "link",
       [](const fs::path& c) {
         // A regular file takes the link's name. The check below allows only "type" and "mtime",
         // so differing sizes or contents must not be reported for entries of different types.
         fs::remove(c / "link");
         QelTest::WriteFile(c / "link", "content");
         return true;
       }},
      {"xattr", "d/e/deep",
       [&](const fs::path& c) {
         return run({"setfattr", "-x", "user.k", (c / "d/e/deep").string()});
       }},
      {"acl", "d/e/deep",
       [&](const fs::path& c) {
         return run({"setfacl", "-b", (c / "d/e/deep").string()});
       }},
      {"default-acl", "d",
       [&](const fs::path& c) {
         return run({"setfacl", "-k", (c / "d").string()});
       }},
      {"hard-links", "d/e/second",
       [&](const fs::path& c) {
         // The copy has equal bytes and metadata but is a new file; renamed over d/e/second, it
         // splits the pair into two files with one name each.
         return run({"cp", "-a", (c / "d/file").string(), (c / "d/e/tmp").string()}) &&
                run({"mv", (c / "d/e/tmp").string(), (c / "d/e/second").string()});
       }},
      {"allocated", "sparse",
       [&](const fs::path& c) {
         // Writes the hole out as real zeros: size and bytes stay equal and only the allocated
         // space grows.
         return run({"cp", "-a", "--sparse=never", (c / "sparse").string(),
                     (c / "full").string()}) &&
                run({"mv", (c / "full").string(), (c / "sparse").string()});
       }},
      {"content", "d/e/deep",
       [](const fs::path& c) {
         // Same length as "deep", so the sizes match at 4 bytes and only the bytes differ.
         QelTest::WriteFile(c / "d/e/deep", "DEEP");
         return true;
       }},
      {"size", "d/e/deep",
       [](const fs::path& c) { return ::truncate((c / "d/e/deep").c_str(), 1) == 0; }},
      {"missing", "fifo", [](const fs::path& c) { return fs::remove(c / "fifo"); }},
      {"extra", "d/new",
       [](const fs::path& c) {
         QelTest::WriteFile(c / "d/new", "n");
         return true;
       }},
  };
  int index = 0;
  for (const Planted& difference : planted) {
    SCOPED_TRACE(difference.kind);
    // Each row gets its own copy (copy0, copy1 and so on), so one row's change never shows in
    // another's result.
    const fs::path copy = Copy("copy" + std::to_string(index++));
    // A failed plant ends the whole test here, whereas the expectations below let the remaining
    // rows run.
    ASSERT_TRUE(difference.plant(copy));
    // Planting moves the modification time of what it changes: that may show beside the
    // planted kind, nothing else may.
    QelTest::CompareOptions options;
    // Other plants can move access times as a side effect, as cp does when it reads d/file, so
    // these are compared only in the row about them.
    options.accessTimes = std::string(difference.kind) == "atime";
    const auto mismatches = QelTest::CompareTrees(src_.string(), copy.string(), options);
    bool found = false;
    for (const QelTest::Mismatch& mismatch : mismatches) {
      // Kind and path must match in the same mismatch; the right kind at another entry does not
      // count.
      found = found || (mismatch.kind == difference.kind && mismatch.path == difference.path);
      EXPECT_TRUE(mismatch.kind == difference.kind || mismatch.kind == "mtime")
          << "unexpected " << mismatch.kind << " at " << mismatch.path << ": " << mismatch.detail;
    }
    EXPECT_TRUE(found) << QelTest::Describe(mismatches);
  }
}

}  // namespace
