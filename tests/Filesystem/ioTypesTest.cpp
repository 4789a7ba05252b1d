/*
 * Checks the path type ioPath on two levels: the text rules for splitting, joining, comparing,
 * hashing and printing, and then the calls that read or change the file system. Most tests loop
 * over a table of cases and name the current row with SCOPED_TRACE, so a failure says which row
 * broke. Disk tests build their entries below a temporary directory through std::filesystem and
 * POSIX, act through ioPath, and then inspect the result again without ioPath. Checks that need
 * another user, another working directory or a time limit run in a forked child. The parent sees
 * just the child's status, so FirstFailure turns a list of checks into one number.
 */
#include "Filesystem/ioTypes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ios>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Support/ForkedChild.h"
#include "Support/TempDirTest.h"

namespace {

using Nolvar::ioPath;
namespace bfs = boost::filesystem;
namespace sfs = std::filesystem;

// The members whose failures come back as the result may not raise; the raising ones may.
static_assert(noexcept(ioPath::file_size(ioPath())), "file_size never raises");
// The operand of noexcept is examined but not run, so no file is touched. The answer covers the
// whole expression, which means that building and destroying the ioPath() temporary must not raise
// either.
static_assert(noexcept(ioPath().file_size()), "file_size never raises");
static_assert(noexcept(ioPath::last_write_time(ioPath())), "last_write_time never raises");
static_assert(noexcept(ioPath().last_write_time()), "last_write_time never raises");
static_assert(noexcept(ioPath::copy_file(ioPath(), ioPath())), "copy_file never raises");
static_assert(noexcept(ioPath().copy_file(ioPath())), "copy_file never raises");
static_assert(noexcept(ioPath::rename(ioPath(), ioPath())), "rename never raises");
static_assert(noexcept(ioPath().rename(ioPath())), "rename never raises");
// The asserts above already show that default construction cannot raise, so a negative answer here
// comes from the call itself.
static_assert(!noexcept(ioPath::exists(ioPath())), "exists lets filesystem_error through");
static_assert(!noexcept(ioPath::create_directory(ioPath())), "create_directory raises");
static_assert(!noexcept(ioPath::remove_all(ioPath())), "remove_all raises");

// ---------------------------------------------------------------------------------------------
// Text operations
// ---------------------------------------------------------------------------------------------

TEST(IoPathTest, AddsNoStorageToTheBoostPath) {
  // A data member or a vtable pointer added to ioPath would normally show up here as a larger
  // size.
  EXPECT_EQ(sizeof(ioPath), sizeof(bfs::path));
  EXPECT_EQ(alignof(ioPath), alignof(bfs::path));
}

TEST(IoPathTest, ConstructionAndAssignmentCopyTheBytes) {
  // The explicit length 4 counts 'a', the NUL, 'b' and 0xff. Without it the string would be built
  // as a C string and end after the 'a'.
  const std::string withNul("a\0b\xff", 4);  // any byte string is a value, NUL and 0xff included
  EXPECT_EQ(ioPath(withNul).utf8string(), withNul);
  EXPECT_EQ(ioPath("a/./b//").utf8string(), "a/./b//");  // never normalised
  EXPECT_EQ(ioPath(bfs::path("x//y")).utf8string(), "x//y");
  EXPECT_TRUE(ioPath().empty());
  EXPECT_EQ(ioPath().utf8string(), "");

  // The text is too long for in-place storage, so the move hands over a heap buffer. The expected
  // value is written out again because a moved-from string has no guaranteed content.
  std::string movedText = "/moved/from/a/string/longer/than/any/small/buffer";
  const ioPath fromMovedString(std::move(movedText));
  EXPECT_EQ(fromMovedString.utf8string(), "/moved/from/a/string/longer/than/any/small/buffer");
  bfs::path movedPath("/moved/from/a/boost/path/longer/than/any/small/buffer");
  const ioPath fromMovedPath(std::move(movedPath));
  EXPECT_EQ(fromMovedPath.utf8string(), "/moved/from/a/boost/path/longer/than/any/small/buffer");

  // Comparing addresses checks that assignment returns the assigned object itself and not a
  // temporary copy, which a comparison of texts would not notice.
  ioPath assigned("old");
  ioPath& fromString = (assigned = std::string("new/text"));
  EXPECT_EQ(&fromString, &assigned);
  EXPECT_EQ(assigned.utf8string(), "new/text");
  ioPath& fromChars = (assigned = "other");
  EXPECT_EQ(&fromChars, &assigned);
  EXPECT_EQ(assigned.utf8string(), "other");

  // Value semantics: a copy owns its text.
  ioPath original("/data/media");
  // Independence is checked in both directions: first the copy is changed and the original must
  // stay, then the original is cleared and the assigned copy must stay.
  ioPath copy(original);
  copy /= "clip.mp4";
  EXPECT_EQ(original.utf8string(), "/data/media");
  EXPECT_EQ(copy.utf8string(), "/data/media/clip.mp4");
  ioPath assignedCopy;
  assignedCopy = original;
  original.clear();
  EXPECT_EQ(assignedCopy.utf8string(), "/data/media");
  EXPECT_TRUE(original.empty());
}

TEST(IoPathTest, ClearSwapAndMakePreferred) {
  ioPath a("/data/a");
  ioPath b("b//");
  // The two texts differ in form as well as in content: 'b//' would show any tidying of separators
  // done during the swap.
  a.swap(b);
  EXPECT_EQ(a.utf8string(), "b//");
  EXPECT_EQ(b.utf8string(), "/data/a");
  a.clear();
  EXPECT_TRUE(a.empty());

  // On POSIX '/' is already the preferred separator and a backslash is an ordinary byte of a name,
  // so the call has nothing to convert. The rows with repeated separators show that it does not
  // normalise on the way.
  for (const char* text : {"", "/", "a//b/./", "//server/share", "a\\b"}) {
    SCOPED_TRACE(text);
    ioPath p(text);
    ioPath& result = p.make_preferred();
    EXPECT_EQ(&result, &p);
    EXPECT_EQ(p.utf8string(), text);
  }
}

// Every row of the decomposition rules, and the predicates that follow from each row.
TEST(IoPathTest, DecompositionTable) {
  // The expected parts are C strings, so an empty string stands for an absent part. Texts with NUL
  // bytes cannot be written this way and have a table of their own near the end.
  struct Case {
    const char* text;
    const char *rootName, *rootDirectory, *rootPath, *relativePath, *parentPath, *filename, *stem,
        *extension;
  };
  // A trailing separator counts as a last element '.', so '/data/media/' has the file name '.' and
  // the parent '/data/media'. The extension starts at the last '.' of the file name, except that
  // '.' and '..' have none: '..hidden' splits into the stem '.' and the extension '.hidden', and
  // '.hidden' is all extension with an empty stem.
  const Case cases[] = {
      // text                 root_name   root_dir root_path    relative_path  parent_path
      //                      filename     stem           extension
      {"/data/media/clip.mp4", "", "/", "/", "data/media/clip.mp4", "/data/media", "clip.mp4",
       "clip", ".mp4"},
      {"/data/media/", "", "/", "/", "data/media/", "/data/media", ".", ".", ""},
      {"/", "", "/", "/", "", "", "/", "/", ""},
      {"/clip.mp4", "", "/", "/", "clip.mp4", "/", "clip.mp4", "clip", ".mp4"},
      {"archive.tar.gz", "", "", "", "archive.tar.gz", "", "archive.tar.gz", "archive.tar", ".gz"},
      {".hidden", "", "", "", ".hidden", "", ".hidden", "", ".hidden"},
      {"clip.", "", "", "", "clip.", "", "clip.", "clip", "."},
      {"media/..", "", "", "", "media/..", "media", "..", "..", ""},
      {"//server/share", "//server", "/", "//server/", "share", "//server/", "share", "share", ""},
      {"", "", "", "", "", "", "", "", ""},
      // Further cases of the same rules.
      {"//", "", "/", "/", "", "", "/", "/", ""},  // no byte after the two '/': no root name
      {"///", "", "/", "/", "", "", "/", "/", ""},
      {"///a", "", "/", "/", "a", "/", "a", "a", ""},  // three '/' make one root directory
      {"//server", "//server", "", "//server", "", "", "//server", "//server", ""},
      {"//server/", "//server", "/", "//server/", "", "//server", "/", "/", ""},
      {"//server//share", "//server", "/", "//server/", "share", "//server/", "share", "share", ""},
      {"a//b", "", "", "", "a//b", "a", "b", "b", ""},
      {"a/b//", "", "", "", "a/b//", "a/b", ".", ".", ""},
      {"./", "", "", "", "./", ".", ".", ".", ""},
      {".", "", "", "", ".", "", ".", ".", ""},
      {"..", "", "", "", "..", "", "..", "..", ""},
      {"/..", "", "/", "/", "..", "/", "..", "..", ""},
      {"..hidden", "", "", "", "..hidden", "", "..hidden", ".", ".hidden"},
      {"dir.d/name", "", "", "", "dir.d/name", "dir.d", "name", "name", ""},
      {"a b/c\xc3\xa9.t\xc3\xa8xt", "", "", "", "a b/c\xc3\xa9.t\xc3\xa8xt", "a b",
       "c\xc3\xa9.t\xc3\xa8xt", "c\xc3\xa9", ".t\xc3\xa8xt"},
  };
  for (const Case& c : cases) {
    // The quotes keep the row with the empty text recognisable in a failure message.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const ioPath p(c.text);
    EXPECT_EQ(p.root_name().utf8string(), c.rootName);
    EXPECT_EQ(p.root_directory().utf8string(), c.rootDirectory);
    EXPECT_EQ(p.root_path().utf8string(), c.rootPath);
    EXPECT_EQ(p.relative_path().utf8string(), c.relativePath);
    EXPECT_EQ(p.parent_path().utf8string(), c.parentPath);
    EXPECT_EQ(p.filename().utf8string(), c.filename);
    EXPECT_EQ(p.stem().utf8string(), c.stem);
    EXPECT_EQ(p.extension().utf8string(), c.extension);
    // The static form must agree with the member form tested just before it.
    EXPECT_EQ(ioPath::extension(p).utf8string(), c.extension);

    const std::string text = c.text;
    // The predicates have no columns of their own. They are derived from the expected parts, where
    // a first character of '\0' means that the part is empty, so a row cannot contradict itself.
    const bool hasRootName = *c.rootName != '\0';
    const bool hasRootDirectory = *c.rootDirectory != '\0';
    EXPECT_EQ(p.empty(), text.empty());
    EXPECT_EQ(p.has_root_name(), hasRootName);
    EXPECT_EQ(p.has_root_directory(), hasRootDirectory);
    EXPECT_EQ(p.has_root_path(), hasRootName || hasRootDirectory);
    EXPECT_EQ(p.has_relative_path(), *c.relativePath != '\0');
    EXPECT_EQ(p.has_parent_path(), *c.parentPath != '\0');
    EXPECT_EQ(p.has_filename(), !text.empty());  // every non-empty path has a file name
    EXPECT_EQ(p.has_stem(), *c.stem != '\0');
    EXPECT_EQ(p.has_extension(), *c.extension != '\0');
    EXPECT_EQ(p.is_absolute(), hasRootDirectory);  // a root name alone is not absolute
    EXPECT_EQ(p.is_relative(), !hasRootDirectory);
    // The stem and the extension together make the file name.
    EXPECT_EQ(p.stem().utf8string() + p.extension().utf8string(), c.filename);
  }
}

// The same operands run through the binary and the in-place operator, and both must give the
// expected text of the row.
TEST(IoPathTest, JoinAndConcatenationTable) {
  struct Case {
    const char* left;
    char op;  // '/' joins, '+' concatenates
    const char* right;
    const char* expected;
  };
  // A join adds a '/' when both sides have text, the left one does not end in '/' and the right
  // one does not start with one. So 'a' with 'b' gives 'a/b', 'a' with '/b' gives 'a/b' without an
  // added separator, and 'a/' with '/b' keeps both and gives 'a//b'. Concatenation puts the texts
  // next to each other as they are: 'a' and 'b' give 'ab'.
  const Case cases[] = {
      {"a", '/', "/b", "a/b"},  // a right operand with a root does not replace the left one
      {"a/", '/', "/b", "a//b"},
      {"a", '/', "b", "a/b"},
      {"a/", '/', "b", "a/b"},
      {"", '/', "b", "b"},
      {"/", '/', "b", "/b"},
      {"a", '/', "", "a"},
      {"a/", '/', "", "a/"},
      {"", '/', "/b", "/b"},
      {"", '/', "", ""},
      {"/data/media", '/', "clip.mp4", "/data/media/clip.mp4"},
      {"//server", '/', "share", "//server/share"},
      {"a", '/', "../b/./", "a/../b/./"},  // nothing normalised
      {"/opt/app", '+', "/bin", "/opt/app/bin"},
      {"clip", '+', ".tmp", "clip.tmp"},
      {"dir", '+', "name", "dirname"},
      {"a", '+', "/b", "a/b"},
      {"a", '+', "b", "ab"},
      {"a/", '+', "/b", "a//b"},
      {"", '+', "", ""},
      {"a", '+', "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.left + "' " + c.op + " '" + c.right + "'");
    const ioPath left(c.left);
    const ioPath right(c.right);
    // The in-place operators change their left side, so they work on an object of their own.
    // 'left' stays const for the check at the end of the loop.
    ioPath inPlace(c.left);
    if (c.op == '/') {
      EXPECT_EQ((left / right).utf8string(), c.expected);
      // The reference lets the test see whether the operator returned its own left side, as
      // chained use expects.
      ioPath& result = (inPlace /= right);
      EXPECT_EQ(&result, &inPlace);
    } else {
      EXPECT_EQ((left + right).utf8string(), c.expected);
      ioPath& result = (inPlace += right);
      EXPECT_EQ(&result, &inPlace);
    }
    EXPECT_EQ(inPlace.utf8string(), c.expected);
    // The operands of the binary forms stay as they were.
    EXPECT_EQ(left.utf8string(), c.left);
    EXPECT_EQ(right.utf8string(), c.right);
  }
}

// Each row is checked in both directions and through compare, the six relational operators and,
// for equal paths, the hash. An ordering that disagrees with itself would break std::set and
// sorting.
TEST(IoPathTest, ComparisonTable) {
  struct Case {
    const char* left;
    const char* right;
    int order;  // -1 left first, 0 equal, 1 right first
  };
  // Paths are compared element by element, not as plain text. 'a/b' against 'a-b' compares the
  // elements 'a' and 'a-b', and 'a' is smaller as a proper prefix. A byte comparison of the whole
  // text would say the opposite, because '/' is 0x2f and '-' is 0x2d.
  const Case cases[] = {
      {"a//b", "a/b", 0},   // a run of separators is one separator
      {"a/b", "a/b/", -1},  // the trailing '/' adds an element '.'
      {"a/./b", "a/b", -1},
      {"a/b", "a-b", -1},  // elements compared, although '/' is a greater byte than '-'
      {"/a", "a", -1},     // the element '/' is smaller than 'a'
      {"a", "ab", -1},     // a proper prefix is smaller
      {"", "a", -1},
      {"", "", 0},
      {"a/b", "a/b", 0},
      {"a\x7f", "a\x80", -1},  // bytes compare as unsigned values
      {"a\x80/b", "a\xff", -1},
      {"//", "/", 0},  // '//' alone is the root directory
      {"//", "///", 0},
      {"//", "//server", -1},
      {"/x", "//", 1},
      {"///a", "/a", 0},
      {"//server/share", "/server/share", 1},
      {"/data/media", "/data/media/clip.mp4", -1},
      {"a/b", "a/c", -1},
      {"b", "a/z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.left + "' vs '" + c.right + "'");
    const ioPath left(c.left);
    const ioPath right(c.right);
    const int compared = left.compare(right);
    // compare promises a sign and not a size, so the result is reduced to -1, 0 or 1 first: a
    // result of 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
    EXPECT_EQ((compared > 0) - (compared < 0), c.order);
    // Swapping the operands must flip the sign, and equal paths must stay equal.
    const int reverse = right.compare(left);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order);
    EXPECT_EQ(left == right, c.order == 0);
    EXPECT_EQ(left != right, c.order != 0);
    EXPECT_EQ(left < right, (c.order < 0));
    EXPECT_EQ(right < left, (c.order > 0));
    EXPECT_EQ(left > right, (c.order > 0));
    EXPECT_EQ(left <= right, (c.order <= 0));
    EXPECT_EQ(left >= right, (c.order >= 0));
    EXPECT_EQ(right >= left, (c.order <= 0));
    // The rule holds in this direction alone. Different paths may share a hash value, so rows with
    // another order are not checked here.
    if (c.order == 0) {  // equal paths hash alike, whatever their texts
      EXPECT_EQ(std::hash<ioPath>()(left), std::hash<ioPath>()(right));
      // hash_value is called without a namespace and is found through the type of its argument,
      // which is also how Boost's hash support finds it.
      EXPECT_EQ(hash_value(left), hash_value(right));
    }
  }
}

// A set lookup uses hash and equality together. Both must treat runs of separators alike, or equal
// paths would land in different buckets and be stored twice.
TEST(IoPathTest, HashTellsDifferentPathsApartInUnorderedSets) {
  // Texts that differ only where the element order sees a difference: an element sum or a
  // hash of the text alone would put some of these together.
  const std::unordered_set<ioPath> paths = {"a//b", "a/b", "a/b/", "a/./b", "ab", "b/a",
                                            "/a",   "a",   "",     "//",    "/",  "//a"};
  EXPECT_EQ(paths.size(), 10u);  // twelve texts: 'a//b' is 'a/b', '//' is '/'
  EXPECT_EQ(paths.count("a/b"), 1u);
  // This spelling was not inserted. It is found because three separators split into the same
  // elements 'a' and 'b' as one.
  EXPECT_EQ(paths.count("a///b"), 1u);
  EXPECT_EQ(paths.count("a/b//"), 1u);  // one trailing '.' element, as 'a/b/'
  EXPECT_EQ(paths.count("b"), 0u);
  // std::hash does not promise different values for different keys. These two lines pin down that
  // the order of the elements and the places where the text is split both enter the value.
  EXPECT_NE(std::hash<ioPath>()("a/b"), std::hash<ioPath>()("b/a"));
  EXPECT_NE(std::hash<ioPath>()("ab"), std::hash<ioPath>()("a/b"));
}

// The tests go from text to the standard path, to ioPath and back, and compare the bytes after
// each step. A conversion that took the text for a particular encoding would alter or reject some
// rows.
TEST(IoPathTest, StandardPathConversionsKeepTheBytes) {
  // Bytes that are no valid UTF-8, a NUL, a trailing separator: nothing is converted.
  const std::string texts[] = {"/data/media/clip.mp4", "a//b/", std::string("x\0y", 3),
                               "\xff\xfe/\x80",        "",      "//server/share"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const sfs::path standard(text);
    const ioPath path(standard);
    EXPECT_EQ(path.utf8string(), text);
    // The cast is required because the conversion operator is explicit. The line after next covers
    // the other spelling, direct construction of a standard path.
    const auto back = static_cast<sfs::path>(path);
    EXPECT_EQ(back.native(), text);
    EXPECT_EQ(sfs::path(ioPath(text)).native(), text);
  }
  // is_convertible asks about implicit conversion, so it answers false for an explicit one. Making
  // either conversion implicit would stop this file from compiling.
  static_assert(!std::is_convertible_v<sfs::path, ioPath>, "from std::filesystem::path: explicit");
  static_assert(!std::is_convertible_v<ioPath, sfs::path>, "to std::filesystem::path: explicit");
}

TEST(IoPathTest, OrderedSetUsesElementOrder) {
  // Eight texts give seven keys. An equal key that arrives later does not replace the one already
  // stored, so 'a/b' stays and 'a//b' is dropped; the listing order matters for the texts read
  // back below.
  const std::set<ioPath> paths = {"a-b", "a/b/", "a/b", "a//b", "/a", "a", "", "//"};
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const ioPath& p : paths) {
    texts.push_back(p.utf8string());
  }
  // 'a//b' is the same key as 'a/b'; '//' the same as nothing else here.
  const std::vector<std::string> expected = {"", "//", "/a", "a", "a/b", "a/b/", "a-b"};
  EXPECT_EQ(texts, expected);
}

// The function judges a single name by its text, so nothing has to exist on disk.
TEST(IoPathTest, NativeJudgesOneName) {
  struct Case {
    const char* name;
    bool native;
  };
  // A name is refused when it is empty, starts with a space or contains a '/'. The rows beside
  // these mark the limits: a space at the end, a tab at the start, '..' and bytes outside ASCII
  // are all accepted.
  const Case cases[] = {
      {"clip.mp4", true}, {"clip.mp4 ", true},  {".hidden", true},         {"..", true},
      {"", false},        {" clip.mp4", false}, {"media/clip.mp4", false}, {"clip.mp4/", false},
      {"/", false},       {"a\xc3\xa9", true},  {"\tclip", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.name + "'");
    EXPECT_EQ(ioPath::native(c.name), c.native);
  }
}

TEST(IoPathTest, ReplaceAndChangeExtension) {
  struct Case {
    const char* text;
    const char* newExtension;
    const char* expected;
  };
  // The old extension is cut off first, then the new one is added, with a '.' in front if it has
  // none. For '.hidden' the cut leaves an empty name, so 'txt' gives '.txt'. For 'media/..'
  // nothing is cut and '.x' is appended, which gives the three dots in 'media/...x'.
  const Case cases[] = {
      {"clip.mp4", "mov", "clip.mov"},
      {"clip.mp4", ".mov", "clip.mov"},
      {"clip.mp4", "", "clip"},  // removes the extension and its '.'
      {"archive.tar.gz", "zip", "archive.tar.zip"},
      {"clip", "mov", "clip.mov"},  // adds an extension
      {"clip", "", "clip"},
      {".hidden", "txt", ".txt"},  // the name is all extension
      {"clip.", "mov", "clip.mov"},
      {"/data/media/clip.mp4", "mov", "/data/media/clip.mov"},
      {"dir.d/name", "txt", "dir.d/name.txt"},
      {"media/..", "x", "media/...x"},  // '..' has no extension
      {"", "txt", ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' with '" + c.newExtension + "'");
    ioPath p(c.text);
    ioPath& result = p.replace_extension(c.newExtension);
    EXPECT_EQ(&result, &p);
    EXPECT_EQ(p.utf8string(), c.expected);

    // change_extension is the form that returns a new path. It must give the same text as the
    // in-place form for every row.
    const ioPath original(c.text);
    EXPECT_EQ(ioPath::change_extension(original, c.newExtension).utf8string(), c.expected);
    EXPECT_EQ(original.utf8string(), c.text);  // the argument is not changed
  }
  ioPath byDefault("clip.mp4");
  // Without an argument the new extension is empty, so the call just removes the old one.
  byDefault.replace_extension();
  EXPECT_EQ(byDefault.utf8string(), "clip");
}

// The result is tied to parent_path and not only to the table. That is why a root loses its text
// altogether: '/' has no parent path, so nothing is left.
TEST(IoPathTest, RemoveFilenameCutsToTheParentPath) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {{"/data/media/clip.mp4", "/data/media"},
                        {"/clip.mp4", "/"},
                        {"clip.mp4", ""},
                        {"/data/media/", "/data/media"},
                        {"/", ""},
                        {"//", ""},
                        {"", ""},
                        {"a//b", "a"},
                        {"//server/share", "//server/"},
                        {"media/..", "media"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    ioPath p(c.text);
    // The parent has to be read before the cut, since remove_filename changes 'p' itself.
    const std::string parent = p.parent_path().utf8string();
    ioPath& result = p.remove_filename();
    EXPECT_EQ(&result, &p);
    EXPECT_EQ(p.utf8string(), c.expected);
    EXPECT_EQ(p.utf8string(), parent);
  }
}

// ---------------------------------------------------------------------------------------------
// Stream output
// ---------------------------------------------------------------------------------------------

std::string Written(const ioPath& path, std::streamsize width = 0, char fill = ' ',
                    std::ios_base::fmtflags adjust = std::ios_base::right) {
  std::ostringstream out;
  out.width(width);
  out.fill(fill);
  // The mask clears all three adjustment flags before the new one is set. Without it an earlier
  // flag could stay set beside the new one.
  out.setf(adjust, std::ios_base::adjustfield);
  out << path;
  // This must run before the 'X' is written, because writing a character resets the width as well
  // and would hide an operator that forgot to. A failure here is reported in the test that called
  // the helper.
  EXPECT_EQ(out.width(), 0);  // the width applies once
  out << 'X';                 // ...so what follows is not padded
  return out.str();
}

// The expected texts end in the 'X' that Written adds, so padding or stray characters after the
// closing quote would show.
TEST(IoPathTest, StreamOutputQuotesAndEscapes) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Both '&' and '"' get an '&' in front inside the quotes. The three characters '&"&' therefore
  // become '&&', '&"' and '&&' between the outer quotes.
  const Case cases[] = {
      {"/tmp/a&b", "\"/tmp/a&&b\"X"},
      {"", "\"\"X"},
      {"say \"hi\"", "\"say &\"hi&\"\"X"},
      {"&\"&", "\"&&&\"&&\"X"},
      {"back\\slash", "\"back\\slash\"X"},  // only '&' escapes
      {"/data/media/clip.mp4", "\"/data/media/clip.mp4\"X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Written(ioPath(c.text)), c.written);
  }
  // The text has 8 characters; one more for the escaped '&' and two quotes make 11.
  EXPECT_EQ(Written(ioPath("/tmp/a&b")).size(), 11u + 1u);  // 11 characters, then the 'X'
}

TEST(IoPathTest, StreamOutputPadsTheQuotedTextAsAWhole) {
  struct Case {
    const char* text;
    std::streamsize width;
    char fill;
    std::ios_base::fmtflags adjust;
    const char* written;
  };
  // Padding is worked out from the length after quoting. '/tmp/a&b' takes 11 characters, so width
  // 20 adds 9 fill characters, width 12 adds one, and widths 11 and 3 add none. Internal
  // adjustment pads on the left, as right adjustment does.
  const Case cases[] = {
      {"/tmp/a&b", 20, '*', std::ios_base::left, "\"/tmp/a&&b\"*********X"},
      {"/tmp/a&b", 20, '*', std::ios_base::right, "*********\"/tmp/a&&b\"X"},
      {"/tmp/a&b", 20, '*', std::ios_base::internal, "*********\"/tmp/a&&b\"X"},
      {"/tmp/a&b", 12, '.', std::ios_base::left, "\"/tmp/a&&b\".X"},
      {"/tmp/a&b", 11, '.', std::ios_base::left, "\"/tmp/a&&b\"X"},  // escapes count
      {"/tmp/a&b", 3, '.', std::ios_base::right, "\"/tmp/a&&b\"X"},
      {"", 4, '-', std::ios_base::left, "\"\"--X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    EXPECT_EQ(Written(ioPath(c.text), c.width, c.fill, c.adjust), c.written);
  }
}

// A stream buffer that takes `room` characters and then refuses every further one.
class LimitedBuffer : public std::streambuf {
 public:
  explicit LimitedBuffer(std::size_t room) : room_(room) {}
  const std::string& taken() const { return taken_; }

 protected:
  // No put area is set up, so characters written to the stream arrive here instead of going into a
  // buffer.
  int_type overflow(int_type ch) override {
    // Returning eof is how a stream buffer reports a refusal. The refused character is not stored,
    // so taken() holds no more than room_ characters.
    if (traits_type::eq_int_type(ch, traits_type::eof()) || taken_.size() >= room_) {
      return traits_type::eof();
    }
    taken_.push_back(traits_type::to_char_type(ch));
    return ch;
  }

 private:
  std::size_t room_;
  std::string taken_;
};

// Three situations are covered: a buffer that fills up halfway, a stream set to raise on badbit,
// and a stream that has already failed before the call.
TEST(IoPathTest, StreamOutputStopsAndSetsBadbitWhenTheStreamRefuses) {
  LimitedBuffer buffer(3);
  std::ostream out(&buffer);
  out << ioPath("/data/media");
  EXPECT_TRUE(out.bad());
  // Three characters fit: the opening quote, '/' and 'd'.
  EXPECT_EQ(buffer.taken(), "\"/d");  // what fitted, nothing after the refusal

  LimitedBuffer none(0);
  std::ostream raising(&none);
  // With badbit in the exception mask the stream raises as soon as the bit is set. The output
  // operator has to let that exception reach the caller.
  raising.exceptions(std::ios_base::badbit);
  EXPECT_THROW(raising << ioPath("/data"), std::ios_base::failure);

  std::ostringstream failed;
  // Output to a stream that has already failed is skipped, so not even the opening quote may
  // appear.
  failed.setstate(std::ios_base::failbit);
  failed << ioPath("/data");
  EXPECT_EQ(failed.str(), "");
}

// ---------------------------------------------------------------------------------------------
// File-system helpers for the tests (std::filesystem and POSIX, never the library under test)
// ---------------------------------------------------------------------------------------------

// True when `call` raises boost::filesystem::filesystem_error carrying the system error
// `errnum`; any other exception passes through.
bool RaisesWith(int errnum, const std::function<void()>& call) {
  try {
    call();
  } catch (const bfs::filesystem_error& error) {
    // On POSIX the value of a system error code is the errno value, so it can be compared with
    // constants such as ENOENT.
    return error.code().value() == errnum;
  }
  // Reached when the call returns normally. Not raising counts as a failed check, just like
  // raising with another code.
  return false;
}

// The looser form of RaisesWith, for calls where the test fixes that an error is raised but leaves
// the code open.
bool Raises(const std::function<void()>& call) {
  try {
    call();
  } catch (const bfs::filesystem_error&) {
    return true;
  }
  return false;
}

// lstat looks at the entry itself, so a dangling link counts as present. Any failure reads as
// absent, even one caused by missing permission, which matters when this is called from an
// unprivileged child.
bool EntryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// 0 when every check holds, otherwise the 1-based number of the first that fails: the exit code
// of a forked child.
int FirstFailure(std::initializer_list<std::function<bool()>> checks) {
  // The checks run in order and stop at the first false one, so later checks are not run after a
  // failure. An exit status carries 8 bits, so a list must stay below 256 entries.
  int number = 1;
  for (const auto& check : checks) {
    if (!check()) {
      return number;
    }
    ++number;
  }
  return 0;
}

// Adds a helper for recursive walks to the temporary directory of the base fixture.
struct IoPathIteratorTest : QelTest::TempDirTest {
  // Keeps the entries in the order of delivery, which the depth-first checks depend on. Errors are
  // not caught: opening and advancing can both raise.
  std::vector<std::string> Walk(const ioPath& directory) {
    std::vector<std::string> entries;
    // A default-constructed Boost iterator is the end marker, so the loop stops when the walk has
    // run out.
    for (auto it = directory.recursive_iterator(); it != bfs::recursive_directory_iterator();
         ++it) {
      entries.push_back(ioPath(it->path()).utf8string());
    }
    return entries;
  }
};

struct IoPathFsTest : QelTest::TempDirTest {};

// ---------------------------------------------------------------------------------------------
// Iterators
// ---------------------------------------------------------------------------------------------

TEST_F(IoPathIteratorTest, RaisesForFileMissingPathAndEmptyPath) {
  QelTest::WriteFile(At("file"), "x");
  struct Case {
    std::string path;
    int errnum;
  };
  // Listing needs an existing directory. A regular file gives ENOTDIR, while a missing path and
  // the empty path both give ENOENT.
  const Case cases[] = {{At("file"), ENOTDIR}, {At("missing"), ENOENT}, {"", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    const ioPath p(c.path);
    // The error must come from the call that makes the iterator, before any entry is asked for.
    EXPECT_TRUE(RaisesWith(c.errnum, [&] { (void)p.iterator(); }));
    EXPECT_TRUE(RaisesWith(c.errnum, [&] { (void)p.recursive_iterator(); }));
  }
}

TEST_F(IoPathIteratorTest, EmptyDirectoryGivesTheEndAtOnce) {
  sfs::create_directory(At("empty"));
  const ioPath p(At("empty"));
  // No entry for '.' or '..' may appear, or the iterator would not equal the end marker at once.
  EXPECT_TRUE(p.iterator() == bfs::directory_iterator());
  EXPECT_TRUE(p.recursive_iterator() == bfs::recursive_directory_iterator());
}

TEST_F(IoPathIteratorTest, ListsEachEntryOnceJoinedToTheDirectoryPath) {
  sfs::create_directory(At("dir"));
  QelTest::WriteFile(At("dir/a.txt"), "a");
  QelTest::WriteFile(At("dir/.hidden"), "h");
  sfs::create_directory(At("dir/sub"));
  QelTest::WriteFile(At("dir/sub/inner"), "i");  // not listed: one level only

  // The same directory is listed with and without a trailing separator. Joining a name to either
  // must give a single '/' between them.
  for (const std::string& directory : {At("dir"), At("dir") + "/"}) {
    SCOPED_TRACE(directory);
    // A directory gives its entries in no fixed order, so they are collected sorted. A multiset is
    // used because a set would hide an entry that was delivered twice.
    std::multiset<std::string> entries;
    for (auto it = ioPath(directory).iterator(); it != bfs::directory_iterator(); ++it) {
      entries.insert(ioPath(it->path()).utf8string());
    }
    const std::string prefix = At("dir") + "/";  // 'dir' / name and 'dir/' / name alike
    const std::multiset<std::string> expected = {prefix + ".hidden", prefix + "a.txt",
                                                 prefix + "sub"};
    EXPECT_EQ(entries, expected);
  }
}

TEST_F(IoPathIteratorTest, RecursiveWalkPutsDirectoriesFirstAndKeepsOutOfLinkedDirectories) {
  // 'outside' lies beside 'tree' and can be reached from it just through the link, so any of its
  // names in the result would prove that the link was followed.
  sfs::create_directories(At("outside/deep"));
  QelTest::WriteFile(At("outside/secret"), "s");
  sfs::create_directories(At("tree/sub/deeper"));
  QelTest::WriteFile(At("tree/a.txt"), "a");
  QelTest::WriteFile(At("tree/sub/b.txt"), "b");
  QelTest::WriteFile(At("tree/sub/deeper/c.txt"), "c");
  sfs::create_directory_symlink(At("outside"), At("tree/link"));

  const std::string tree = At("tree");
  const std::vector<std::string> entries = Walk(ioPath(tree));
  // The content is compared without regard to order here. The order is checked separately on the
  // vector.
  const std::multiset<std::string> got(entries.begin(), entries.end());
  const std::multiset<std::string> expected = {tree + "/a.txt",
                                               tree + "/sub",
                                               tree + "/sub/b.txt",
                                               tree + "/sub/deeper",
                                               tree + "/sub/deeper/c.txt",
                                               tree + "/link"};
  EXPECT_EQ(got, expected);  // the link is delivered, nothing below it

  // Each entry comes after the directory that holds it, and a directory's content follows it
  // as one block (depth first).
  auto position = [&entries](const std::string& entry) {
    // An entry that was not delivered gets the position entries.size(), which is larger than any
    // real one. A missing parent therefore fails the comparison below instead of passing
    // unnoticed.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == entry) {
        return i;
      }
    }
    return entries.size();
  };
  for (const std::string& entry : entries) {
    const std::string parent = sfs::path(entry).parent_path().string();
    // Entries directly below 'tree' are left out because the walk does not deliver its own
    // starting directory.
    if (parent != tree) {
      EXPECT_LT(position(parent), position(entry)) << entry;
    }
  }
  const std::size_t sub = position(tree + "/sub");
  // 'sub' holds three entries at all depths: b.txt, deeper and deeper/c.txt. The loop reads the
  // three positions after it, so the test must stop here if they do not exist.
  ASSERT_LE(sub + 3, entries.size() - 1);
  for (std::size_t i = sub + 1; i <= sub + 3; ++i) {
    // Searching backwards from position 0 can match at the start of the text and nowhere else, so
    // a result of 0 means that the entry begins with the prefix.
    EXPECT_EQ(entries[i].rfind(tree + "/sub/", 0), 0u) << entries[i];
  }
}

// As root every directory can be read; the unprivileged child sees the refusals.
TEST_F(IoPathIteratorTest, UnreadableDirectoryRaisesOnOpeningAndOnAdvancingIntoIt) {
  // The child runs as another user and must pass through the temporary directory to reach 'tree'.
  // Otherwise the checks would fail at the outer directory and prove nothing about 'locked'.
  sfs::permissions(root_, sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                              sfs::perms::others_read | sfs::perms::others_exec);
  sfs::create_directories(At("tree/locked"));
  QelTest::WriteFile(At("tree/locked/inside"), "x");
  sfs::permissions(At("tree"),
                   sfs::perms::owner_all | sfs::perms::others_read | sfs::perms::others_exec);
  sfs::permissions(At("tree/locked"), sfs::perms::owner_all);  // 0700, owned by root

  const ioPath tree(At("tree"));
  const ioPath locked(At("tree/locked"));
  const std::string lockedText = At("tree/locked");
  const int status = QelTest::RunInChild(
      [&] {
        // The first two checks open the locked directory directly; the third reaches it in the
        // course of a walk, where the error comes at another moment.
        return FirstFailure({
            [&] { return RaisesWith(EACCES, [&] { (void)locked.iterator(); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)locked.recursive_iterator(); }); },
            [&] {
              // The walk delivers the directory, then fails to go into it.
              auto it = tree.recursive_iterator();
              // 'locked' is the one entry in 'tree', so it must be the first entry delivered. Its
              // name can be read from 'tree' even though its content cannot.
              if (it == bfs::recursive_directory_iterator() ||
                  ioPath(it->path()).utf8string() != lockedText) {
                return false;
              }
              // Advancing is the step that opens the directory just delivered, so the error
              // belongs here and not to the creation of the iterator.
              return RaisesWith(EACCES, [&] { ++it; });
            },
        });
      },
      QelTest::kNobody);
  // Any other value is the number of the first failed check: 3, for example, means the walk.
  EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------------------------
// Status queries
// ---------------------------------------------------------------------------------------------

TEST_F(IoPathFsTest, StatusQueriesClassifyWhatThePathNamesLinksFollowed) {
  QelTest::WriteFile(At("file"), "content");
  sfs::create_directory(At("dir"));
  // std::filesystem has no call that makes a FIFO, so POSIX is used. A FIFO is the example of an
  // entry that is neither a file nor a directory.
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  sfs::create_symlink(At("file"), At("linkToFile"));
  sfs::create_directory_symlink(At("dir"), At("linkToDir"));
  sfs::create_symlink(At("nowhere"), At("dangling"));
  sfs::create_symlink(At("fifo"), At("linkToFifo"));

  struct Case {
    std::string path;
    bool exists, isDirectory, isRegularFile, isOther, isSymlink;
  };
  // The first four answers describe the target of a link, the last one the entry itself. A
  // dangling link is therefore a symbolic link that does not exist. A missing entry is not 'other'
  // either, since that needs something that exists.
  const Case cases[] = {
      {At("missing"), false, false, false, false, false},
      {At("file"), true, false, true, false, false},
      {At("dir"), true, true, false, false, false},
      {At("fifo"), true, false, false, true, false},
      {At("linkToFile"), true, false, true, false, true},
      {At("linkToDir"), true, true, false, false, true},
      {At("linkToFifo"), true, false, false, true, true},
      {At("dangling"), false, false, false, false, true},
      {At("file/x"), false, false, false, false, false},  // a leading element is no directory
      {At("missing/x"), false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    const ioPath p(c.path);
    // The static and the member forms are checked side by side so that they cannot drift apart.
    EXPECT_EQ(ioPath::exists(p), c.exists);
    EXPECT_EQ(p.exists(), c.exists);
    EXPECT_EQ(ioPath::is_directory(p), c.isDirectory);
    EXPECT_EQ(p.is_directory(), c.isDirectory);
    EXPECT_EQ(ioPath::is_regular_file(p), c.isRegularFile);
    EXPECT_EQ(p.is_regular_file(), c.isRegularFile);
    EXPECT_EQ(ioPath::is_other(p), c.isOther);
    EXPECT_EQ(p.is_other(), c.isOther);
    EXPECT_EQ(p.is_symlink(), c.isSymlink);
  }
}

TEST_F(IoPathFsTest, StatusQueriesRaiseForALoopOfLinks) {
  // Each link names the other, so resolving either one never reaches a real entry and the system
  // gives up with ELOOP. This is an error and not the same as 'missing', so the queries that
  // follow links must raise.
  sfs::create_symlink(At("loopB"), At("loopA"));
  sfs::create_symlink(At("loopA"), At("loopB"));
  const ioPath loop(At("loopA"));
  EXPECT_TRUE(RaisesWith(ELOOP, [&] { (void)loop.exists(); }));
  EXPECT_TRUE(RaisesWith(ELOOP, [&] { (void)ioPath::is_directory(loop); }));
  EXPECT_TRUE(RaisesWith(ELOOP, [&] { (void)ioPath::is_regular_file(loop); }));
  EXPECT_TRUE(RaisesWith(ELOOP, [&] { (void)ioPath::is_other(loop); }));
  EXPECT_TRUE(loop.is_symlink());  // the entry itself is a link
  // These two are noexcept, so the same loop comes back as 0 here.
  EXPECT_EQ(loop.file_size(), 0u);
  EXPECT_EQ(loop.last_write_time(), 0);
}

// Removal acts on the link entry itself. It has to succeed although exists() answers false, so it
// must not be made to depend on exists().
TEST_F(IoPathFsTest, DanglingSymbolicLink) {
  sfs::create_symlink(At("nowhere"), At("dangling"));
  sfs::create_symlink(At("nowhere"), At("dangling2"));
  const ioPath link(At("dangling"));
  EXPECT_FALSE(link.exists());
  EXPECT_TRUE(link.is_symlink());
  EXPECT_EQ(link.file_size(), 0u);
  EXPECT_TRUE(link.remove());
  EXPECT_FALSE(EntryExists(At("dangling")));
  // The link counts as one removed entry.
  EXPECT_EQ(ioPath::remove_all(At("dangling2")), 1u);
  EXPECT_FALSE(EntryExists(At("dangling2")));
}

TEST_F(IoPathFsTest, PathBelowARegularFileIsNothingAndRaisesNothing) {
  QelTest::WriteFile(At("file"), "content");
  // The system reports ENOTDIR for such a path. The queries treat it like a missing entry, which
  // is why nothing here raises although the error is not ENOENT.
  const ioPath below(At("file") + "/x");
  EXPECT_FALSE(below.exists());
  EXPECT_FALSE(below.is_directory());
  EXPECT_FALSE(below.is_regular_file());
  EXPECT_FALSE(below.is_symlink());
  EXPECT_FALSE(below.remove());
  EXPECT_EQ(below.remove_all(), 0u);
  EXPECT_EQ(below.file_size(), 0u);
  EXPECT_EQ(QelTest::ReadFile(At("file")), "content");
}

// The raising operations raise and the non-raising ones answer false or 0 when the process may
// not search or write a directory. Checked in a child that dropped root.
TEST_F(IoPathFsTest, PermissionFailuresFollowTheErrorPolicy) {
  sfs::permissions(root_, sfs::perms::owner_all | sfs::perms::others_read |
                              sfs::perms::others_exec);  // 0705: the child may enter
  // Two kinds of refusal are prepared. 'locked' may not be searched, so even asking about its file
  // fails. 'readonly' may be searched and read but not written, so its entries are visible while
  // making, renaming or removing them fails.
  sfs::create_directory(At("locked"));
  QelTest::WriteFile(At("locked/file"), "secret");
  sfs::permissions(At("locked"), sfs::perms::owner_all);  // 0700, owned by root
  sfs::create_directory(At("readonly"));                  // 0755, owned by root
  QelTest::WriteFile(At("readonly/source"), "data");
  sfs::create_directory(At("readonly/sub"));

  const ioPath hidden(At("locked/file"));
  const ioPath source(At("readonly/source"));
  const ioPath sub(At("readonly/sub"));
  const int status = QelTest::RunInChild(
      [&] {
        // Every entry answers true when ioPath behaved as expected, including the ones that expect
        // an error. The position in the list is the number the parent sees if one fails.
        return FirstFailure({
            // Status queries inside a directory that may not be searched raise.
            [&] { return RaisesWith(EACCES, [&] { (void)hidden.exists(); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)ioPath::is_directory(hidden); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)ioPath::is_regular_file(hidden); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)ioPath::is_other(hidden); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)hidden.is_symlink(); }); },
            // Non-raising members answer 0 or false.
            [&] { return hidden.file_size() == 0; },
            [&] { return ioPath::last_write_time(hidden) == 0; },
            [&] { return !ioPath::copy_file(hidden, At("copied")) && !EntryExists(At("copied")); },
            [&] { return !source.copy_file(At("readonly/copy")); },
            [&] { return !source.rename(At("readonly/renamed")); },
            [&] { return !ioPath::rename(hidden, At("moved")); },
            // Raising members that change the file system raise.
            [&] { return RaisesWith(EACCES, [&] { (void)ioPath::remove(source); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)source.remove_all(); }); },
            [&] { return RaisesWith(EACCES, [&] { (void)sub.remove_all(); }); },
            [&] {
              // The parent directory exists here and just cannot be written, so the error is
              // EACCES and not ENOENT.
              return RaisesWith(EACCES,
                                [&] { (void)ioPath::create_directory(At("readonly/new")); });
            },
            [&] {
              return RaisesWith(EACCES,
                                [&] { (void)ioPath::create_directories(At("readonly/a/b")); });
            },
            [&] { return Raises([&] { (void)ioPath(At("locked/x")).canonical_path(); }); },
        });
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0);
  // Nothing was changed on disk.
  EXPECT_EQ(QelTest::ReadFile(At("readonly/source")), "data");
  // The parent process can look into 'locked' again, which the child could not, so the content is
  // verified out here.
  EXPECT_EQ(QelTest::ReadFile(At("locked/file")), "secret");
  EXPECT_TRUE(sfs::is_directory(At("readonly/sub")));
  // These are the targets of the refused operations. A call that answered false or raised must not
  // leave one of them behind, not even as an empty entry.
  for (const char* absent :
       {"copied", "moved", "readonly/copy", "readonly/renamed", "readonly/new", "readonly/a"}) {
    EXPECT_FALSE(EntryExists(At(absent))) << absent;
  }
}

// ---------------------------------------------------------------------------------------------
// Sizes and times
// ---------------------------------------------------------------------------------------------

TEST_F(IoPathFsTest, FileSizeFollowsLinksAndGivesZeroOnFailure) {
  QelTest::WriteFile(At("five"), "12345");
  QelTest::WriteFile(At("empty"), "");
  sfs::create_directory(At("dir"));
  sfs::create_symlink(At("five"), At("linkToFive"));
  struct Case {
    std::string path;
    std::uint64_t size;
  };
  // The result 0 has several meanings: an empty file, a directory, a missing entry or an empty
  // path. Callers cannot tell a failure from an empty file by this value.
  const Case cases[] = {{At("five"), 5}, {At("linkToFive"), 5}, {At("empty"), 0},
                        {At("dir"), 0},  {At("missing"), 0},    {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.path + "'");
    EXPECT_EQ(ioPath::file_size(c.path), c.size);
    EXPECT_EQ(ioPath(c.path).file_size(), c.size);
  }
}

TEST_F(IoPathFsTest, LastWriteTimeFollowsLinksAndGivesZeroOnFailure) {
  QelTest::WriteFile(At("file"), "x");
  sfs::create_symlink(At("file"), At("link"));
  // utimensat takes the access time first and the modification time second. The two differ, so
  // returning the wrong one would show. The 999999999 nanoseconds would give 1234567891 if the
  // time were rounded, so the expected value proves that the fraction is dropped.
  const struct timespec fileTimes[2] = {{1000000000, 0}, {1234567890, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("file").c_str(), fileTimes, 0), 0);
  // The flag sets the times of the link entry itself. An answer of 42 would then mean that the
  // link had not been followed.
  const struct timespec linkTimes[2] = {{42, 0}, {42, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(ioPath::last_write_time(At("file")), 1234567890);  // whole seconds
  EXPECT_EQ(ioPath(At("file")).last_write_time(), 1234567890);
  EXPECT_EQ(ioPath(At("link")).last_write_time(), 1234567890);  // the target's time
  EXPECT_EQ(ioPath::last_write_time(At("missing")), 0);
  EXPECT_EQ(ioPath(At("file/x")).last_write_time(), 0);
}

// ---------------------------------------------------------------------------------------------
// Making and removing entries
// ---------------------------------------------------------------------------------------------

TEST_F(IoPathFsTest, CreateDirectoryResultsAndRaises) {
  // True means that this call made the directory. False means that a directory was already there,
  // which is not an error.
  EXPECT_TRUE(ioPath::create_directory(At("new")));
  EXPECT_TRUE(sfs::is_directory(At("new")));

  EXPECT_FALSE(ioPath::create_directory(At("new")));  // already there: no raise
  EXPECT_FALSE(ioPath::create_directory(At("new/")));
  sfs::create_directory_symlink(At("new"), At("linkToNew"));
  EXPECT_FALSE(ioPath::create_directory(At("linkToNew")));  // links followed

  QelTest::WriteFile(At("file"), "content");
  // An existing entry that is no directory is an error, because the caller would not have a
  // directory afterwards.
  EXPECT_TRUE(RaisesWith(EEXIST, [&] { (void)ioPath::create_directory(At("file")); }));
  EXPECT_EQ(QelTest::ReadFile(At("file")), "content");
  // create_directory makes a single level. The missing parent is an error and is not made on the
  // way.
  EXPECT_TRUE(RaisesWith(ENOENT, [&] { (void)ioPath::create_directory(At("missing/child")); }));
  EXPECT_FALSE(EntryExists(At("missing")));
  EXPECT_TRUE(RaisesWith(ENOTDIR, [&] { (void)ioPath::create_directory(At("file/child")); }));
  EXPECT_TRUE(Raises([] { (void)ioPath::create_directory(ioPath()); }));
}

TEST_F(IoPathFsTest, CreateDirectoriesResultsAndRaises) {
  // All three levels are missing at first, and one call makes them in turn.
  EXPECT_TRUE(ioPath::create_directories(At("one/two/three")));
  EXPECT_TRUE(sfs::is_directory(At("one")));
  EXPECT_TRUE(sfs::is_directory(At("one/two")));
  EXPECT_TRUE(sfs::is_directory(At("one/two/three")));

  EXPECT_FALSE(ioPath::create_directories(At("one/two/three")));  // already a directory
  EXPECT_FALSE(ioPath::create_directories(At("one")));
  // The separator at the end adds an element '.', which names a directory that already exists by
  // then. The answer must still be true, because 'four' was made by this call.
  EXPECT_TRUE(ioPath::create_directories(At("one/two/four/")));  // the last directory made
  EXPECT_TRUE(sfs::is_directory(At("one/two/four")));

  QelTest::WriteFile(At("file"), "content");
  EXPECT_TRUE(RaisesWith(EEXIST, [&] { (void)ioPath::create_directories(At("file")); }));
  EXPECT_TRUE(Raises([&] { (void)ioPath::create_directories(At("file/a/b")); }));
  EXPECT_EQ(QelTest::ReadFile(At("file")), "content");
  EXPECT_TRUE(Raises([] { (void)ioPath::create_directories(ioPath()); }));

  // A failure at the last level leaves the levels made before it.
  const std::string tooLong(NAME_MAX + 1, 'n');
  // The name has NAME_MAX + 1 bytes, one more than a file name may have. The two levels above it
  // are valid and are made before the system refuses the last one, and they are not taken back.
  EXPECT_TRUE(RaisesWith(ENAMETOOLONG,
                         [&] { (void)ioPath::create_directories(At("made/also/" + tooLong)); }));
  EXPECT_TRUE(sfs::is_directory(At("made/also")));
}

TEST_F(IoPathFsTest, RemoveResultsAndRaises) {
  // Nothing to remove is an ordinary answer and no error.
  EXPECT_FALSE(ioPath::remove(At("missing")));
  EXPECT_FALSE(ioPath(At("missing")).remove());

  QelTest::WriteFile(At("file"), "x");
  EXPECT_TRUE(ioPath(At("file")).remove());
  EXPECT_FALSE(EntryExists(At("file")));

  sfs::create_directory(At("emptyDir"));
  EXPECT_TRUE(ioPath::remove(At("emptyDir")));
  EXPECT_FALSE(EntryExists(At("emptyDir")));

  sfs::create_directory(At("full"));
  QelTest::WriteFile(At("full/inside"), "keep");
  // remove takes away a single entry, so a directory with content is refused with ENOTEMPTY.
  // Removing a whole tree is the task of remove_all.
  EXPECT_TRUE(RaisesWith(ENOTEMPTY, [&] { (void)ioPath::remove(At("full")); }));
  EXPECT_EQ(QelTest::ReadFile(At("full/inside")), "keep");

  // A link is removed as the link; its target and the target's content stay.
  sfs::create_directory_symlink(At("full"), At("linkToFull"));
  EXPECT_TRUE(ioPath::remove(At("linkToFull")));
  EXPECT_FALSE(EntryExists(At("linkToFull")));
  EXPECT_EQ(QelTest::ReadFile(At("full/inside")), "keep");
}

TEST_F(IoPathFsTest, RemoveAllCountsWhatItRemovedAndDoesNotFollowLinks) {
  EXPECT_EQ(ioPath::remove_all(At("missing")), 0u);

  QelTest::WriteFile(At("file"), "x");
  EXPECT_EQ(ioPath(At("file")).remove_all(), 1u);
  EXPECT_FALSE(EntryExists(At("file")));

  sfs::create_directory(At("two"));
  QelTest::WriteFile(At("two/a"), "a");
  QelTest::WriteFile(At("two/b"), "b");
  // The count includes the directory itself: two files and 'two' make 3.
  EXPECT_EQ(ioPath::remove_all(At("two")), 3u);
  EXPECT_FALSE(EntryExists(At("two")));

  sfs::create_directories(At("target/sub"));
  QelTest::WriteFile(At("target/sub/keep"), "keep");
  sfs::create_directories(At("tree/deeper"));
  QelTest::WriteFile(At("tree/deeper/x"), "x");
  // The link sits inside the tree to be removed, while its target lies outside. Following it would
  // delete 'target/sub/keep' and raise the count above 4.
  sfs::create_directory_symlink(At("target"), At("tree/link"));
  EXPECT_EQ(ioPath(At("tree")).remove_all(), 4u);  // tree, deeper, x, link
  EXPECT_FALSE(EntryExists(At("tree")));
  EXPECT_EQ(QelTest::ReadFile(At("target/sub/keep")), "keep");

  // The same rule for a link that is the argument itself: the link goes, and its target stays.
  sfs::create_directory_symlink(At("target"), At("linkToTarget"));
  EXPECT_EQ(ioPath::remove_all(At("linkToTarget")), 1u);
  EXPECT_EQ(QelTest::ReadFile(At("target/sub/keep")), "keep");
}

// ---------------------------------------------------------------------------------------------
// Copying and renaming
// ---------------------------------------------------------------------------------------------

TEST_F(IoPathFsTest, CopyFileMakesOrReplacesTheTarget) {
  QelTest::WriteFile(At("source"), "new content");
  EXPECT_TRUE(ioPath::copy_file(At("source"), At("fresh")));
  EXPECT_EQ(QelTest::ReadFile(At("fresh")), "new content");

  // The old text is longer on purpose. If the target were overwritten without being cut to the new
  // length, the end of the old text would remain.
  QelTest::WriteFile(At("old"), "old content that is longer than the new one");
  EXPECT_TRUE(ioPath(At("source")).copy_file(At("old")));
  EXPECT_EQ(QelTest::ReadFile(At("old")), "new content");
  EXPECT_EQ(QelTest::ReadFile(At("source")), "new content");
}

TEST_F(IoPathFsTest, CopyFileFailuresGiveFalse) {
  QelTest::WriteFile(At("source"), "content");
  sfs::create_directory(At("dir"));
  QelTest::WriteFile(At("dir/inside"), "inside");

  EXPECT_FALSE(ioPath::copy_file(At("dir"), At("fromDir")));  // not a regular file
  // A refused copy must not leave an empty target behind.
  EXPECT_FALSE(EntryExists(At("fromDir")));
  EXPECT_FALSE(ioPath::copy_file(At("missing"), At("fromMissing")));
  EXPECT_FALSE(EntryExists(At("fromMissing")));
  // The directory of the target is not made for the caller.
  EXPECT_FALSE(ioPath::copy_file(At("source"), At("noSuchDir/target")));
  EXPECT_FALSE(ioPath::copy_file(At("source"), At("dir")));  // a directory is not replaced
  EXPECT_EQ(QelTest::ReadFile(At("dir/inside")), "inside");
  EXPECT_FALSE(ioPath::copy_file(ioPath(), At("fromEmpty")));
  EXPECT_EQ(QelTest::ReadFile(At("source")), "content");
}

// Copying a file onto itself, under any name, answers false and leaves the content alone.
TEST_F(IoPathFsTest, CopyFileOntoTheSameFileTouchesNothing) {
  QelTest::WriteFile(At("file"), "precious");
  // The hard link gives the file a second name, so its link count is 2 from here on. The loop
  // relies on that number.
  ASSERT_EQ(::link(At("file").c_str(), At("hardLink").c_str()), 0);
  sfs::create_symlink(At("file"), At("symLink"));
  // Needed so that 'dir/../file' resolves to the file.
  sfs::create_directory(At("dir"));

  // A fixed time in the past makes a later write visible: truncating or writing the file would set
  // the modification time to the present.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, At("file").c_str(), times, 0), 0);
  struct Case {
    std::string source, target;
  };
  // The pairs are mostly different texts for one file: a hard link, a symbolic link and a detour
  // through '..'. Comparing the two paths as text would not recognise these, so the files
  // themselves have to be compared.
  const Case cases[] = {{At("file"), At("file")},     {At("file"), At("hardLink")},
                        {At("hardLink"), At("file")}, {At("file"), At("symLink")},
                        {At("symLink"), At("file")},  {At("file"), At("dir") + "/../file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_FALSE(ioPath::copy_file(c.source, c.target));
    EXPECT_FALSE(ioPath(c.source).copy_file(c.target));
    EXPECT_EQ(QelTest::ReadFile(At("file")), "precious");
    struct stat info {};
    ASSERT_EQ(::stat(At("file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);  // not even opened for writing
    // If the copy had replaced the target with a new file, one of the two names would have left
    // the old one and the count would be 1.
    EXPECT_EQ(info.st_nlink, 2u);
  }
  // The link must not have been turned into a regular file by the copies onto it.
  EXPECT_TRUE(sfs::is_symlink(At("symLink")));
}

TEST_F(IoPathFsTest, RenameMovesOrGivesFalse) {
  EXPECT_FALSE(ioPath::rename(At("missing"), At("target")));
  EXPECT_FALSE(EntryExists(At("target")));

  // After a rename the content must be found under the new name and the old name must be gone,
  // which tells a move from a copy.
  QelTest::WriteFile(At("a"), "content of a");
  EXPECT_TRUE(ioPath::rename(At("a"), At("b")));
  EXPECT_FALSE(EntryExists(At("a")));
  EXPECT_EQ(QelTest::ReadFile(At("b")), "content of a");

  QelTest::WriteFile(At("existing"), "replaced");
  EXPECT_TRUE(ioPath(At("b")).rename(At("existing")));  // replaced in one step
  EXPECT_FALSE(EntryExists(At("b")));
  EXPECT_EQ(QelTest::ReadFile(At("existing")), "content of a");

  sfs::create_directory(At("dir"));
  // Directories can be renamed as well as files.
  EXPECT_TRUE(ioPath(At("dir")).rename(At("movedDir")));
  EXPECT_TRUE(sfs::is_directory(At("movedDir")));
  // A failed rename must leave the source where it was.
  EXPECT_FALSE(ioPath::rename(At("existing"), At("noSuchDir/x")));
  EXPECT_EQ(QelTest::ReadFile(At("existing")), "content of a");
}

// ---------------------------------------------------------------------------------------------
// Whole-path queries
// ---------------------------------------------------------------------------------------------

std::string WorkingDirectory() {
  std::string buffer(PATH_MAX, '\0');
  // An empty result stands for failure. The caller checks for it before using the text.
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    return {};
  }
  // On success getcwd ends the text with a NUL, so the search finds one and cuts off the unused
  // rest of the buffer.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

TEST(IoPathWholePathTest, CurrentAndAbsolutePaths) {
  const std::string cwd = WorkingDirectory();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(ioPath::current_path().utf8string(), cwd);
  // The empty path gives the working directory itself, with no separator added at the end.
  EXPECT_EQ(ioPath().absolute_path().utf8string(), cwd);
  EXPECT_EQ(ioPath::absolute(ioPath()).utf8string(), cwd);
  EXPECT_EQ(ioPath("/x").absolute_path().utf8string(), "/x");  // whether or not it exists
  EXPECT_EQ(ioPath("/no/such/../entry").absolute_path().utf8string(), "/no/such/../entry");
  // '//' has a root directory, which makes it absolute, so its text comes back unchanged and is
  // not shortened to '/'.
  EXPECT_EQ(ioPath("//").absolute_path().utf8string(), "//");
  // In the root directory the joined text must not start with '//', because that could be read as
  // a root name.
  const std::string joined = cwd == "/" ? "/a/../b" : cwd + "/a/../b";  // never normalised
  EXPECT_EQ(ioPath::absolute("a/../b").utf8string(), joined);
  EXPECT_EQ(ioPath("a/../b").absolute_path().utf8string(), joined);
}

TEST(IoPathWholePathTest, RelativeLeadsFromTheBase) {
  // Both paths share '/' and 'a'. The one element left in the base, 'd', becomes '..', and the
  // rest of the target, 'b/c', follows it.
  EXPECT_EQ(ioPath("/a/b/c").relative("/a/d").utf8string(), "../b/c");
  EXPECT_EQ(ioPath("/a/b").relative("/a/b").utf8string(), ".");
  // The base has two elements below the root, so two '..' lead back to it. If '//' were treated as
  // a root of its own, the two paths would have no common start.
  EXPECT_EQ(ioPath("//").relative("/a/b").utf8string(), "../..");  // '//' is the root
  EXPECT_EQ(ioPath("/a/b").relative("//").utf8string(), "a/b");
}

TEST(IoPathWholePathTest, TempDirectoryPathIsADirectory) {
  const ioPath temp = ioPath::temp_directory_path();
  // The answer of the standard library in the same process is the reference, so no fixed directory
  // name is assumed.
  EXPECT_EQ(temp.utf8string(), sfs::temp_directory_path().string());
  EXPECT_TRUE(sfs::is_directory(temp.utf8string()));
}

// The working directory and the environment belong to the process: changed in a child only.
TEST_F(IoPathFsTest, WholePathQueriesRaiseWithoutAWorkingDirectoryOrTempDirectory) {
  sfs::create_directory(At("gone"));
  const std::string gone = At("gone");
  const int status = QelTest::RunInChild([&] {
    // The order matters: the process first enters the directory and then removes it, which leaves
    // it with a working directory that has no name any more. Asking for the current path then
    // fails with ENOENT.
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0 ||
        !QelTest::SetEnvironmentInChild("TMPDIR", "/nonexistent-qel-temp")) {
      // A failed preparation gives 100, a number that the five checks below cannot produce.
      return 100;
    }
    return FirstFailure({
        [] { return RaisesWith(ENOENT, [] { (void)ioPath::current_path(); }); },
        [] { return RaisesWith(ENOENT, [] { (void)ioPath("a").absolute_path(); }); },
        // The working directory is read first, even when the path does not need it.
        [] { return RaisesWith(ENOENT, [] { (void)ioPath::absolute("/x"); }); },
        [] { return Raises([] { (void)ioPath("/").canonical_path(); }); },
        [] { return Raises([] { (void)ioPath::temp_directory_path(); }); },
    });
  });
  EXPECT_EQ(status, 0);
}

TEST_F(IoPathFsTest, CanonicalPathResolvesDotsAndLinks) {
  sfs::create_directories(At("data/media"));
  sfs::create_directory_symlink(At("data"), At("linkToData"));
  // The temporary directory may itself be reached through a link, so the expected prefix is the
  // resolved form and not root_ as it stands.
  const std::string real = sfs::canonical(root_).string();

  EXPECT_EQ(ioPath(At("data/./media/../media")).canonical_path().utf8string(),
            real + "/data/media");
  EXPECT_EQ(ioPath(At("linkToData/media/")).canonical_path().utf8string(),
            real + "/data/media");  // no trailing separator: it would be an element '.'
  // The text stored in this link ends in a separator. Resolving it must not carry that separator
  // into the result.
  sfs::create_directory_symlink(At("data/media") + "/", At("slashLink"));
  EXPECT_EQ(ioPath(At("slashLink")).canonical_path().utf8string(), real + "/data/media");
  EXPECT_EQ(ioPath(At("data/media//")).canonical_path().utf8string(), real + "/data/media");
  EXPECT_EQ(ioPath("/").canonical_path().utf8string(), "/");
  EXPECT_EQ(ioPath("//").canonical_path().utf8string(), "/");
  EXPECT_TRUE(RaisesWith(ENOENT, [&] { (void)ioPath(At("missing")).canonical_path(); }));
  // Dropping 'missing/..' from the text would leave 'data', which exists. The call must raise all
  // the same, because every element has to be found on disk.
  EXPECT_TRUE(Raises([&] { (void)ioPath(At("data/missing/..")).canonical_path(); }));
}

}  // namespace

namespace {

// A path with a NUL byte inside must never reach the file system cut short at the NUL.
TEST_F(IoPathFsTest, TextWithANulByteNeverActsOnTheTextBeforeIt) {
  const std::string dir = root_.string();
  // This file carries the name that would remain if the path were cut at the NUL, so a call acting
  // on the shortened text would find and change it.
  QelTest::WriteFile(root_ / "a", "kept");
  // The explicit length 4 takes in '/', 'a', the NUL and 'b'.
  const Nolvar::ioPath withNul(dir + std::string("/a\0b", 4));
  // Takes the callable as it is and accepts EINVAL alone. Returning normally gives false, so a
  // call that worked on the shortened text fails the check.
  const auto raisesEinval = [](const auto& call) {
    try {
      call();
    } catch (const boost::filesystem::filesystem_error& error) {
      return error.code().value() == EINVAL;
    }
    return false;
  };
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.exists(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.is_regular_file(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.is_directory(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.is_other(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.is_symlink(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.remove(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.remove_all(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.iterator(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.recursive_iterator(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)withNul.canonical_path(); }));
  EXPECT_TRUE(raisesEinval([&] { (void)Nolvar::ioPath::create_directory(withNul); }));
  EXPECT_TRUE(raisesEinval([&] { (void)Nolvar::ioPath::create_directories(withNul); }));
  // The noexcept members cannot raise, so the same refusal comes back as 0 or false.
  EXPECT_EQ(withNul.file_size(), 0u);
  EXPECT_EQ(withNul.last_write_time(), 0);
  EXPECT_FALSE(Nolvar::ioPath(dir + "/a").copy_file(withNul));
  EXPECT_FALSE(withNul.copy_file(Nolvar::ioPath(dir + "/c")));
  // Cut at the NUL, this would rename 'a' onto itself, which POSIX reports as success. A true
  // result would therefore give the mistake away.
  EXPECT_FALSE(Nolvar::ioPath(dir + "/a").rename(withNul));
  // 'a' is untouched and nothing else was made.
  EXPECT_EQ(QelTest::ReadFile(root_ / "a"), "kept");
  // Counting the entries also catches targets with unexpected names. The one that remains is 'a'.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(IoPathTest, StemAndExtensionSearchTheWholeNameThroughNulBytes) {
  struct Case {
    // The columns are std::string because a C string could not carry the bytes after a NUL.
    std::string text, stem, extension;
  };
  // In the second row the 7 bytes hold a '.' at index 1 and another at index 5, behind the NUL.
  // The later one counts, so the stem has 5 bytes and the extension is '.d'. A search that stopped
  // at the NUL would find the first '.' instead.
  const Case cases[] = {
      {std::string(".h\0\0", 4), "", std::string(".h\0\0", 4)},
      {std::string("a.b\0c.d", 7), std::string("a.b\0c", 5), ".d"},
      {std::string("dir/x\0y", 7), std::string("x\0y", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Nolvar::ioPath p(c.text);
    EXPECT_EQ(p.stem().utf8string(), c.stem);
    EXPECT_EQ(p.extension().utf8string(), c.extension);
    EXPECT_EQ(p.stem().utf8string() + p.extension().utf8string(), p.filename().utf8string());
    EXPECT_EQ(p.has_extension(), !c.extension.empty());
    // The expected text is everything before the old extension plus '.txt'. For the second row
    // this keeps 7 - 2 = 5 bytes, the NUL among them.
    EXPECT_EQ(Nolvar::ioPath::change_extension(p, "txt").utf8string(),
              c.text.substr(0, c.text.size() - c.extension.size()) + ".txt");
  }
}

// A source that is no regular file gives false at once, without being waited on or read, and
// the target is not made. Each case runs in a child that an alarm ends, so a copy that waits
// (as on a FIFO with no writer) fails the case instead of hanging the suite.
TEST_F(IoPathFsTest, CopyFileFromAFifoDeviceOrSocketGivesFalseWithoutWaiting) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socketFd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = At("socket");
  // The address structure has a small fixed array for the path. Being strictly smaller keeps the
  // copy below inside it and leaves room for a closing zero, which is there because the structure
  // starts out zeroed.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  // Binding is what creates the socket entry on disk. Nothing needs to listen on it, since the
  // test just needs an entry of that kind.
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  QelTest::WriteFile(At("old"), "old content");
  sfs::create_symlink(At("fifo"), At("linkToFifo"));
  struct Case {
    const char* name;
    std::string source;
    std::string target;
  };
  // The row with the existing target checks that the source is judged before the target is
  // touched: 'old' must keep its content.
  const Case cases[] = {
      {"FIFO, no writer, new target", At("fifo"), At("fromFifo")},
      {"FIFO, no writer, existing target", At("fifo"), At("old")},
      {"link to a FIFO", At("linkToFifo"), At("fromLink")},
      {"character device", "/dev/zero", At("fromDevice")},
      {"socket", socketPath, At("fromSocket")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a child of its own, so the alarm ends that one copy and the remaining rows
    // still run.
    const int status = QelTest::RunInChild([&] {
      ::alarm(10);  // a copy that waits is killed, and the status shows it
      // The success of the copy is the failure of the test, so true maps to 1 and the expected
      // false to 0.
      return ioPath::copy_file(c.source, c.target) ? 1 : 0;
    });
    EXPECT_EQ(status, 0) << "1: the copy answered true; -1: it waited until killed";
  }
  (void)::close(socketFd);
  EXPECT_FALSE(EntryExists(At("fromFifo")));
  EXPECT_FALSE(EntryExists(At("fromLink")));
  EXPECT_FALSE(EntryExists(At("fromDevice")));
  EXPECT_FALSE(EntryExists(At("fromSocket")));
  EXPECT_EQ(QelTest::ReadFile(At("old")), "old content");
  // A FIFO that has a writer is no regular file either: false, and nothing of it is read.
  const int writer = ::open(At("fifo").c_str(), O_RDWR | O_CLOEXEC);  // never waits on Linux
  // Opened for reading and writing, this one descriptor is both the writer the FIFO needs and the
  // reader used below. The queued bytes are kept as long as it stays open.
  ASSERT_GE(writer, 0);
  // The data is put in before the copy starts, so a copy that opened the FIFO and read from it
  // would find these bytes and take them away.
  ASSERT_EQ(::write(writer, "queued", 6), 6);
  EXPECT_FALSE(ioPath::copy_file(At("fifo"), At("fromFifoWithWriter")));
  EXPECT_FALSE(EntryExists(At("fromFifoWithWriter")));
  char queued[6] = {};
  // All six bytes must still be there. This notices a copy that answered false but had read from
  // the source first.
  EXPECT_EQ(::read(writer, queued, sizeof queued), 6) << "the FIFO's data was taken";
  (void)::close(writer);
  // And a regular file is still copied.
  QelTest::WriteFile(At("regular"), "regular content");
  // Without this, a copy_file that refused every source would pass the rest of the test.
  EXPECT_TRUE(ioPath::copy_file(At("regular"), At("fromRegular")));
  EXPECT_EQ(QelTest::ReadFile(At("fromRegular")), "regular content");
}

}  // namespace
