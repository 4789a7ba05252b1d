// Tests of Filesystem/FileUtils: free paths for new files, file and directory-tree helpers,
// temporary directories and the suffix functions.
#include "Filesystem/FileUtils.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>
#include <utf8.h>

#include "Support/ForkedChild.h"
#include "Support/LinkSwapper.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

using QelTest::ReadFile;
using QelTest::WriteFile;

// Every entry below `dir`, as relative paths, with a marker for directories and links.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string name = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    names.insert(name);
  }
  return names;
}

// Restores the working directory when it goes.
struct WorkingDirectory {
  explicit WorkingDirectory(const fs::path& dir) : saved(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;  // the test has already failed if this goes wrong
    fs::current_path(saved, ignored);
  }
  fs::path saved;
};

// Replaces every "{d}" in `text` by `dir`.
std::string Expand(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at)) {
    text.replace(at, 3, dir);
    at += dir.size();
  }
  return text;
}

// Makes `dir` (and what lies directly in it) reachable for the unprivileged user.
void OpenForNobody(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// A directory owned by the unprivileged user, for what a dropped child writes.
fs::path MakeNobodyDir(const fs::path& path) {
  fs::create_directory(path);
  EXPECT_EQ(::chown(path.c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  return path;
}

using FileUtilsTest = QelTest::TempDirTest;

// --- UpdateFilePathIfExist ------------------------------------------------------------------

TEST_F(FileUtilsTest, UpdateFilePathIfExistWorkedExamples) {
  struct Case {
    const char* given;
    const char* extension;
    bool isDirectory;
    std::vector<const char*> taken;  // empty: no taken set
    std::vector<const char*> onDisk;
    const char* expected;
    bool relative;  // run with the row's directory as working directory
  };
  const Case cases[] = {
      {"{d}/report", "txt", false, {}, {}, "{d}/report.txt", false},
      {"{d}/report", ".txt", false, {}, {}, "{d}/report.txt", false},
      {"{d}/report",
       "txt",
       false,
       {},
       {"report.txt", "report (1).txt"},
       "{d}/report (2).txt",
       false},
      {"{d}/report.doc", "txt", false, {}, {}, "{d}/report.txt", false},
      {"{d}/report.txt", "", false, {}, {}, "{d}/report", false},
      {"{d}/release 1.5", "txt", false, {}, {}, "{d}/release 1.txt", false},
      {"{d}/archive.tar", "gz", false, {}, {"archive.gz"}, "{d}/archive (1).gz", false},
      {"{d}/report (1)", "txt", false, {}, {"report (1).txt"}, "{d}/report (1) (1).txt", false},
      {"{d}", "png", true, {}, {}, "{d}/(1).png", false},
      {"{d}", "png", true, {}, {"(1).png"}, "{d}/(1) (1).png", false},
      {"{d}", "png", true, {}, {"(1).png", "(1) (1).png"}, "{d}/(1) (2).png", false},
      {"{d}/a", "txt", false, {"{d}/a.txt", "{d}/a (1).txt"}, {}, "{d}/a (2).txt", false},
      {"{d}/a", "txt", false, {"{d}/a (1).txt"}, {"a.txt"}, "{d}/a (2).txt", false},
      {"{d}/  notes", "txt", false, {}, {}, "{d}/notes.txt", false},
      {"{d}/  notes", "txt", false, {}, {"notes.txt"}, "{d}/notes (1).txt", false},
      {"{d}/", "txt", false, {}, {}, "{d}/(1).txt", false},
      {"{d}/", "txt", false, {}, {".txt"}, "{d}/(1).txt", false},
      {"{d}/", "txt", false, {}, {"(1).txt"}, "{d}/(1) (1).txt", false},
      {"report", "txt", false, {}, {}, "report.txt", true},
      {"report", "txt", false, {}, {"report.txt"}, "report (1).txt", true},
      // A final component that names no file ('.' after a trailing separator, '..') is the
      // directory itself: it is never handed out, nor numbered as '. (1)'; the counter names it.
      {"{d}/", "", false, {}, {}, "{d}/(1)", false},
      {"{d}/", "", false, {"{d}/(1)"}, {}, "{d}/(1) (1)", false},
      {"{d}/", "", false, {}, {"(1)"}, "{d}/(1) (1)", false},
      {"{d}/sub/", "", false, {}, {}, "{d}/sub/(1)", false},
      {"{d}/sub/..", "", false, {}, {}, "{d}/sub/(1)", false},
      {"{d}/", "..", false, {}, {}, "{d}/(1)", false},
      {"{d}/  ", ".", false, {}, {}, "{d}/(1)", false},
  };
  int row = 0;
  for (const Case& c : cases) {
    const fs::path dir = root_ / ("row" + std::to_string(row++));
    SCOPED_TRACE(dir.string() + ": " + c.given + " + " + c.extension);
    fs::create_directory(dir);
    std::set<std::string> before;
    for (const char* name : c.onDisk) {
      WriteFile(dir / name, "x");
      before.insert(name);
    }
    std::set<ioPath> taken;
    for (const char* path : c.taken) {
      taken.insert(ioPath(Expand(path, dir.string())));
    }
    ioPath path(Expand(c.given, dir.string()));
    {
      std::optional<WorkingDirectory> cwd;
      if (c.relative) {
        cwd.emplace(dir);
      }
      UpdateFilePathIfExist(c.taken.empty() ? nullptr : &taken, c.isDirectory, c.extension, &path);
    }
    EXPECT_EQ(path.utf8string(), Expand(c.expected, dir.string()));
    EXPECT_EQ(Listing(dir), before) << "only a path is made, nothing on disk";
  }
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistDirectoryFlagAndTakenSet) {
  // The directory flag's "(1)" name is numbered like any other, by disk and by the taken set.
  const std::set<ioPath> taken{ioPath(At("(1).png"))};
  ioPath path(root_.string());
  UpdateFilePathIfExist(&taken, true, "png", &path);
  EXPECT_EQ(path.utf8string(), At("(1) (1).png"));

  // An empty path with the flag set becomes the relative '(1)' name.
  fs::create_directory(At("cwd"));
  WorkingDirectory cwd(At("cwd"));
  ioPath empty;
  UpdateFilePathIfExist(nullptr, true, "", &empty);
  EXPECT_EQ(empty.utf8string(), "(1)");
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistTakenSetWithAndWithoutDisk) {
  WriteFile(At("a.txt"), "x");
  WriteFile(At("a (2).txt"), "x");
  struct Case {
    const char* label;
    std::set<std::string> taken;
    std::string expected;
  };
  const Case cases[] = {
      // An empty set makes only the disk count.
      {"empty set", {}, At("a (1).txt")},
      // Disk numbers first (a.txt), then the set forces (1) away, and the disk (2).
      {"set and disk", {At("a (1).txt")}, At("a (3).txt")},
      // A set holding paths that are not the result changes nothing.
      {"unrelated set", {At("b.txt")}, At("a (1).txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::set<ioPath> taken;
    for (const std::string& p : c.taken) {
      taken.insert(ioPath(p));
    }
    ioPath path(At("a"));
    UpdateFilePathIfExist(&taken, false, "txt", &path);
    EXPECT_EQ(path.utf8string(), c.expected);
  }
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistDanglingLinkAndMissingDirectory) {
  fs::create_symlink(At("nowhere"), At("a.txt"));
  ioPath dangling(At("a"));
  UpdateFilePathIfExist(nullptr, false, "txt", &dangling);
  EXPECT_EQ(dangling.utf8string(), At("a.txt")) << "a dangling link counts as free";

  // In a missing directory nothing is numbered, but the name is still normalised.
  ioPath missing(At("missing/   spaced"));
  UpdateFilePathIfExist(nullptr, false, "txt", &missing);
  EXPECT_EQ(missing.utf8string(), At("missing/spaced.txt"));
  EXPECT_FALSE(fs::exists(At("missing")));
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistLeadingSpacesThenNumbering) {
  // Stripping the spaces reveals a taken name, which the next pass numbers; a space-led numbered
  // name made from a stem-less file ('.txt' -> ' (1).txt') is stripped again.
  WriteFile(At("x.txt"), "x");
  WriteFile(At("x (1).txt"), "x");
  ioPath path(At("   x"));
  UpdateFilePathIfExist(nullptr, false, "txt", &path);
  EXPECT_EQ(path.utf8string(), At("x (2).txt"));
}

// `count` copies of `text`.
std::string Repeat(const std::string& text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += text;
  }
  return out;
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistOverlongNames) {
  // Each row asks twice in a directory that does not exist (so that every existence query
  // answers no): once alone, once with the first answer taken. Directories are made exactly
  // `bytes` long under the missing 'nx', so that every length below is exact.
  const std::string nx = At("nx");
  ASSERT_LE(nx.size() + 2, 27u) << "the scratch root is too long for these rows";
  const auto missing = [&](std::size_t bytes) {
    return nx + "/" + std::string(bytes - nx.size() - 1, 'm');
  };
  const std::string d27 = missing(27);
  const std::string d40 = missing(40);
  const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
  // The name of the file-name fuzzer's finding: several levels, the last of them a name of an
  // extension alone, which the empty extension removes. Repeated past 1100 bytes as the fuzzer
  // does, in a 27-byte directory as the fuzzer's scratch one, its directory part is 1017 bytes.
  const std::string fuzzed = "qelfutmp/qelfuz--bSU3TP/.tx" + std::string(11, '\\') + "J" +
                             std::string(28, '\\') + "  notes" + std::string(62, '\\') + "tt";
  const std::string fuzzedPath = d27 + "/" + Repeat(fuzzed, 8);
  const std::string fuzzedDir = fuzzedPath.substr(0, fuzzedPath.rfind('/'));
  ASSERT_EQ(fuzzedDir.size(), 1017u);

  struct Outcome {
    bool raises;       // utf8::not_enough_room
    std::string path;  // the answer, or the value `*path` keeps when the call raises
  };
  struct Case {
    std::string label;
    std::string given;
    const char* extension;
    Outcome first;
    Outcome second;  // with the first answer taken; not asked, {true, ""}, when the first raises
  };
  const Case cases[] = {
      {"ASCII letters: cut to exactly 1024 bytes, and numbered within them",
       d40 + "/" + std::string(2000, 'a'),
       "txt",
       {false, d40 + "/" + std::string(979, 'a') + ".txt"},
       {false, d40 + "/" + std::string(975, 'a') + " (1).txt"}},
      {"multi-byte letters: cut on character boundaries",
       d40 + "/" + Repeat(euro, 400),
       "txt",
       {false, d40 + "/" + Repeat(euro, 326) + ".txt"},
       {false, d40 + "/" + Repeat(euro, 325) + " (1).txt"}},
      {"invalid bytes that remain become '-'",
       d40 + "/\xFF" + std::string(1100, 'b'),
       "txt",
       {false, d40 + "/-" + std::string(978, 'b') + ".txt"},
       {false, d40 + "/-" + std::string(974, 'b') + " (1).txt"}},
      {"a name with separators: only its last component is the name, never cut through",
       fuzzedPath,
       "",
       {false, fuzzedDir + "/(1)"},
       {false, fuzzedDir + "/(1 (1)"}},
      {"a short name with three bytes to spare: the number is kept, the stem gives way",
       missing(1010) + "/report",
       "txt",
       {false, missing(1010) + "/report.txt"},
       {false, missing(1010) + "/repor (1).txt"}},
      {"a short name in a long directory stays as it is",
       missing(1030) + "/report",
       "txt",
       {false, missing(1030) + "/report.txt"},
       {false, missing(1030) + "/report (1).txt"}},
      {"a stem-less name whose counter name does not fit beside the directory",
       missing(1019) + "/",
       "txt",
       {true, missing(1019) + "/.txt"},
       {true, ""}},
      {"shortening that would leave '..' (stem '.b' cut to '.')",
       missing(1021) + "/." + std::string(1100, 'b') + ".",
       ".",
       {true, missing(1021) + "/." + std::string(1100, 'b') + "."},
       {true, ""}},
      {"shortening that would leave '.' (stem 'x' cut to nothing)",
       missing(1022) + "/" + std::string(1100, 'x') + ".",
       ".",
       {true, missing(1022) + "/" + std::string(1100, 'x') + "."},
       {true, ""}},
      {"the directory alone takes 1023 bytes: no name fits beside it",
       missing(1023) + "/" + std::string(1100, 'n'),
       "",
       {true, missing(1023) + "/" + std::string(1100, 'n')},
       {true, ""}},
      {"a directory over 1024 bytes is never shortened",
       missing(1101) + "/" + std::string(1100, 'n'),
       "txt",
       {true, missing(1101) + "/" + std::string(1100, 'n') + ".txt"},
       {true, ""}},
      {"the extension '.' under a directory over 1024 bytes",
       missing(1101) + "/" + std::string(1100, 'n'),
       ".",
       {true, missing(1101) + "/" + std::string(1100, 'n') + "."},
       {true, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ioPath stepFour(c.given);
    stepFour.replace_extension(ioPath(c.extension));
    // One call: the expected answer, in the directory of the path after the extension step.
    const auto ask = [&](const std::set<ioPath>* taken, const Outcome& expected) {
      ioPath path(c.given);
      if (expected.raises) {
        EXPECT_THROW(UpdateFilePathIfExist(taken, false, c.extension, &path),
                     utf8::not_enough_room);
      } else {
        EXPECT_NO_THROW(UpdateFilePathIfExist(taken, false, c.extension, &path));
        EXPECT_EQ(path.parent_path(), stepFour.parent_path());
      }
      EXPECT_EQ(path.utf8string().size(), expected.path.size());
      EXPECT_EQ(path.utf8string(), expected.path);
      return path;
    };
    const ioPath first = ask(nullptr, c.first);
    if (!c.first.raises) {
      const std::set<ioPath> taken{first};
      (void)ask(&taken, c.second);
    }
  }
  EXPECT_FALSE(fs::exists(nx)) << "only a path is made, nothing on disk";
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistNumbersAnOverlongNameThatIsTaken) {
  // The first answer for an overlong name is taken: the numbered candidate must be shortened
  // with its number kept, or shortening strips " (1)" again and the search never ends. Run in a
  // child with an alarm, so a search that does not end fails the test instead of hanging it.
  const std::string dir = At("nx");  // missing: nothing exists there
  const std::string name = dir + "/" + std::string(1100, 'a');
  const int status = QelTest::RunInChild([&] {
    ::alarm(20);
    ioPath first(name);
    UpdateFilePathIfExist(nullptr, false, "txt", &first);
    const std::set<ioPath> taken{first};
    ioPath second(name);
    UpdateFilePathIfExist(&taken, false, "txt", &second);
    const std::string text = second.utf8string();
    const std::string expected = dir + "/" + std::string(1024 - dir.size() - 9, 'a') + " (1).txt";
    if (taken.count(second) != 0) {
      return 1;
    }
    if (text != expected) {
      return 2;
    }
    // Two names taken: the counter moves on and the stem gives way to the longer number.
    std::set<ioPath> both{first, second};
    for (int i = 2; i <= 12; ++i) {
      ioPath next(name);
      UpdateFilePathIfExist(&both, false, "txt", &next);
      if (both.count(next) != 0 || next.utf8string().size() > 1024 || !CheckValidFilename(next)) {
        return 3;
      }
      both.insert(next);
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "-1: the search did not end within 20 s";
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistFailuresLeaveTheExtensionStepValue) {
  // A name of spaces only: nothing is left to shorten.
  const std::string spaces = At("   ");
  ioPath onlySpaces(spaces);
  EXPECT_THROW(UpdateFilePathIfExist(nullptr, false, "", &onlySpaces), utf8::not_enough_room);
  EXPECT_EQ(onlySpaces.utf8string(), spaces);

  // An overlong stem ending in an encoded surrogate cannot be stepped back over.
  const std::string bad = At("nx") + "/" + std::string(1100, 'c') + "\xED\xA0\x80";
  ioPath badTail(bad + ".doc");
  EXPECT_THROW(UpdateFilePathIfExist(nullptr, false, "txt", &badTail), utf8::invalid_code_point);
  EXPECT_EQ(badTail.utf8string(), bad + ".txt");

  // A name longer than the file system allows, in an existing directory: the existence query
  // fails and its error is not absorbed. The directory flag's "(1)" stays in the path.
  const std::string longName = At(std::string(300, 'n'));
  ioPath tooLong(longName);
  EXPECT_THROW(UpdateFilePathIfExist(nullptr, true, "png", &tooLong),
               boost::filesystem::filesystem_error);
  EXPECT_EQ(tooLong.utf8string(), longName + "/(1).png");

  // A NUL byte in the name: cut short at the NUL the path would name the existing directory, and
  // numbering would never find a free candidate. The query refuses it instead.
  const std::string withNul = root_.string() + std::string("/\0report", 8);
  ioPath nul(withNul);
  EXPECT_THROW(UpdateFilePathIfExist(nullptr, false, "txt", &nul),
               boost::filesystem::filesystem_error);
  EXPECT_EQ(nul.utf8string(), withNul + ".txt");
  EXPECT_TRUE(Listing(root_).empty());

  // A root name with only separators after it: its final component is the root directory.
  ioPath rootOnly(std::string("//\x01//"));
  EXPECT_THROW(UpdateFilePathIfExist(nullptr, false, "", &rootOnly), utf8::not_enough_room);
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistNullPathDoesNothing) {
  const std::set<ioPath> taken{ioPath(At("a.txt"))};
  UpdateFilePathIfExist(&taken, true, "txt", nullptr);
  UpdateFilePathIfExist(nullptr, false, "", nullptr);
  EXPECT_TRUE(Listing(root_).empty());
  EXPECT_EQ(taken.size(), 1u);
}

TEST_F(FileUtilsTest, UpdateFilePathIfExistRaisesWhenTheDirectoryCannotBeSearched) {
  OpenForNobody(root_);
  fs::create_directory(At("closed"));
  fs::permissions(At("closed"), fs::perms::owner_all);
  const std::string inside = At("closed/a");
  const int status = QelTest::RunInChild(
      [&] {
        ioPath path(inside);
        try {
          UpdateFilePathIfExist(nullptr, false, "txt", &path);
        } catch (const boost::filesystem::filesystem_error&) {
          return path.utf8string() == inside + ".txt" ? 0 : 2;
        }
        return 1;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
}

// --- CheckValidFilename -----------------------------------------------------------------------

TEST(FileUtilsCheckValidFilename, Boundaries) {
  struct Case {
    std::string label;
    std::string path;
    bool valid;
  };
  const std::string dir = "/data/";
  const Case cases[] = {
      {"empty", "", false},
      {"1024 bytes", dir + std::string(1024 - dir.size(), 'a'), true},
      {"1025 bytes", dir + std::string(1025 - dir.size(), 'a'), false},
      {"1025 bytes, short name", std::string(1019, 'd') + "/a.txt", false},
      {"leading space", "/data/ a.txt", false},
      {"inner and trailing spaces", "/data/a b.txt ", true},
      {"root alone", "/", false},
      {"trailing separator", "/data/media/", true},
      {"bare name", "a.txt", true},
      {"space-led directory", "/ data/a.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CheckValidFilename(ioPath(c.path)), c.valid);
  }
}

// --- RemoveFile, FileExists, RemoveDir --------------------------------------------------------

TEST_F(FileUtilsTest, RemoveFileRemovesRegularFilesOnly) {
  WriteFile(At("f.txt"), "x");
  WriteFile(At("target.txt"), "t");
  fs::create_directory(At("dir"));
  fs::create_symlink(At("target.txt"), At("link"));
  fs::create_symlink(At("nowhere"), At("dangling"));
  fs::create_directory_symlink(At("dir"), At("dirlink"));

  EXPECT_TRUE(RemoveFile(At("f.txt")));
  EXPECT_FALSE(fs::exists(At("f.txt")));
  EXPECT_FALSE(RemoveFile(At("f.txt"))) << "already gone";
  EXPECT_FALSE(RemoveFile(ioPath()));
  EXPECT_FALSE(RemoveFile(At("dir")));
  EXPECT_FALSE(RemoveFile(At("dirlink")));
  EXPECT_FALSE(RemoveFile(At("dangling")));
  EXPECT_TRUE(RemoveFile(At("link"))) << "a link to a file is removed as the link";
  EXPECT_EQ(Listing(root_), (std::set<std::string>{"target.txt", "dir/", "dangling@", "dirlink@"}));
  EXPECT_EQ(ReadFile(At("target.txt")), "t");
}

TEST_F(FileUtilsTest, RemoveFileReportsFailedRemovalAndRaisesForUnsearchablePath) {
  OpenForNobody(root_);
  fs::create_directory(At("locked"));  // root's, 0755: nobody may not unlink in it
  OpenForNobody(At("locked"));
  WriteFile(At("locked/f"), "x");
  fs::create_directory(At("closed"));
  fs::permissions(At("closed"), fs::perms::owner_all);
  const std::string locked = At("locked/f");
  const std::string closed = At("closed/f");
  const int status = QelTest::RunInChild(
      [&] {
        if (RemoveFile(locked)) {
          return 1;
        }
        try {
          (void)RemoveFile(closed);
          return 2;
        } catch (const boost::filesystem::filesystem_error&) {
        }
        try {
          (void)FileExists(closed);
          return 3;
        } catch (const boost::filesystem::filesystem_error&) {
        }
        try {
          (void)RemoveDir(closed);
          return 4;
        } catch (const boost::filesystem::filesystem_error&) {
        }
        return 0;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(locked), "x");
}

TEST_F(FileUtilsTest, FileExistsFollowsLinks) {
  WriteFile(At("f"), "x");
  fs::create_directory(At("dir"));
  fs::create_symlink(At("f"), At("link"));
  fs::create_symlink(At("missing"), At("dangling"));
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {{"f", true},         {"dir", true},      {"link", true},
                        {"dangling", false}, {"missing", false}, {"f/below", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(At(c.name)), c.exists);
  }
}

TEST_F(FileUtilsTest, RemoveDirRemovesWholeTreesOnly) {
  WriteFile(At("file"), "x");
  fs::create_directories(At("tree/a/b"));
  WriteFile(At("tree/1"), "1");
  WriteFile(At("tree/a/b/2"), "2");
  fs::create_directory(At("kept"));
  WriteFile(At("kept/k"), "k");
  fs::create_directory_symlink(At("kept"), At("tree/a/tokept"));

  EXPECT_FALSE(RemoveDir(At("file")));
  EXPECT_FALSE(RemoveDir(At("missing")));
  EXPECT_TRUE(RemoveDir(At("tree")));
  EXPECT_FALSE(fs::exists(At("tree")));
  // A link inside the tree goes as the link; what it points at stays.
  EXPECT_EQ(Listing(root_), (std::set<std::string>{"file", "kept/", "kept/k"}));
  EXPECT_EQ(ReadFile(At("file")), "x");
}

// The tree removed is the one the path names, however it is spelt: a link to a directory goes as
// the link (what it leads to stays), a path ending in ".." names the directory it leads to, a
// trailing slash changes nothing.
TEST_F(FileUtilsTest, RemoveDirRemovesWhatThePathNames) {
  struct Case {
    const char* path;  // below the test directory
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"linked", {"kept/", "kept/k", "tree/", "tree/a/", "tree/a/b/", "tree/a/b/2", "tree/1"}},
      {"tree/a/..", {"kept/", "kept/k", "linked@"}},
      {"tree/a/b/../", {"kept/", "kept/k", "linked@", "tree/", "tree/1"}},
      {"tree//", {"kept/", "kept/k", "linked@"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(root_);
    fs::create_directories(At("tree/a/b"));
    WriteFile(At("tree/1"), "1");
    WriteFile(At("tree/a/b/2"), "2");
    fs::create_directory(At("kept"));
    WriteFile(At("kept/k"), "k");
    fs::create_directory_symlink(At("kept"), At("linked"));
    EXPECT_TRUE(RemoveDir(At(c.path)));
    EXPECT_EQ(Listing(root_), c.left);
  }
}

TEST_F(FileUtilsTest, RemoveDirReportsPartialFailure) {
  OpenForNobody(root_);
  const fs::path tree = MakeNobodyDir(root_ / "tree");
  WriteFile(tree / "mine", "m");
  ASSERT_EQ(::chown((tree / "mine").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  fs::create_directory(tree / "roots");  // root's 0755: its file cannot be removed by nobody
  OpenForNobody(tree / "roots");
  WriteFile(tree / "roots" / "r", "r");
  const int status =
      QelTest::RunInChild([&] { return RemoveDir(tree.string()) ? 1 : 0; }, QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(tree / "roots" / "r"));
}

// An empty directory its remover may not read still goes, as rmdir takes it: the walk cannot
// open it, and that is no failure of the removal when its parent lets the entry go.
TEST_F(FileUtilsTest, RemoveDirTakesAnEmptyDirectoryItCannotRead) {
  OpenForNobody(root_);
  const fs::path tree = MakeNobodyDir(MakeNobodyDir(root_ / "owned") / "tree");
  WriteFile(tree / "mine", "m");
  MakeNobodyDir(tree / "sealed");
  fs::permissions(tree / "sealed", fs::perms::none);
  const int status =
      QelTest::RunInChild([&] { return RemoveDir(tree.string()) ? 0 : 1; }, QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(tree));
}

// --- CopyDir ----------------------------------------------------------------------------------

struct CopyDirTest : QelTest::TempDirTest {
  void SetUp() override {
    QelTest::TempDirTest::SetUp();
    fs::create_directories(At("src/sub/deeper"));
    fs::create_directory(At("src/empty"));
    WriteFile(At("src/a.txt"), "alpha");
    WriteFile(At("src/sub/b.txt"), "beta");
    WriteFile(At("src/sub/deeper/c.txt"), "gamma");
  }
  const std::set<std::string> tree_{"a.txt",     "empty/",      "sub/",
                                    "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt"};
};

TEST_F(CopyDirTest, NestedTreeIntoMissingTarget) {
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  EXPECT_EQ(Listing(At("dst")), tree_);
  EXPECT_EQ(ReadFile(At("dst/a.txt")), "alpha");
  EXPECT_EQ(ReadFile(At("dst/sub/b.txt")), "beta");
  EXPECT_EQ(ReadFile(At("dst/sub/deeper/c.txt")), "gamma");
  EXPECT_EQ(Listing(At("src")), tree_) << "the source is left alone";
}

TEST_F(CopyDirTest, IntoExistingTargetKeepsOtherContentAndReplacesSameNames) {
  fs::create_directories(At("dst/sub"));
  WriteFile(At("dst/a.txt"), "old alpha, longer than the new one");
  WriteFile(At("dst/keep.txt"), "keep");
  WriteFile(At("dst/sub/mine"), "mine");
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  std::set<std::string> expected = tree_;
  expected.insert({"keep.txt", "sub/mine"});
  EXPECT_EQ(Listing(At("dst")), expected);
  EXPECT_EQ(ReadFile(At("dst/a.txt")), "alpha");
  EXPECT_EQ(ReadFile(At("dst/keep.txt")), "keep");
  EXPECT_EQ(ReadFile(At("dst/sub/mine")), "mine");
}

TEST_F(CopyDirTest, RefusedSourcesAndTargetsCreateNothing) {
  WriteFile(At("plain"), "p");
  struct Case {
    const char* label;
    std::string source, target;
  };
  const Case cases[] = {
      {"missing parent of target", At("src"), At("no/dst")},
      {"missing source", At("nothing"), At("dst")},
      {"regular file as source", At("plain"), At("dst")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(CopyDir(c.source, c.target));
    EXPECT_EQ(Listing(root_.string()).count("no/"), 0u);
    EXPECT_FALSE(fs::exists(At("dst")));
  }
}

TEST_F(CopyDirTest, EmptySourceMakesEmptyTarget) {
  EXPECT_TRUE(CopyDir(At("src/empty"), At("dst")));
  EXPECT_TRUE(fs::is_directory(At("dst")));
  EXPECT_TRUE(fs::is_empty(At("dst")));
}

TEST_F(CopyDirTest, LinksAreCopiedAsWhatTheyPointAt) {
  fs::create_directory(At("other"));
  WriteFile(At("other/x.txt"), "x");
  fs::create_symlink(At("src/a.txt"), At("src/sub/alias.txt"));
  fs::create_directory_symlink(At("other"), At("src/otherlink"));
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  EXPECT_FALSE(fs::is_symlink(At("dst/sub/alias.txt")));
  EXPECT_EQ(ReadFile(At("dst/sub/alias.txt")), "alpha");
  EXPECT_FALSE(fs::is_symlink(At("dst/otherlink")));
  EXPECT_TRUE(fs::is_directory(At("dst/otherlink")));
  EXPECT_EQ(ReadFile(At("dst/otherlink/x.txt")), "x");
}

TEST_F(CopyDirTest, DanglingLinkFails) {
  fs::create_symlink(At("nowhere"), At("src/sub/dangling"));
  EXPECT_FALSE(CopyDir(At("src"), At("dst")));
  EXPECT_FALSE(fs::exists(At("dst/sub/dangling")));
  EXPECT_TRUE(fs::is_directory(At("dst"))) << "nothing is undone";
}

// An unprivileged user copies a nested tree whole: each directory the copy makes lets its
// owner make the entries below it.
TEST_F(CopyDirTest, UnprivilegedUserCopiesANestedTreeWhole) {
  for (const char* dir : {"", "src", "src/sub", "src/sub/deeper", "src/empty"}) {
    OpenForNobody(At(dir));
  }
  const fs::path out = MakeNobodyDir(root_ / "out");
  const int status = QelTest::RunInChild(
      [&] { return CopyDir(At("src"), (out / "copy").string()) ? 0 : 1; }, QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Listing(out / "copy"), tree_);
}

TEST_F(CopyDirTest, UnreadableEntriesFailAsUnprivilegedUser) {
  // Everything readable by nobody except one file (or one directory below the top); the top
  // source unreadable raises, as the opening of its listing is not guarded.
  fs::create_directory(At("secret"));
  WriteFile(At("secret/s"), "s");
  fs::permissions(At("secret"), fs::perms::owner_all);
  fs::create_directories(At("withfile"));
  WriteFile(At("withfile/ok"), "ok");
  WriteFile(At("withfile/closed"), "c");
  fs::permissions(At("withfile/closed"), fs::perms::none);
  fs::create_directories(At("withdir/closed"));
  fs::permissions(At("withdir/closed"), fs::perms::owner_all);
  for (const char* dir : {"", "withfile", "withdir"}) {
    OpenForNobody(At(dir));
  }
  const fs::path out = MakeNobodyDir(root_ / "out");
  const int status = QelTest::RunInChild(
      [&] {
        if (CopyDir(At("withfile"), (out / "f").string())) {
          return 1;
        }
        if (CopyDir(At("withdir"), (out / "d").string())) {
          return 2;
        }
        try {
          (void)CopyDir(At("secret"), (out / "s").string());
          return 3;
        } catch (const boost::filesystem::filesystem_error&) {
        }
        try {
          (void)CopyDir(At("secret/inside"), (out / "i").string());
          return 4;  // the unguarded status query of the source must raise
        } catch (const boost::filesystem::filesystem_error&) {
        }
        return 0;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(out / "f" / "closed"));
  EXPECT_TRUE(fs::is_directory(out / "d" / "closed")) << "nothing is undone";
  EXPECT_FALSE(fs::exists(out / "i"));
}

TEST_F(CopyDirTest, NeverCopiesATreeIntoItself) {
  fs::create_directory_symlink(At("src"), At("alias"));
  const std::set<std::string> before = Listing(At("src"));
  struct Case {
    const char* label;
    std::string target;
  };
  const Case cases[] = {
      {"the source itself", At("src")},
      {"the source with a trailing separator", At("src/")},
      {"a missing directory inside", At("src/inner")},
      {"a missing directory deeper inside", At("src/sub/deeper/inner")},
      {"an existing directory inside", At("src/sub")},
      {"inside, through a link to the source", At("alias/inner")},
      {"inside, by a dot-dot detour", At("src/sub/../inner")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(CopyDir(At("src"), c.target));
    EXPECT_EQ(Listing(At("src")), before);
  }
  // Copying a directory beside or above the source is fine.
  EXPECT_TRUE(CopyDir(At("src/sub"), At("src/sub2")));
  EXPECT_EQ(ReadFile(At("src/sub2/deeper/c.txt")), "gamma");
}

TEST_F(CopyDirTest, LinkInTheTargetIsReplacedNotWrittenThrough) {
  WriteFile(At("victim"), "outside the tree");
  fs::create_directories(At("dst/sub"));
  fs::create_symlink("../victim", At("dst/a.txt"));
  fs::create_symlink("../../victim", At("dst/sub/b.txt"));
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  EXPECT_EQ(ReadFile(At("victim")), "outside the tree");
  EXPECT_FALSE(fs::is_symlink(At("dst/a.txt")));
  EXPECT_FALSE(fs::is_symlink(At("dst/sub/b.txt")));
  EXPECT_EQ(ReadFile(At("dst/a.txt")), "alpha");
  EXPECT_EQ(ReadFile(At("dst/sub/b.txt")), "beta");
  EXPECT_EQ(Listing(At("dst")), tree_) << "no temporary file left";
}

TEST_F(CopyDirTest, LinkWhereADirectoryGoesIsReplacedNotEntered) {
  // A link already in the target where a source directory goes is removed and a real directory
  // made in its place; whatever it pointed at (outside the tree, nothing, another directory of
  // the target, the source itself) is left as it was.
  struct Case {
    const char* label;
    std::string linkAt;    // below dst: where the source has a directory
    std::string linkText;  // what the link holds (relative to its own directory or absolute)
    std::string pointee;   // what the link leads to, absolute
  };
  const Case cases[] = {
      {"depth 1, a directory outside the tree", "sub", At("outside"), At("outside")},
      {"depth 2, a directory outside the tree", "sub/deeper", "../../outside", At("outside")},
      {"depth 1, dangling", "sub", At("nowhere"), At("nowhere")},
      {"depth 2, dangling", "sub/deeper", "nowhere", At("dst/sub/nowhere")},
      {"depth 1, a directory inside the target", "sub", "other", At("dst/other")},
      {"depth 2, a directory inside the target", "sub/deeper", At("dst/other"), At("dst/other")},
      {"depth 2, the source directory being copied", "sub/deeper", At("src/sub/deeper"),
       At("src/sub/deeper")},
      {"depth 1, the top of the source", "sub", At("src"), At("src")},
  };
  // The content of a copied file, or a note that it is missing (so that every case runs).
  const auto contentOf = [this](const std::string& relative) -> std::string {
    return fs::is_regular_file(At(relative)) ? ReadFile(At(relative)) : "(missing)";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("dst/other"));
    WriteFile(At("dst/other/mine"), "mine");
    fs::create_directory(At("outside"));
    WriteFile(At("outside/o.txt"), "o");
    fs::create_directories(fs::path(At("dst/" + c.linkAt)).parent_path());
    fs::create_symlink(c.linkText, At("dst/" + c.linkAt));
    const bool pointeeExisted = fs::exists(c.pointee);
    const std::set<std::string> pointeeBefore =
        pointeeExisted ? Listing(c.pointee) : std::set<std::string>{};

    EXPECT_TRUE(CopyDir(At("src"), At("dst")));
    EXPECT_FALSE(fs::is_symlink(At("dst/" + c.linkAt))) << "the link is still there";
    EXPECT_TRUE(fs::is_directory(At("dst/" + c.linkAt)));
    std::set<std::string> expected = tree_;
    expected.insert({"other/", "other/mine"});
    EXPECT_EQ(Listing(At("dst")), expected);
    EXPECT_EQ(contentOf("dst/sub/b.txt"), "beta");
    EXPECT_EQ(contentOf("dst/sub/deeper/c.txt"), "gamma");
    EXPECT_EQ(fs::exists(c.pointee), pointeeExisted) << "a dangling link's target was made";
    if (pointeeExisted) {
      EXPECT_EQ(Listing(c.pointee), pointeeBefore) << "written through the link";
    }
    EXPECT_EQ(Listing(At("outside")), std::set<std::string>{"o.txt"});
    EXPECT_EQ(Listing(At("src")), tree_) << "the source is left alone";
  }
}

TEST_F(CopyDirTest, TheTargetNamedByTheCallerMayBeALink) {
  // The caller named the top of the target: a link there is followed, as a link in the way of
  // a directory below it is not.
  fs::create_directory(At("real"));
  fs::create_directory_symlink(At("real"), At("dst"));
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  EXPECT_TRUE(fs::is_symlink(At("dst")));
  EXPECT_EQ(Listing(At("real")), tree_);
}

TEST_F(CopyDirTest, AFileWhereADirectoryGoesFailsAndStays) {
  fs::create_directory(At("dst"));
  WriteFile(At("dst/sub"), "a file");
  EXPECT_FALSE(CopyDir(At("src"), At("dst")));
  EXPECT_EQ(ReadFile(At("dst/sub")), "a file");
}

// A FIFO, a device or a socket is the copy's first failed entry: CopyDir stops there (never
// waiting on the FIFO), makes no such entry, and copies nothing listed after it.
TEST_F(CopyDirTest, SpecialFilesStopTheCopyWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
      {"character device",
       [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }},
      {"socket",
       [](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string text = p.string();
         if (fd < 0 || text.size() >= sizeof address.sun_path) {
           return false;
         }
         text.copy(address.sun_path, text.size());
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(At("flat"));
    fs::remove_all(At("out"));
    fs::create_directories(At("flat"));
    for (int i = 0; i < 40; ++i) {
      WriteFile(At("flat/f" + std::to_string(i)), "data");
    }
    ASSERT_TRUE(c.make(At("flat/special")));
    // The order CopyDir meets the entries in: the directory's own listing order.
    std::vector<std::string> order;
    for (const fs::directory_entry& entry : fs::directory_iterator(At("flat"))) {
      order.push_back(entry.path().filename().string());
    }
    const int status = QelTest::RunInChild([&] {
      ::alarm(20);
      return CopyDir(At("flat"), At("out")) ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "1: CopyDir answered true; -1: it blocked on the FIFO";
    bool after = false;
    for (const std::string& name : order) {
      const bool copied = fs::exists(fs::symlink_status(At("out/" + name)));
      if (name == "special") {
        EXPECT_FALSE(copied) << "a special entry was made";
        after = true;
      } else if (after) {
        EXPECT_FALSE(copied) << name << " was copied after the failed entry";
      } else {
        EXPECT_TRUE(copied) << name << " before the failed entry is missing";
      }
    }
  }
}

// A directory CopyDir makes is never more open than its source: private (0700) and
// group-searchable (0710) directories keep their modes, a read-only one (0500) gets its
// content all the same, and none is wider than its source while being filled.
TEST_F(CopyDirTest, MadeDirectoriesAreNeverWiderThanTheirSource) {
  fs::create_directories(At("modes/private/inner"));
  fs::create_directories(At("modes/group"));
  fs::create_directories(At("modes/readonly"));
  WriteFile(At("modes/private/inner/key"), "k");
  WriteFile(At("modes/group/g"), "g");
  WriteFile(At("modes/readonly/r"), "r");
  ::chmod(At("modes/private/inner").c_str(), 0700);
  ::chmod(At("modes/private").c_str(), 0700);
  ::chmod(At("modes/group").c_str(), 0710);
  ::chmod(At("modes/readonly").c_str(), 0500);
  ::chmod(At("modes").c_str(), 0750);
  const mode_t saved = ::umask(0);  // the widest a directory made at 0777 could get
  EXPECT_TRUE(CopyDir(At("modes"), At("copy")));
  ::umask(saved);
  for (const char* dir : {"", "private", "private/inner", "group", "readonly"}) {
    SCOPED_TRACE(dir);
    struct stat source {};
    struct stat copy {};
    ASSERT_EQ(::stat(At(std::string("modes/") + dir).c_str(), &source), 0);
    ASSERT_EQ(::stat(At(std::string("copy/") + dir).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, source.st_mode & 07777);
  }
  EXPECT_EQ(ReadFile(At("copy/readonly/r")), "r");
  EXPECT_EQ(ReadFile(At("copy/private/inner/key")), "k");
}

// Report.txt and report.txt, Data/ and data/ onto exFAT: CopyDir answers false, keeps the first
// of each and overwrites neither with the other.
TEST_F(CopyDirTest, CaseFoldingVolumeNeverReplacesWhatTheCopyMade) {
  fs::create_directories(At("fold/Data"));
  fs::create_directories(At("fold/data"));
  WriteFile(At("fold/Report.txt"), "upper");
  WriteFile(At("fold/report.txt"), "lower");
  WriteFile(At("fold/Data/common.txt"), "Data's");
  WriteFile(At("fold/data/common.txt"), "data's");
  const auto mount = QelTest::MountOrReportSkip(QelTest::ScratchMount::Kind::kExfat,
                                                root_ / "exfat", 64 << 20, "exFAT");
  if (!mount) {
    return;
  }
  for (const bool intoExisting : {false, true}) {
    SCOPED_TRACE(intoExisting ? "into an existing directory" : "into a new directory");
    const fs::path dst = mount->Path() / (intoExisting ? "existing" : "new");
    if (intoExisting) {
      fs::create_directories(dst);
    }
    // Which of each pair CopyDir meets first: the source's listing order.
    std::string firstFile;
    std::string firstDir;
    for (const fs::directory_entry& entry : fs::directory_iterator(At("fold"))) {
      const std::string name = entry.path().filename().string();
      if (firstFile.empty() && (name == "Report.txt" || name == "report.txt")) {
        firstFile = name;
      }
      if (firstDir.empty() && (name == "Data" || name == "data")) {
        firstDir = name;
      }
    }
    EXPECT_FALSE(CopyDir(At("fold"), dst.string()));
    // CopyDir stops at the first clash: whatever of a pair was copied is the first one's.
    if (fs::exists(dst / "report.txt")) {
      EXPECT_EQ(ReadFile(dst / "report.txt"), firstFile == "Report.txt" ? "upper" : "lower");
    }
    if (fs::exists(dst / "data/common.txt")) {
      EXPECT_EQ(ReadFile(dst / "data/common.txt"), firstDir == "Data" ? "Data's" : "data's");
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dst)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".qelcopy-", 0), std::string::npos)
          << "left behind: " << entry.path();
    }
  }
}

TEST_F(CopyDirTest, FullDiskKeepsTheOldTargetFileWhole) {
  using Kind = QelTest::ScratchMount::Kind;
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t bytes;   // the file system's size
    std::size_t newBytes;  // the new file: more than the file system holds
  };
  const Case cases[] = {{"tmpfs of 1 MiB", Kind::kTmpfs, 1 << 20, 2 << 20},
                        {"ext4 image of 16 MiB", Kind::kExt4, 16 << 20, 32 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    const fs::path place = root_ / (c.kind == Kind::kTmpfs ? "small-tmpfs" : "small-ext4");
    const auto mount = QelTest::ScratchMount::Mount(c.kind, place, c.bytes, &reason);
    if (!mount) {
      GTEST_SKIP() << reason;
    }
    const fs::path target = mount->Path() / "dst";
    fs::create_directory(target);
    const std::string oldContent(300 << 10, 'o');
    WriteFile(target / "a.txt", oldContent);
    WriteFile(At("src/a.txt"), std::string(c.newBytes, 'n'));
    EXPECT_FALSE(CopyDir(At("src"), target.string()));
    EXPECT_TRUE(ReadFile(target / "a.txt") == oldContent) << "the old file was cut";
    for (const fs::directory_entry& entry : fs::directory_iterator(target)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".qelcopy-", 0), std::string::npos)
          << "temporary file left: " << entry.path();
    }
  }
}

TEST_F(CopyDirTest, SparseFileStaysSparse) {
  const off_t size = off_t{64} << 20;
  QelTest::WriteSparseFile(At("src/sparse"), size,
                           {{0, "head"}, {off_t{30} << 20, std::string(1 << 20, 'x')}});
  const std::int64_t sourceBytes = QelTest::AllocatedBytes(At("src/sparse"));
  if (sourceBytes > (std::int64_t{8} << 20)) {
    GTEST_SKIP() << "the test directory's file system keeps no holes";
  }
  EXPECT_TRUE(CopyDir(At("src"), At("dst")));
  EXPECT_LE(QelTest::AllocatedBytes(At("dst/sparse")), sourceBytes + sourceBytes / 10 + (64 << 10));
  EXPECT_EQ(fs::file_size(At("dst/sparse")), static_cast<std::uintmax_t>(size));
  EXPECT_TRUE(ReadFile(At("dst/sparse")) == ReadFile(At("src/sparse")));
}

TEST_F(CopyDirTest, StopsAtALinkBackIntoTheCopy) {
  struct Case {
    const char* label;
    std::string linkTarget;
  };
  const Case cases[] = {
      {"link up to the source", At("src")},
      {"link up to a parent directory", At("src/sub")},
      {"link to the target", At("dst")},
      {"link to a directory holding the target", root_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(At("dst"));
    fs::create_directory(At("dst"));
    fs::create_directory_symlink(c.linkTarget, At("src/sub/deeper/loop"));
    EXPECT_FALSE(CopyDir(At("src"), At("dst")));
    // The copy stops where the loop begins: the link's copy is not even started.
    EXPECT_FALSE(fs::exists(At("dst/sub/deeper/loop")));
    EXPECT_TRUE(fs::is_directory(At("dst/sub/deeper"))) << "the walk got down to the link";
    fs::remove(At("src/sub/deeper/loop"));
  }
}

// Other processes swap directories of the target for links to a folder outside the tree, over
// and over, while CopyDir writes into them: the walk holds each target directory open, so
// nothing outside is created, changed or deleted and no staging file is left, in any round.
TEST_F(CopyDirTest, ASwappedTargetDirectoryNeverLeadsOutOfTheTree) {
  constexpr int kSwapped = 4;  // directories of the target, each with its own swapper
  fs::remove_all(At("src"));
  for (int d = 0; d < kSwapped; ++d) {
    const std::string dir = "src/sub" + std::to_string(d);
    fs::create_directories(At(dir + "/deeper"));
    for (int i = 0; i < 10; ++i) {
      WriteFile(At(dir + "/f" + std::to_string(i)), std::string(4096, static_cast<char>('a' + i)));
    }
    WriteFile(At(dir + "/deeper/g0"), "new");
  }
  // 60 rounds, or up to 1,200 until one round has met the link (a busy machine may meet it in
  // fewer rounds).
  int rounds = 0;
  int met = 0;         // rounds whose walk found a link where a directory had been
  int overlapped = 0;  // rounds in which a swap happened while the copy ran
  const auto goOn = [&] { return rounds < (met == 0 ? 1200 : 60); };
  while (goOn()) {
    ++rounds;
    fs::remove_all(At("dst"));
    fs::remove_all(At("outside"));
    fs::create_directories(At("outside/deeper"));
    for (int i = 0; i < 10; i += 2) {  // half the names are taken outside, half are free
      WriteFile(At("outside/f" + std::to_string(i)), "outside");
    }
    WriteFile(At("outside/deeper/g0"), "outside");
    for (int d = 0; d < kSwapped; ++d) {
      const std::string dir = "dst/sub" + std::to_string(d);
      fs::create_directories(At(dir));
      for (int i = 0; i < 10; i += 3) {  // some names are replaced in the tree
        WriteFile(At(dir + "/f" + std::to_string(i)), "old");
      }
      fs::create_directory_symlink(At("outside"), At("dst/swap" + std::to_string(d)));
    }
    const auto outsideBefore = QelTest::Snapshot(At("outside"));
    long swaps = 0;
    {
      std::vector<std::unique_ptr<QelTest::LinkSwapper>> swappers;
      swappers.reserve(kSwapped);
      for (int d = 0; d < kSwapped; ++d) {
        swappers.push_back(std::make_unique<QelTest::LinkSwapper>(
            At("dst/sub" + std::to_string(d)), At("dst/swap" + std::to_string(d))));
      }
      (void)CopyDir(At("src"), At("dst"));
      for (auto& swapper : swappers) {
        swaps += swapper->Stop();
      }
    }
    overlapped += swaps > 0 ? 1 : 0;
    // The walk replaces a link it meets where a directory goes: that link is then gone.
    for (int d = 0; d < kSwapped; ++d) {
      const std::string n = std::to_string(d);
      if (!fs::is_symlink(At("dst/sub" + n)) && !fs::is_symlink(At("dst/swap" + n))) {
        ++met;
        break;
      }
    }
    ASSERT_EQ(QelTest::Snapshot(At("outside")), outsideBefore) << "round " << rounds;
    ASSERT_EQ(QelTest::StagingFilesBelow(root_), std::vector<std::string>{}) << "round " << rounds;
  }
  std::cout << rounds << " rounds, " << overlapped << " overlapped by swaps, " << met
            << " met a link\n";
  EXPECT_GT(met, 0) << "the race never happened: the test proves nothing";
}

// Removable and foreign media: a tree copied into a new target and again over the first copy,
// on each kind of volume (exFAT has neither hard links nor a no-replace rename).
TEST_F(CopyDirTest, CopiesOntoEveryKindOfVolume) {
  using Kind = QelTest::ScratchMount::Kind;
  const QelTest::ScratchVolume cases[] = {{Kind::kExt4, 64 << 20},
                                          {Kind::kRamfs, 0},
                                          {Kind::kExfat, 64 << 20},
                                          {Kind::kNtfs, 64 << 20}};
  int mounted = 0;
  for (const QelTest::ScratchVolume& c : cases) {
    SCOPED_TRACE(QelTest::ScratchMount::Name(c.kind));
    const auto mount = QelTest::MountOrReportSkip(c, root_);
    if (!mount) {
      continue;
    }
    ++mounted;
    const fs::path target = mount->Path() / "dst";
    EXPECT_TRUE(CopyDir(At("src"), target.string()));
    EXPECT_EQ(Listing(target), tree_);
    WriteFile(At("src/sub/b.txt"), "beta, second version");
    EXPECT_TRUE(CopyDir(At("src"), target.string())) << "over the first copy";
    EXPECT_EQ(Listing(target), tree_) << "no staging file left";
    EXPECT_EQ(ReadFile(target / "sub/b.txt"), "beta, second version");
    EXPECT_EQ(ReadFile(target / "sub/deeper/c.txt"), "gamma");
    WriteFile(At("src/sub/b.txt"), "beta");
  }
  if (mounted == 0) {
    GTEST_SKIP() << "no scratch volume could be mounted";
  }
}

// --- MakeDirectoryToFileListMap ---------------------------------------------------------------

std::map<std::string, std::vector<std::string>> AsText(
    const std::map<ioPath, std::vector<ioPath>>& map) {
  std::map<std::string, std::vector<std::string>> text;
  for (const auto& [key, files] : map) {
    auto& out = text[key.utf8string()];
    for (const ioPath& file : files) {
      out.push_back(file.utf8string());
    }
  }
  return text;
}

TEST(FileUtilsDirectoryMap, GroupsByDirectoryInOrderOfFirstAppearance) {
  using Text = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(AsText(MakeDirectoryToFileListMap(
                {ioPath("/b/2.txt"), ioPath("/a/1.txt"), ioPath("/a/3.txt"), ioPath("/a/1.txt")})),
            (Text{{"/a", {"/a/1.txt", "/a/3.txt"}}, {"/b", {"/b/2.txt"}}}));
  EXPECT_TRUE(MakeDirectoryToFileListMap({}).empty());
  EXPECT_EQ(AsText(MakeDirectoryToFileListMap({ioPath("bare.txt"), ioPath("/x/y")})),
            (Text{{"", {"bare.txt"}}, {"/x", {"/x/y"}}}));
  // Equality is by elements: '/a//1.txt' equals '/a/1.txt'; '/a/./1.txt' is another path.
  const auto map =
      MakeDirectoryToFileListMap({ioPath("/a/1.txt"), ioPath("/a//1.txt"), ioPath("/a/./1.txt")});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(ioPath("/a")).size(), 1u);
  EXPECT_EQ(map.at(ioPath("/a/.")).size(), 1u);
}

TEST(FileUtilsDirectoryMap, MatchesTheDirectDefinitionOnRandomInput) {
  // The direct definition: every key, then for each key a walk over the whole input.
  std::mt19937 random(20261222);  // NOLINT(cert-msc51-cpp): a fixed seed repeats a failure
  std::vector<ioPath> files;
  for (int i = 0; i < 1500; ++i) {
    std::string path = (random() % 5 == 0) ? "" : "/r";
    for (unsigned depth = random() % 3; depth > 0; --depth) {
      path += "/d" + std::to_string(random() % 7);
    }
    path += (path.empty() ? "" : "/") + std::string("f") + std::to_string(random() % 40);
    files.emplace_back(path);
  }
  std::map<ioPath, std::vector<ioPath>> expected;
  for (const ioPath& file : files) {
    expected[file.parent_path()];
  }
  for (auto& [key, list] : expected) {
    for (const ioPath& file : files) {
      if (file.parent_path() == key && std::find(list.begin(), list.end(), file) == list.end()) {
        list.push_back(file);
      }
    }
  }
  EXPECT_EQ(AsText(MakeDirectoryToFileListMap(files)), AsText(expected));
}

// --- GenerateTempDir --------------------------------------------------------------------------

TEST_F(FileUtilsTest, GenerateTempDirMakesDistinctPrivateUuidDirectories) {
  const mode_t oldMask = ::umask(022);
  const ioPath first = GenerateTempDir();
  const ioPath second = GenerateTempDir();
  ::umask(oldMask);
  const fs::path temp = fs::temp_directory_path();
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const ioPath& dir : {first, second}) {
    SCOPED_TRACE(dir.utf8string());
    const fs::path path(dir.utf8string());
    EXPECT_EQ(path.parent_path(), temp);
    EXPECT_TRUE(std::regex_match(path.filename().string(), uuid));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
  EXPECT_NE(first, second);
  fs::remove(first.utf8string());
  fs::remove(second.utf8string());
}

TEST_F(FileUtilsTest, GenerateTempDirRaisesWhenTheTemporaryDirectoryIsUnusable) {
  // The temporary directory comes from TMPDIR: each case sets it in its own child.
  OpenForNobody(root_);
  WriteFile(At("file"), "x");
  struct Case {
    const char* label;
    std::string tmpdir;
    std::optional<uid_t> user;
  };
  const Case cases[] = {
      {"missing", At("missing"), std::nullopt},
      {"a regular file", At("file"), std::nullopt},
      {"not writable", root_.string(), QelTest::kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = QelTest::RunInChild(
        [&] {
          if (!QelTest::SetEnvironmentInChild("TMPDIR", c.tmpdir)) {
            return 3;
          }
          try {
            (void)GenerateTempDir();
          } catch (const std::runtime_error& error) {
            return std::string(error.what()) == "Unable to create temp directory" ? 0 : 2;
          }
          return 1;
        },
        c.user);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(Listing(root_), (std::set<std::string>{"file"}));
}

// --- Suffix functions -------------------------------------------------------------------------

TEST_F(FileUtilsTest, SuffixFunctionsExamples) {
  const std::string project = At("Project");
  fs::create_directories(project + "/Media");
  fs::create_directories(At("Bare/Other"));
  struct Case {
    const char* label;
    bool add;
    std::string directory, suffix, expected;
  };
  const Case cases[] = {
      {"add, suffix exists", true, project, "Media", project + "/Media"},
      {"add, suffix missing", true, At("Bare"), "Media", At("Bare")},
      {"add, already there in other case", true, At("Bare/media"), "Media", At("Bare/media")},
      {"add, empty suffix", true, project, "", project},
      {"add, trailing separator", true, project + "/Media/", "Media", project + "/Media/"},
      {"remove, other case", false, "/data/Project/MEDIA", "Media", "/data/Project"},
      {"remove, no suffix", false, "/data/Project", "Media", "/data/Project"},
      {"remove, longer name", false, "/data/Medias", "Media", "/data/Medias"},
      {"remove, trailing separator", false, "/data/Media/", "Media", "/data/Media/"},
      {"remove, bare name", false, "media", "MEDIA", ""},
      {"remove, multi-byte bytes must match", false,
       "/data/M\xC3\xA9"
       "dia",
       "M\xC3\x89"
       "DIA",
       "/data/M\xC3\xA9"
       "dia"},
      {"remove, multi-byte equal", false,
       "/data/M\xC3\xA9"
       "dia",
       "m\xC3\xA9"
       "DIA",
       "/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ioPath result = c.add ? AddDirectorySuffixIfRequired(c.directory, c.suffix)
                                : RemoveDirectorySuffixIfRequired(c.directory, c.suffix);
    EXPECT_EQ(result.utf8string(), c.expected);
  }
}

TEST_F(FileUtilsTest, AddDirectorySuffixLetsTheExistenceQueryRaise) {
  OpenForNobody(root_);
  fs::create_directory(At("closed"));
  fs::permissions(At("closed"), fs::perms::owner_all);
  const std::string inside = At("closed/dir");
  const int status = QelTest::RunInChild(
      [&] {
        try {
          (void)AddDirectorySuffixIfRequired(inside, "Media");
        } catch (const boost::filesystem::filesystem_error&) {
          return RemoveDirectorySuffixIfRequired(inside, "DIR").utf8string() == At("closed") ? 0
                                                                                             : 2;
        }
        return 1;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
}

// Upper-cases Latin-1 letters as well: a global locale that differs from the classic one.
struct Latin1Ctype : std::ctype<char> {
  char do_toupper(char c) const override {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xE0 && byte <= 0xFE && byte != 0xF7) {
      return static_cast<char>(byte - 0x20);
    }
    return std::ctype<char>::do_toupper(c);
  }
  const char* do_toupper(char* low, const char* high) const override {
    for (; low != high; ++low) {
      *low = do_toupper(*low);
    }
    return high;
  }
};

// Installs a global locale for one scope.
struct GlobalLocale {
  explicit GlobalLocale(const std::locale& locale) : saved(std::locale::global(locale)) {}
  ~GlobalLocale() { std::locale::global(saved); }
  std::locale saved;
};

TEST(FileUtilsSuffix, ComparisonFollowsTheGlobalLocale) {
  const std::string name = "/data/caf\xE9";  // Latin-1 text
  EXPECT_EQ(RemoveDirectorySuffixIfRequired(name, "CAF\xC9").utf8string(), name);
  {
    GlobalLocale latin1(std::locale(std::locale::classic(), new Latin1Ctype));
    EXPECT_EQ(RemoveDirectorySuffixIfRequired(name, "CAF\xC9").utf8string(), "/data");
  }
  EXPECT_EQ(RemoveDirectorySuffixIfRequired(name, "CAF\xC9").utf8string(), name);
}

TEST(FileUtilsSuffix, InstalledUtf8Locale) {
  std::optional<std::locale> installed;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    try {
      installed.emplace(name);
      break;
    } catch (const std::runtime_error&) {
    }
  }
  if (!installed) {
    GTEST_SKIP() << "no UTF-8 locale installed";
  }
  GlobalLocale global(*installed);
  EXPECT_EQ(RemoveDirectorySuffixIfRequired("/data/media", "MEDIA").utf8string(), "/data");
  // Bytes of multi-byte sequences are no characters of their own here: they must match.
  EXPECT_EQ(
      RemoveDirectorySuffixIfRequired("/data/\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89").utf8string(),
      "/data/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(
      RemoveDirectorySuffixIfRequired("/data/\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9").utf8string(),
      "/data");
}

}  // namespace
