// MoveToTrash on the real platform layer: on linux GIO and the freedesktop.org Trash, on posix no
// trash at all. GIO reads $HOME and $XDG_DATA_HOME once per process and keeps them, so every move
// runs in a forked child that points both into this test's temporary directory first; the parent
// never moves anything and checks the trash on disk after the child has ended.
#include "Filesystem/MoveToTrash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/ForkedChild.h"
#include "Support/LogCapture.h"
#include "Support/PlatformFeatures.h"
#include "Support/TempDirTest.h"

namespace {

namespace fs = std::filesystem;
using Nolvar::ioPath;
using Nolvar::Core::MoveToTrash;

// What one child saw: the result of MoveToTrash and the log records it wrote.
struct Outcome {
  bool moved = false;
  std::size_t records = 0;
};

// The RFC 2396 unescaping of a trash record's Path value.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The keys and values of a .trashinfo file, with its first line under "header".
std::map<std::string, std::string> ParseTrashInfo(const std::string& content) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(content);
  std::string line;
  if (std::getline(lines, line)) {
    fields["header"] = line;
  }
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return fields;
}

constexpr const char* kNeedsTrash = "moving to the trash needs GIO's freedesktop.org Trash";

struct MoveToTrashTest : QelTest::TempDirTest {
  void SetUp() override {
    TempDirTest::SetUp();
    home_ = root_ / "home";
    data_ = root_ / "data";
    items_ = root_ / "items";
    fs::create_directory(home_);
    fs::create_directory(items_);
  }

  fs::path Trash() const { return data_ / "Trash"; }

  // Runs MoveToTrash(path) in a child whose HOME and XDG_DATA_HOME point into root_, optionally
  // as the unprivileged user. The exit code carries the result (bit 0) and the number of log
  // records (the bits above, at most 50).
  Outcome TrashInChild(const std::string& path, std::optional<uid_t> dropTo = std::nullopt) {
    const std::string home = home_.string();
    const std::string data = data_.string();
    const int code = QelTest::RunInChild(
        [&]() {
          if (!QelTest::SetEnvironmentInChild("HOME", home) ||
              !QelTest::SetEnvironmentInChild("XDG_DATA_HOME", data)) {
            return 124;
          }
          QelTest::LogCapture logs;
          const bool moved = MoveToTrash(ioPath(path));
          return (moved ? 1 : 0) +
                 2 * static_cast<int>(std::min<std::size_t>(logs.Records().size(), 50));
        },
        dropTo);
    EXPECT_GE(code, 0) << "child killed";
    EXPECT_LE(code, 101) << "child failed to run the move: " << code;
    return Outcome{(code & 1) != 0, static_cast<std::size_t>(code >> 1)};
  }

  // Checks the record info/NAME.trashinfo of the trashed entry `name` against the original path.
  void ExpectRecord(const std::string& name, const fs::path& original) {
    SCOPED_TRACE(name);
    const fs::path info = Trash() / "info" / (name + ".trashinfo");
    ASSERT_TRUE(fs::is_regular_file(info));
    const std::string content = QelTest::ReadFile(info);
    const auto fields = ParseTrashInfo(content);
    EXPECT_EQ(fields.count("header") ? fields.at("header") : "", "[Trash Info]");
    ASSERT_EQ(fields.count("Path"), 1u) << content;
    const std::string& path = fields.at("Path");
    // Percent-encoded: no raw space or byte outside ASCII survives.
    EXPECT_EQ(path.find(' '), std::string::npos) << path;
    EXPECT_TRUE(std::all_of(path.begin(), path.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    })) << path;
    EXPECT_EQ(PercentDecode(path), original.string());
    ASSERT_EQ(fields.count("DeletionDate"), 1u) << content;
    EXPECT_TRUE(std::regex_match(fields.at("DeletionDate"),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")))
        << fields.at("DeletionDate");
  }

  // The names in Trash/files.
  std::set<std::string> TrashedNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Trash() / "files")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path home_, data_, items_;
};

TEST_F(MoveToTrashTest, FileLandsInTrashFilesWithItsRecord) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  const std::string name = "my report \xC3\xA9t\xC3\xA9 #1.txt";
  const fs::path item = items_ / name;
  QelTest::WriteFile(item, "payload");

  const Outcome outcome = TrashInChild(item.string());
  EXPECT_TRUE(outcome.moved);
  EXPECT_EQ(outcome.records, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  ASSERT_EQ(TrashedNames(), std::set<std::string>{name});
  EXPECT_EQ(QelTest::ReadFile(Trash() / "files" / name), "payload");
  ExpectRecord(name, item);
}

TEST_F(MoveToTrashTest, TwoItemsOfTheSameNameLandUnderDistinctNames) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  const fs::path first = items_ / "a" / "report.txt";
  const fs::path second = items_ / "b" / "report.txt";
  fs::create_directories(first.parent_path());
  fs::create_directories(second.parent_path());
  QelTest::WriteFile(first, "first");
  QelTest::WriteFile(second, "second");

  EXPECT_TRUE(TrashInChild(first.string()).moved);
  EXPECT_TRUE(TrashInChild(second.string()).moved);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));

  const std::set<std::string> names = TrashedNames();
  ASSERT_EQ(names.size(), 2u);
  std::map<std::string, fs::path> originals = {{"first", first}, {"second", second}};
  for (const std::string& name : names) {
    const std::string content = QelTest::ReadFile(Trash() / "files" / name);
    ASSERT_EQ(originals.count(content), 1u) << name << ": " << content;
    ExpectRecord(name, originals.at(content));
    originals.erase(content);
  }
  EXPECT_TRUE(originals.empty());
}

TEST_F(MoveToTrashTest, DirectoryTreeIsTrashedWhole) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  const fs::path tree = items_ / "tree";
  fs::create_directories(tree / "sub" / "deeper");
  QelTest::WriteFile(tree / "top.txt", "top");
  QelTest::WriteFile(tree / "sub" / "inner.txt", "inner");

  const Outcome outcome = TrashInChild(tree.string());
  EXPECT_TRUE(outcome.moved);
  EXPECT_EQ(outcome.records, 0u);
  EXPECT_FALSE(fs::exists(tree));
  const fs::path trashed = Trash() / "files" / "tree";
  EXPECT_EQ(QelTest::ReadFile(trashed / "top.txt"), "top");
  EXPECT_EQ(QelTest::ReadFile(trashed / "sub" / "inner.txt"), "inner");
  EXPECT_TRUE(fs::is_directory(trashed / "sub" / "deeper"));
  ExpectRecord("tree", tree);
}

TEST_F(MoveToTrashTest, SymbolicLinkIsMovedAsTheLinkAndItsTargetStays) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  const fs::path target = items_ / "target.txt";
  const fs::path link = items_ / "link";
  QelTest::WriteFile(target, "target");
  fs::create_symlink("target.txt", link);

  const Outcome outcome = TrashInChild(link.string());
  EXPECT_TRUE(outcome.moved);
  EXPECT_EQ(outcome.records, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(QelTest::ReadFile(target), "target");
  const fs::path trashed = Trash() / "files" / "link";
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(trashed)));
  EXPECT_EQ(fs::read_symlink(trashed), fs::path("target.txt"));
  EXPECT_EQ(TrashedNames(), std::set<std::string>{"link"});
  ExpectRecord("link", link);
}

TEST_F(MoveToTrashTest, NothingThereReturnsFalseCreatesNothingLogsNothing) {
  fs::create_symlink("nowhere", items_ / "dangling");
  const fs::path cases[] = {items_ / "missing", items_ / "dangling"};
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path.string());
    const Outcome outcome = TrashInChild(path.string());
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.records, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(items_ / "dangling")));
  EXPECT_TRUE(fs::is_empty(home_));
}

// A failed move leaves the item and is logged once with the GIO error code that the platform
// layer passes on. The child checks the record itself and reports 0 when it matches.
int FailedMoveInChild(const std::string& path, const fs::path& home, const fs::path& data,
                      std::optional<uid_t> dropTo, const std::string& expected) {
  return QelTest::RunInChild(
      [&]() {
        if (!QelTest::SetEnvironmentInChild("HOME", home) ||
            !QelTest::SetEnvironmentInChild("XDG_DATA_HOME", data)) {
          return 124;
        }
        QelTest::LogCapture logs;
        if (MoveToTrash(ioPath(path))) {
          return 1;
        }
        const auto records = logs.Records();
        if (records.size() != 1) {
          return 2;
        }
        if (records[0].severity != google::GLOG_ERROR) {
          return 3;
        }
        return records[0].message == expected ? 0 : 4;
      },
      dropTo);
}

constexpr const char* kChildCodes = "1 moved, 2 not one record, 3 not ERROR, 4 other text; ";

TEST_F(MoveToTrashTest, MissingHomeFailsWithNotFound) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  const fs::path item = items_ / "kept.txt";
  QelTest::WriteFile(item, "kept");
  const std::string expected = "Moving to trash failed with code:1";  // G_IO_ERROR_NOT_FOUND
  EXPECT_EQ(FailedMoveInChild(item.string(), root_ / "no-home", data_, std::nullopt, expected), 0)
      << kChildCodes << expected;
  EXPECT_EQ(QelTest::ReadFile(item), "kept");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
}

TEST_F(MoveToTrashTest, UnwritableDirectoryFailsWithPermissionDenied) {
  QEL_REQUIRE_LINUX_PLATFORM(kNeedsTrash);
  // The unprivileged user may enter root_ and items_ and owns its home, but may not change
  // items_, so the item cannot be renamed into the trash.
  const fs::path item = items_ / "kept.txt";
  QelTest::WriteFile(item, "kept");
  ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(items_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home_.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  const std::string expected =
      "Moving to trash failed with code:14";  // G_IO_ERROR_PERMISSION_DENIED
  EXPECT_EQ(FailedMoveInChild(item.string(), home_, home_ / "data", QelTest::kNobody, expected), 0)
      << kChildCodes << expected;
  EXPECT_EQ(QelTest::ReadFile(item), "kept");
}

#if defined(QEL_PLATFORM_POSIX)
// The posix layer has no trash: an existing file, directory or symbolic link stays where it is,
// and the failed move is logged once with the layer's status for it, as any failed step is.
TEST_F(MoveToTrashTest, PosixLayerHasNoTrashAndLogsTheFailedMove) {
  QelTest::WriteFile(items_ / "kept.txt", "kept");
  fs::create_directory(items_ / "dir");
  fs::create_symlink("kept.txt", items_ / "link");
  const std::string expected = "Moving to trash failed with code:-4";  // kTrashUnsupported
  for (const char* name : {"kept.txt", "dir", "link"}) {
    SCOPED_TRACE(name);
    const fs::path item = items_ / name;
    EXPECT_EQ(FailedMoveInChild(item.string(), home_, data_, std::nullopt, expected), 0)
        << kChildCodes << expected;
    EXPECT_TRUE(fs::exists(fs::symlink_status(item)));
  }
  EXPECT_EQ(QelTest::ReadFile(items_ / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(items_ / "link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
  EXPECT_TRUE(fs::is_empty(home_));
}
#endif

}  // namespace
