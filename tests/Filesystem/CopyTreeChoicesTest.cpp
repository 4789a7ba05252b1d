// Tests of the copy choices of Filesystem/CopyTree beside what they stand for in `cp`: links
// followed where named, one file system, clones, holes, the kept metadata member by member (and
// required), hard or symbolic links and attributes only in place of copies. Each choice is a row
// of a table: CopyTree with it, and cp with its option on the same tree, then the two copies
// compared entry by entry (tests/Support/TreeCompare.h), and what shows that the choice took
// effect. Every test runs with each executor.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>

#include "Filesystem/CopyTree.h"
#include "Filesystem/RecordingController.h"
#include "Support/Executors.h"
#include "Support/ForkedChild.h"
#include "Support/PlatformFeatures.h"
#include "Support/ScratchMount.h"
#include "Support/SparseFile.h"
#include "Support/TempDirTest.h"
#include "Support/TreeCompare.h"

namespace fs = std::filesystem;
using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

using QelTest::WriteFile;

// The content of `path`, or "<unreadable>": a check that fails goes on to the next row.
std::string ReadFile(const fs::path& path) {
  try {
    return QelTest::ReadFile(path);
  } catch (const std::system_error&) {
    return "<unreadable>";
  }
}

using QelTest::MakeTreeRecorder;

std::error_code System(int error) { return {error, std::system_category()}; }

// Who copies the files: the call without an executor, a pool of four threads, one thread that
// takes the newest task first, the calling thread at once.
enum class Workers { kNone, kPool, kNewestFirst, kInline };

std::unique_ptr<ICopyExecutor> MakeExecutor(Workers workers) {
  switch (workers) {
    case Workers::kNone:
      return nullptr;
    case Workers::kPool:
      return std::make_unique<QelTest::ThreadPoolExecutor>(4);
    case Workers::kNewestFirst:
      return std::make_unique<QelTest::ThreadPoolExecutor>(1, true);
    case Workers::kInline:
      return std::make_unique<QelTest::InlineExecutor>();
  }
  return nullptr;
}

struct stat Lstat(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Xattr(const fs::path& path, const char* name) {
  char value[256] = {};
  const ssize_t got = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(got));
}

// The text of the link `path`, or "<no link>".
fs::path LinkText(const fs::path& path) {
  std::error_code error;
  fs::path text = fs::read_symlink(path, error);
  return error ? fs::path("<no link>") : text;
}

// The bytes of `path` whose extents the file system shares with another file (FIEMAP's shared
// flag); -1 when it cannot tell.
std::int64_t SharedBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  constexpr unsigned kExtents = 64;
  std::vector<char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  std::int64_t shared = 0;
  std::uint64_t start = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      (void)::close(fd);
      return -1;
    }
    bool last = map->fm_mapped_extents == 0;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
        shared += static_cast<std::int64_t>(extent.fe_length);
      }
      start = extent.fe_logical + extent.fe_length;
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
    }
    if (last) {
      break;
    }
  }
  (void)::close(fd);
  return shared;
}

// Where the first hole of `path` begins (its size when it has none); -1 when it cannot tell.
off_t FirstHole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  (void)::close(fd);
  return hole;
}

// The process's umask, read and put back (the test's own thread only, before any copy starts).
mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// One choice: what CopyTree is told, what cp is told beside it (none: cp has no such option),
// how the two copies are compared, and what shows that the choice was taken.
struct Row {
  const char* name;
  std::function<void(CopyTreeOptions*)> set;
  std::vector<std::string> cp;  // cp's options; the source and the destination follow
  bool copied = true;           // CopyTree's answer (and cp's exit status 0 when true)
  QelTest::CompareOptions compare;
  std::function<void(const fs::path& src, const fs::path& ours)> check;
  const char* source = "src";  // the item's source, below the test's directory
  bool absoluteSource = true;  // given to both by its absolute path (else relative, run there)
  // The copies go to "x" in the directories "ours" and "by-cp" (made first), so that copies of
  // a file compare as trees.
  bool intoDirectory = false;
};

class CopyTreeChoicesTest : public QelTest::TempDirTest,
                            public ::testing::WithParamInterface<Workers> {
 protected:
  bool Tree(const std::vector<std::pair<ioPath, ioPath>>& items, const CopyTreeOptions& options,
            const boost::intrusive_ptr<IProgressController>& controller) const {
    const std::unique_ptr<ICopyExecutor> executor = MakeExecutor(GetParam());
    return CopyTree(items, options, controller, executor.get());
  }

  // A tree with what the metadata choices tell apart: owners, set-ID and sticky bits, a mode
  // the umask narrows, times, an extended attribute, an access ACL (where setfacl is there),
  // hard links, a link, a FIFO.
  void MakeTree(const fs::path& src) {
    fs::create_directories(src / "sub");
    WriteFile(src / "a.txt", "alpha");
    WriteFile(src / "exec", "#!/bin/sh\n");
    WriteFile(src / "private", "secret");
    WriteFile(src / "sub/b.txt", std::string(10000, 'b'));
    WriteFile(src / "sub/acl.txt", "acl");
    fs::create_hard_link(src / "a.txt", src / "sub/hard");
    fs::create_symlink("a.txt", src / "link");
    ASSERT_EQ(::mkfifo((src / "sub/pipe").c_str(), 0640), 0);
    ASSERT_EQ(::setxattr((src / "a.txt").c_str(), "user.note", "file", 4, 0), 0);
    ASSERT_EQ(::setxattr((src / "sub").c_str(), "user.note", "dir", 3, 0), 0);
    // Owners first: giving a file away clears its set-ID bits.
    ASSERT_EQ(::lchown((src / "a.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::lchown((src / "exec").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::lchown((src / "link").c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod((src / "a.txt").c_str(), 0664), 0);
    ASSERT_EQ(::chmod((src / "exec").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((src / "private").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((src / "sub").c_str(), 01777), 0);
    // An access ACL whose mask (the mode's group bits, rw) is wider than its group entry (r), and
    // an attribute beside it, listed before it (acl.txt) and after it (acl2.txt): attributes
    // are listed in the order they were set.
    WriteFile(src / "sub/acl2.txt", "acl2");
    ASSERT_EQ(::chmod((src / "sub/acl.txt").c_str(), 0664), 0);
    ASSERT_EQ(::chmod((src / "sub/acl2.txt").c_str(), 0664), 0);
    ASSERT_EQ(::setxattr((src / "sub/acl.txt").c_str(), "user.beside", "acl", 3, 0), 0);
    hasAcl_ =
        QelTest::RunProgram({"setfacl", "-m", "g::r,u:4321:rw", (src / "sub/acl.txt").string()}) ==
            0 &&
        QelTest::RunProgram({"setfacl", "-m", "g::r,u:4321:rw", (src / "sub/acl2.txt").string()}) ==
            0;
    ASSERT_EQ(::setxattr((src / "sub/acl2.txt").c_str(), "user.beside", "acl2", 4, 0), 0);
    QelTest::StampTimes(src.string());
  }

  // Runs cp with `options`, then `source` and `destination`, in the test's directory.
  int RunCp(const std::vector<std::string>& options, const std::string& source,
            const std::string& destination) const {
    std::string command = "cd '" + root_.string() + "' && exec cp";
    for (const std::string& option : options) {
      command += " '" + option + "'";
    }
    command += " '" + source + "' '" + destination + "' 2>/dev/null";
    return QelTest::RunProgram({"sh", "-c", command});
  }

  // Runs each row: CopyTree from the row's source to "ours", cp to "by-cp" beside it, the two
  // compared, and the row's own check.
  void RunRows(const std::vector<Row>& rows, const std::function<void()>& makeWorld) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      fs::remove_all(root_);
      fs::create_directories(root_);
      makeWorld();
      const std::string source = row.absoluteSource ? At(row.source) : row.source;
      const std::string ours = row.intoDirectory ? "ours/x" : "ours";
      const std::string byCp = row.intoDirectory ? "by-cp/x" : "by-cp";
      if (row.intoDirectory) {
        fs::create_directories(At("ours"));
        fs::create_directories(At("by-cp"));
      }
      CopyTreeOptions options;
      row.set(&options);
      const auto recorder = MakeTreeRecorder();
      bool copied = false;
      if (row.absoluteSource) {
        copied = Tree({{ioPath(source), ioPath(At(ours))}}, options, recorder);
      } else {
        // A relative source is named from the test's directory: copied in a child that goes
        // there (the current directory is the process's).
        const int status = QelTest::RunInChild([&] {
          if (::chdir(root_.c_str()) != 0) {
            return 3;
          }
          return Tree({{ioPath(source), ioPath(ours)}}, options, nullptr) ? 0 : 1;
        });
        ASSERT_TRUE(status == 0 || status == 1) << status;
        copied = status == 0;
      }
      EXPECT_EQ(copied, row.copied) << "failures: " << recorder->failures.size();
      EXPECT_TRUE(recorder->notHeld.empty()) << "as root on one volume everything is held";
      if (!row.cp.empty()) {
        QelTest::StampTimes(At(row.source));  // cp reads the tree too: the same times for both
        EXPECT_EQ(RunCp(row.cp, source, byCp), row.copied ? 0 : 1);
        if (row.intoDirectory) {
          // The directories that hold the two copies were made by the test, at two moments.
          const timespec times[2] = {{1000, 0}, {1000, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, At("ours").c_str(), times, 0), 0);
          ASSERT_EQ(::utimensat(AT_FDCWD, At("by-cp").c_str(), times, 0), 0);
        }
        std::vector<QelTest::Mismatch> mismatches =
            QelTest::CompareTrees(At("by-cp"), At("ours"), row.compare);
        if (!QelTest::kLinuxPlatform) {
          // The posix layer keeps no extended attributes and no ACLs: cp's are not asked of it.
          mismatches.erase(std::remove_if(mismatches.begin(), mismatches.end(),
                                          [](const QelTest::Mismatch& m) {
                                            return m.kind == "xattr" || m.kind == "acl" ||
                                                   m.kind == "default-acl";
                                          }),
                           mismatches.end());
        }
        EXPECT_TRUE(mismatches.empty()) << QelTest::Describe(mismatches);
      }
      row.check(At(row.source), At(ours));
    }
  }

  // In a child with umask `mask`: `source` copied to `destination` under CopyTreeMode::kDefault
  // (everything else kept). 0 when copied.
  int RunInChildWithUmask(mode_t mask, const std::string& source,
                          const std::string& destination) const {
    return QelTest::RunInChild([&] {
      ::umask(mask);
      CopyTreeKeep keep = CopyTreeKeep::All();
      keep.mode = CopyTreeMode::kDefault;
      CopyTreeOptions options;
      options.keep = keep;
      return Tree({{ioPath(source), ioPath(destination)}}, options, nullptr) ? 0 : 1;
    });
  }

  bool hasAcl_ = false;
};

QelTest::CompareOptions WithoutTimes() {
  QelTest::CompareOptions options;
  options.modificationTimes = false;
  return options;
}

TEST_P(CopyTreeChoicesTest, EachKeptSetIsWhatCpPreservesOfIt) {
  const mode_t mask = Umask();
  const bool& hasAcl = hasAcl_;
  const std::vector<Row> rows = {
      {"everything (cp -a)",
       [](CopyTreeOptions* o) { o->keep = CopyTreeKeep::All(); },
       {"-a"},
       true,
       {},
       [&](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 04755U);
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, 1234U);
         EXPECT_EQ(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
         EXPECT_TRUE(SameTime(Lstat(ours / "sub").st_mtim, Lstat(src / "sub").st_mtim));
         if (QelTest::kLinuxPlatform) {  // the posix layer has no extended attributes
           EXPECT_EQ(Xattr(ours / "a.txt", "user.note"), "file");
         }
       }},
      {"nothing (cp -r)",
       [](CopyTreeOptions* o) { o->keep = CopyTreeKeep::Nothing(); },
       {"-r"},
       true,
       WithoutTimes(),
       [&](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 0755U & ~mask) << "no set-ID bit";
         EXPECT_EQ(Lstat(ours / "a.txt").st_mode & 07777, 0664U & ~mask) << "less the umask";
         EXPECT_EQ(Lstat(ours / "private").st_mode & 07777, 0600U);
         EXPECT_EQ(Lstat(ours / "sub").st_mode & 07777, 01777U & ~mask) << "a dir keeps sticky";
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid());
         EXPECT_NE(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
         EXPECT_FALSE(
             SameTime(Lstat(ours / "sub/b.txt").st_mtim, Lstat(src / "sub/b.txt").st_mtim));
         EXPECT_EQ(Xattr(ours / "a.txt", "user.note"), "<none>");
         EXPECT_EQ(Xattr(ours / "sub/acl.txt", "system.posix_acl_access"), "<none>");
       }},
      {"mode with its ACLs (cp -r --preserve=mode)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.mode = CopyTreeMode::kAll;
         keep.acls = true;
         o->keep = keep;
       },
       {"-r", "--preserve=mode"},
       true,
       WithoutTimes(),
       [&](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 04755U);
         EXPECT_EQ(Lstat(ours / "a.txt").st_mode & 07777, 0664U);
         EXPECT_EQ(Lstat(ours / "sub").st_mode & 07777, 01777U);
         if (hasAcl && QelTest::kLinuxPlatform) {
           EXPECT_EQ(Xattr(ours / "sub/acl.txt", "system.posix_acl_access"),
                     Xattr(src / "sub/acl.txt", "system.posix_acl_access"));
         }
         EXPECT_EQ(Xattr(ours / "a.txt", "user.note"), "<none>");
       }},
      {"mode without its ACLs (no cp option)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.mode = CopyTreeMode::kAll;
         o->keep = keep;
       },
       {},
       true,
       {},
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 04755U);
         EXPECT_EQ(Xattr(ours / "sub/acl.txt", "system.posix_acl_access"), "<none>");
         if (hasAcl && QelTest::kLinuxPlatform) {
           EXPECT_EQ(Lstat(ours / "sub/acl.txt").st_mode & 07777, 0644U)
               << "the group bits narrowed to the ACL's group entry";
         }
       }},
      {"ownership (cp -r --preserve=ownership)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.ownership = true;
         o->keep = keep;
       },
       {"-r", "--preserve=ownership"},
       true,
       WithoutTimes(),
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, 1234U);
         EXPECT_EQ(Lstat(ours / "a.txt").st_gid, 5678U);
         EXPECT_EQ(Lstat(ours / "link").st_uid, 1234U) << "a link's own owner";
         EXPECT_EQ(Lstat(ours / "a.txt").st_mode & 07777, 0664U & ~mask);
       }},
      {"timestamps (cp -r --preserve=timestamps)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.timestamps = true;
         o->keep = keep;
       },
       {"-r", "--preserve=timestamps"},
       true,
       {},
       [&](const fs::path& src, const fs::path& ours) {
         for (const char* name : {"sub", "sub/b.txt", "link"}) {
           EXPECT_TRUE(SameTime(Lstat(ours / name).st_mtim, Lstat(src / name).st_mtim)) << name;
         }
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid());
       }},
      {"hard links (cp -r --preserve=links)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.links = true;
         o->keep = keep;
       },
       {"-r", "--preserve=links"},
       true,
       WithoutTimes(),
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid());
       }},
      {"extended attributes (cp -r --preserve=xattr)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::Nothing();
         keep.xattr = true;
         o->keep = keep;
       },
       {"-r", "--preserve=xattr"},
       true,
       WithoutTimes(),
       [&](const fs::path&, const fs::path& ours) {
         if (QelTest::kLinuxPlatform) {  // the posix layer has no extended attributes
           EXPECT_EQ(Xattr(ours / "a.txt", "user.note"), "file");
           EXPECT_EQ(Xattr(ours / "sub", "user.note"), "dir");
         }
         EXPECT_EQ(Xattr(ours / "sub/acl.txt", "system.posix_acl_access"), "<none>")
             << "ACLs go with the mode";
         if (QelTest::kLinuxPlatform) {
           EXPECT_EQ(Xattr(ours / "sub/acl2.txt", "user.beside"), "acl2")
               << "after an ACL left out";
         }
         EXPECT_EQ(Lstat(ours / "a.txt").st_mode & 07777, 0664U & ~mask);
       }},
      {"the default mode (cp -a --no-preserve=mode)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::All();
         keep.mode = CopyTreeMode::kDefault;
         keep.acls = false;
         o->keep = keep;
       },
       {"-a", "--no-preserve=mode"},
       true,
       {},
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "private").st_mode & 07777, 0666U & ~mask);
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 0666U & ~mask);
         EXPECT_EQ(Lstat(ours / "sub").st_mode & 07777, 01777U & ~mask);
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, 1234U);
       }},
      {"all but ownership (cp -a --no-preserve=ownership)",
       [](CopyTreeOptions* o) {
         CopyTreeKeep keep = CopyTreeKeep::All();
         keep.ownership = false;
         o->keep = keep;
       },
       {"-a", "--no-preserve=ownership"},
       true,
       {},
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid());
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 04755U);
       }},
      {"the older shorthand kDataAndMode without hard links",
       [](CopyTreeOptions* o) {
         o->metadata = CopyTreeMetadata::kDataAndMode;
         o->keepHardLinks = false;
       },
       {},
       true,
       {},
       [&](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 0755U) << "0777 exactly, no umask";
         EXPECT_EQ(Lstat(ours / "a.txt").st_mode & 07777, 0664U);
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid());
         EXPECT_NE(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
         EXPECT_FALSE(
             SameTime(Lstat(ours / "sub/b.txt").st_mtim, Lstat(src / "sub/b.txt").st_mtim));
       }},
      {"a set given wins over the older settings",
       [](CopyTreeOptions* o) {
         o->metadata = CopyTreeMetadata::kDataAndMode;
         o->keepHardLinks = false;
         o->keep = CopyTreeKeep::All();
       },
       {"-a"},
       true,
       {},
       [&](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
       }},
  };
  RunRows(rows, [this] { MakeTree(At("src")); });
}

TEST_P(CopyTreeChoicesTest, LinksHardLinksSymbolicLinksAndAttributesOnlyAreWhatCpMakes) {
  const std::vector<Row> rows = {
      {"named links followed (cp -aH): a named link to a directory",
       [](CopyTreeOptions* o) { o->links = CopyTreeLinks::kFollowNamed; },
       {"-aH"},
       true,
       {},
       [](const fs::path&, const fs::path& ours) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(ours)));
         EXPECT_TRUE(fs::is_symlink(ours / "link")) << "a link inside stays a link";
         EXPECT_EQ(LinkText(ours / "link"), "a.txt");
       },
       "named-dir"},
      {"named links followed (cp -aH): a named link to a file",
       [](CopyTreeOptions* o) { o->links = CopyTreeLinks::kFollowNamed; },
       {"-aH"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ours)));
         EXPECT_EQ(ReadFile(ours), "alpha");
         EXPECT_EQ(Lstat(ours).st_uid, 1234U) << "the file's owner, not the link's";
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(src)));
       },
       "named-file",
       true,
       true},
      {"links followed everywhere (cp -aL)",
       [](CopyTreeOptions* o) { o->links = CopyTreeLinks::kFollow; },
       {"-aL"},
       true,
       {},
       [](const fs::path&, const fs::path& ours) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ours / "link")));
       },
       "named-dir"},
      {"hard links in place of copies (cp -al)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kHardLink; },
       {"-al"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         for (const char* name : {"a.txt", "exec", "sub/b.txt", "link", "sub/pipe"}) {
           EXPECT_EQ(Lstat(ours / name).st_ino, Lstat(src / name).st_ino) << name;
         }
         EXPECT_NE(Lstat(ours / "sub").st_ino, Lstat(src / "sub").st_ino) << "directories made";
         EXPECT_TRUE(SameTime(Lstat(ours / "sub").st_mtim, Lstat(src / "sub").st_mtim));
       }},
      {"hard links of what followed links lead to (cp -alL)",
       [](CopyTreeOptions* o) {
         o->files = CopyTreeFiles::kHardLink;
         o->links = CopyTreeLinks::kFollow;
       },
       {"-alL"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "link").st_ino, Lstat(src / "a.txt").st_ino);
       }},
      // cp -as with hard links kept makes the second name of a file a hard link of the first
      // name's link (which leads to the first name); each name here leads to its own.
      {"symbolic links in place of copies (cp -as, an absolute source)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kSymbolicLink; },
       {"-as", "--no-preserve=links"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(LinkText(ours / "sub/b.txt"), src / "sub/b.txt");
         EXPECT_EQ(LinkText(ours / "link"), src / "link");
         EXPECT_EQ(LinkText(ours / "sub/pipe"), src / "sub/pipe");
         EXPECT_EQ(LinkText(ours / "sub/hard"), src / "sub/hard");
         EXPECT_EQ(Lstat(ours / "a.txt").st_uid, ::geteuid()) << "the caller's, as cp's";
         EXPECT_TRUE(SameTime(Lstat(ours / "a.txt").st_mtim, Lstat(src / "a.txt").st_mtim));
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(ours / "sub")));
       }},
      {"symbolic links of a source named with a final slash (cp -as)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kSymbolicLink; },
       {"-as", "--no-preserve=links"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(LinkText(ours / "a.txt").string(), src.string() + "a.txt") << "one slash";
       },
       "src/"},
      {"symbolic links of a relative source outside the current directory fail (cp -as)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kSymbolicLink; },
       {"-as"},
       false,
       {},
       [](const fs::path&, const fs::path& ours) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(ours / "sub"))) << "directories made";
         EXPECT_FALSE(fs::exists(fs::symlink_status(ours / "a.txt")));
       },
       "src",
       false},
      {"a symbolic link of a relative source in the current directory (cp -s)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kSymbolicLink; },
       {},  // cp is run here: the copies are links, no trees
       true,
       {},
       [this](const fs::path&, const fs::path& ours) {
         EXPECT_EQ(LinkText(ours), "src/a.txt") << "the source as named";
         ASSERT_EQ(RunCp({"-s"}, "src/a.txt", "by-cp"), 0);
         EXPECT_EQ(LinkText(At("by-cp")), LinkText(ours));
       },
       "src/a.txt",
       false},
      {"attributes only (cp -a --attributes-only)",
       [](CopyTreeOptions* o) { o->files = CopyTreeFiles::kAttributesOnly; },
       {"-a", "--attributes-only"},
       true,
       {},
       [](const fs::path& src, const fs::path& ours) {
         EXPECT_EQ(Lstat(ours / "sub/b.txt").st_size, 0);
         EXPECT_EQ(Lstat(ours / "exec").st_mode & 07777, 04755U);
         EXPECT_TRUE(SameTime(Lstat(ours / "a.txt").st_mtim, Lstat(src / "a.txt").st_mtim));
         if (QelTest::kLinuxPlatform) {  // the posix layer has no extended attributes
           EXPECT_EQ(Xattr(ours / "a.txt", "user.note"), "file");
         }
         EXPECT_EQ(Lstat(ours / "a.txt").st_ino, Lstat(ours / "sub/hard").st_ino);
         EXPECT_TRUE(fs::is_symlink(ours / "link"));
       }},
  };
  RunRows(rows, [this] {
    MakeTree(At("src"));
    fs::create_directory_symlink("src", At("named-dir"));
    fs::create_symlink("src/a.txt", At("named-file"));
  });
}

// A mode not kept is the source's (or the default one) less the umask the process has at the
// call, whatever it is; run in a child that sets an unusual one.
TEST_P(CopyTreeChoicesTest, AModeNotKeptFollowsTheProcesssUmask) {
  fs::create_directories(At("src/d"));
  WriteFile(At("src/f"), "f");
  ASSERT_EQ(::chmod(At("src/f").c_str(), 0664), 0);
  ASSERT_EQ(::chmod(At("src/d").c_str(), 01777), 0);
  const int status = QelTest::RunInChild([&] {
    ::umask(0027);
    CopyTreeKeep keep = CopyTreeKeep::Nothing();
    CopyTreeOptions options;
    options.keep = keep;
    int wrong = Tree({{ioPath(At("src")), ioPath(At("umask"))}}, options, nullptr) ? 0 : 1;
    keep.mode = CopyTreeMode::kDefault;
    options.keep = keep;
    wrong |= Tree({{ioPath(At("src")), ioPath(At("default"))}}, options, nullptr) ? 0 : 2;
    return wrong;
  });
  ASSERT_EQ(status, 0) << "1, 2: a copy failed";
  EXPECT_EQ(Lstat(At("umask/f")).st_mode & 07777, 0640U);
  EXPECT_EQ(Lstat(At("umask/d")).st_mode & 07777, 01750U);
  EXPECT_EQ(Lstat(At("default/f")).st_mode & 07777, 0640U);
  EXPECT_EQ(Lstat(At("default/d")).st_mode & 07777, 01750U);
  ASSERT_EQ(::chmod(At("src/f").c_str(), 0600), 0);
  ASSERT_EQ(RunInChildWithUmask(0002, At("src/f"), At("wide")), 0);
  EXPECT_EQ(Lstat(At("wide")).st_mode & 07777, 0664U) << "the default mode, not the source's";
}

// A directory that was there (the destination itself, and one inside it) takes the source's
// metadata under kTakeSource only where the set keeps more than a made-up mode, and then what the
// set keeps.
TEST_P(CopyTreeChoicesTest, AnExistingDirectoryTakesWhatTheSetKeeps) {
  struct Case {
    const char* name;
    std::function<void(CopyTreeKeep*)> set;
    bool mode;   // takes the source's mode
    bool times;  // takes the source's modification time
    bool owner;  // takes the source's owner
  };
  const Case cases[] = {
      {"nothing", [](CopyTreeKeep*) {}, false, false, false},
      {"the mode", [](CopyTreeKeep* k) { k->mode = CopyTreeMode::kAll; }, true, false, false},
      {"timestamps", [](CopyTreeKeep* k) { k->timestamps = true; }, false, true, false},
      {"ownership", [](CopyTreeKeep* k) { k->ownership = true; }, false, false, true},
      {"ACLs", [](CopyTreeKeep* k) { k->acls = true; }, false, false, false},
      {"attributes", [](CopyTreeKeep* k) { k->xattr = true; }, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(At("src/sub"));
    WriteFile(At("src/sub/f"), "f");
    ASSERT_EQ(::chmod(At("src/sub").c_str(), 0751), 0);
    ASSERT_EQ(::chmod(At("src").c_str(), 0751), 0);
    ASSERT_EQ(::chown(At("src/sub").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown(At("src").c_str(), 1234, 1234), 0);
    fs::create_directories(At("dst/sub"));
    ASSERT_EQ(::chmod(At("dst/sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(At("dst").c_str(), 0700), 0);
    QelTest::StampTimes(At("src"), 1000000000);
    QelTest::StampTimes(At("dst"), 1200000000);
    CopyTreeKeep keep = CopyTreeKeep::Nothing();
    c.set(&keep);
    CopyTreeOptions options;
    options.keep = keep;
    options.existingDirectories = CopyTreeExistingDirectories::kTakeSource;
    const auto recorder = MakeTreeRecorder();
    EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(At("dst"))}}, options, recorder));
    for (const char* dir : {"dst", "dst/sub"}) {
      SCOPED_TRACE(dir);
      const struct stat there = Lstat(At(dir));
      const struct stat source = Lstat(At(std::string("src") + (dir + 3)));
      EXPECT_EQ(there.st_mode & 07777, c.mode ? 0751U : 0700U);
      EXPECT_EQ(SameTime(there.st_mtim, source.st_mtim), c.times);
      EXPECT_EQ(there.st_uid, c.owner ? 1234U : ::geteuid());
    }
  }
}

// Progress under the choices that move no data: each file's bytes count as passed, so the
// increments reach the maximum.
TEST_P(CopyTreeChoicesTest, FilesMadeWithoutTheirDataCountTheirBytes) {
  for (const CopyTreeFiles files :
       {CopyTreeFiles::kHardLink, CopyTreeFiles::kSymbolicLink, CopyTreeFiles::kAttributesOnly}) {
    SCOPED_TRACE(static_cast<int>(files));
    fs::remove_all(root_);
    fs::create_directories(At("src/d"));
    WriteFile(At("src/one"), std::string(3000, '1'));
    WriteFile(At("src/d/two"), std::string(5000, '2'));
    CopyTreeOptions options;
    options.files = files;
    const auto recorder = MakeTreeRecorder();
    EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(At("dst"))}}, options, recorder));
    EXPECT_EQ(recorder->Maximum(), 8000);
    EXPECT_EQ(recorder->Progress(), 8000);
    const struct stat made = Lstat(At("dst/d/two"));
    switch (files) {
      case CopyTreeFiles::kHardLink:
        EXPECT_EQ(made.st_ino, Lstat(At("src/d/two")).st_ino);
        break;
      case CopyTreeFiles::kSymbolicLink:
        EXPECT_TRUE(S_ISLNK(made.st_mode));
        break;
      default:
        EXPECT_EQ(made.st_size, 0);
        break;
    }
  }
}

// A directory on another file system than its item's source is made with its own metadata and
// stays empty (cp -x); one named as an item is its own root and is copied whole.
TEST_P(CopyTreeChoicesTest, OneFileSystemMakesAMountPointEmptyAsCpDoes) {
  fs::create_directories(At("src/sub"));
  WriteFile(At("src/sub/f"), "here");
  std::string reason;
  const auto tmpfs =
      QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kTmpfs, At("src"), 0, &reason);
  if (!tmpfs) {
    GTEST_SKIP() << reason;
  }
  fs::create_directories(tmpfs->Path() / "inner");
  WriteFile(tmpfs->Path() / "inner/g", "there");
  WriteFile(tmpfs->Path() / "top", "x");  // a file right in the mount point
  ASSERT_EQ(::chmod(tmpfs->Path().c_str(), 0750), 0);
  QelTest::StampTimes(At("src"));
  CopyTreeOptions options;
  options.oneFileSystem = true;
  auto recorder = MakeTreeRecorder();
  EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(At("ours"))}}, options, recorder));
  EXPECT_EQ(recorder->Maximum(), 4) << "the counting pass stays on the file system too";
  EXPECT_EQ(recorder->Progress(), 4);
  QelTest::StampTimes(At("src"));
  ASSERT_EQ(RunCp({"-ax"}, At("src"), "by-cp"), 0);
  std::vector<QelTest::Mismatch> mismatches = QelTest::CompareTrees(At("by-cp"), At("ours"));
  EXPECT_TRUE(mismatches.empty()) << QelTest::Describe(mismatches);
  EXPECT_TRUE(fs::is_directory(At("ours/mnt")));
  EXPECT_TRUE(fs::is_empty(At("ours/mnt")));
  EXPECT_EQ(Lstat(At("ours/mnt")).st_mode & 07777, 0750U) << "the mount point's own mode";
  EXPECT_EQ(ReadFile(At("ours/sub/f")), "here");

  // Named as an item, the other file system is that item's own.
  recorder = MakeTreeRecorder();
  EXPECT_TRUE(Tree({{ioPath(tmpfs->Path().string()), ioPath(At("whole"))}}, options, recorder));
  EXPECT_EQ(ReadFile(At("whole/inner/g")), "there");

  // Without the choice the copy goes through.
  recorder = MakeTreeRecorder();
  EXPECT_TRUE(Tree({{ioPath(At("src")), ioPath(At("through"))}}, CopyTreeOptions{}, recorder));
  EXPECT_EQ(ReadFile(At("through/mnt/inner/g")), "there");
  EXPECT_EQ(recorder->Maximum(), 10) << "the counting pass goes through too";
}

// Clones and holes on a file system that has both (XFS), each beside cp with the same choice.
TEST_P(CopyTreeChoicesTest, ClonesAndHolesAreWhatCpMakesOfThem) {
  QEL_REQUIRE_LINUX_PLATFORM("no clones and no in-kernel copies");
  std::string reason;
  const auto xfs =
      QelTest::ScratchMount::Mount(QelTest::ScratchMount::Kind::kXfs, At("x"), 400u << 20, &reason);
  if (!xfs) {
    GTEST_SKIP() << reason;
  }
  constexpr off_t kMiB = off_t{1} << 20;
  const fs::path top = xfs->Path();
  const fs::path outside = root_ / "outside";  // ext4 or whatever holds the test's directory
  // dense: data, 2 MiB of written zeros, data; sparse: 16 MiB with 1 MiB of data in holes.
  const auto makeWorld = [&](const fs::path& at) {
    fs::create_directories(at / "src");
    WriteFile(at / "src/dense",
              QelTest::Pattern(kMiB, 1) + std::string(2 * kMiB, '\0') + QelTest::Pattern(kMiB, 2));
    QelTest::WriteSparseFile((at / "src/sparse").string(), 16 * kMiB,
                             {{4 * kMiB, QelTest::Pattern(kMiB, 3)}});
    // One aligned block of zeros between data: the smallest run that makes a hole.
    WriteFile(at / "src/block",
              QelTest::Pattern(8192, 4) + std::string(4096, '\0') + QelTest::Pattern(8192, 5));
  };
  struct Case {
    const char* name;
    CopyTreeClones clones;
    CopyTreeHoles holes;
    std::vector<std::string> cp;
    bool fromOutside;  // the source on another file system (no clone can be made)
    bool copied;
    std::function<void(const fs::path& ours)> check;
  };
  const std::vector<Case> cases = {
      {"clones where offered (cp --reflink=auto)",
       CopyTreeClones::kAuto,
       CopyTreeHoles::kAuto,
       {"-a", "--reflink=auto"},
       false,
       true,
       [&](const fs::path& ours) { EXPECT_EQ(SharedBytes(ours / "dense"), 4 * kMiB); }},
      {"clones always (cp --reflink=always)",
       CopyTreeClones::kAlways,
       CopyTreeHoles::kAuto,
       {"-a", "--reflink=always"},
       false,
       true,
       [&](const fs::path& ours) {
         EXPECT_EQ(SharedBytes(ours / "dense"), 4 * kMiB);
         EXPECT_EQ(SharedBytes(ours / "sparse"), kMiB);
       }},
      {"clones always, across file systems: each file fails (cp --reflink=always)",
       CopyTreeClones::kAlways,
       CopyTreeHoles::kAuto,
       {"-a", "--reflink=always"},
       true,
       false,
       [&](const fs::path& ours) {
         EXPECT_TRUE(fs::is_directory(ours));
         EXPECT_FALSE(fs::exists(ours / "dense"));
       }},
      {"clones never (cp --reflink=never)",
       CopyTreeClones::kNever,
       CopyTreeHoles::kAuto,
       {"-a", "--reflink=never"},
       false,
       true,
       [&](const fs::path& ours) {
         EXPECT_EQ(SharedBytes(ours / "dense"), 0);
         EXPECT_EQ(SharedBytes(ours / "sparse"), 0);
         EXPECT_LT(QelTest::AllocatedBytes((ours / "sparse").string()), 4 * kMiB) << "holes";
         EXPECT_GE(QelTest::AllocatedBytes((ours / "dense").string()), 4 * kMiB) << "zeros";
       }},
      {"holes from zeros (cp --reflink=never --sparse=always)",
       CopyTreeClones::kAuto,
       CopyTreeHoles::kAlways,
       {"-a", "--reflink=never", "--sparse=always"},
       false,
       true,
       [&](const fs::path& ours) {
         EXPECT_EQ(SharedBytes(ours / "dense"), 0);
         EXPECT_LT(QelTest::AllocatedBytes((ours / "dense").string()), 3 * kMiB);
         EXPECT_LT(QelTest::AllocatedBytes((ours / "sparse").string()), 4 * kMiB);
         EXPECT_EQ(FirstHole(ours / "block"), 8192) << "one block of zeros is a hole";
       }},
      {"holes from zeros across file systems (cp --sparse=always)",
       CopyTreeClones::kAuto,
       CopyTreeHoles::kAlways,
       {"-a", "--sparse=always"},
       true,
       true,
       [&](const fs::path& ours) {
         EXPECT_LT(QelTest::AllocatedBytes((ours / "dense").string()), 3 * kMiB);
       }},
      {"holes written out (cp --reflink=never --sparse=never)",
       CopyTreeClones::kAuto,
       CopyTreeHoles::kNever,
       {"-a", "--reflink=never", "--sparse=never"},
       false,
       true,
       [&](const fs::path& ours) {
         EXPECT_EQ(SharedBytes(ours / "sparse"), 0);
         EXPECT_GE(QelTest::AllocatedBytes((ours / "sparse").string()), 16 * kMiB);
       }},
      {"clones always with holes never: refused (cp refuses the pair)",
       CopyTreeClones::kAlways,
       CopyTreeHoles::kNever,
       {"-a", "--reflink=always", "--sparse=never"},
       false,
       false,
       [&](const fs::path& ours) { EXPECT_FALSE(fs::exists(ours / "dense")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path world = c.fromOutside ? outside : top / "w";
    fs::remove_all(world);
    fs::remove_all(top / "ours");
    fs::remove_all(top / "by-cp");
    makeWorld(world);
    CopyTreeOptions options;
    options.clones = c.clones;
    options.holes = c.holes;
    const auto recorder = MakeTreeRecorder();
    EXPECT_EQ(Tree({{ioPath((world / "src").string()), ioPath((top / "ours").string())}}, options,
                   recorder),
              c.copied);
    if (!c.copied && c.holes == CopyTreeHoles::kAuto) {
      for (const char* file : {"0:dense", "0:sparse", "0:block"}) {
        EXPECT_EQ(recorder->failures[file], System(EXDEV)) << file << ": the clone's own answer";
      }
    } else if (!c.copied) {
      EXPECT_EQ(recorder->failures["0:dense"], System(EINVAL));
    }
    const int cp = RunCp(c.cp, (world / "src").string(), (top / "by-cp").string());
    EXPECT_EQ(cp, c.copied ? 0 : 1);
    if (c.copied) {
      QelTest::CompareOptions compare;
      compare.modificationTimes = false;  // the data is what is compared here
      const std::vector<QelTest::Mismatch> mismatches =
          QelTest::CompareTrees((top / "by-cp").string(), (top / "ours").string(), compare);
      EXPECT_TRUE(mismatches.empty()) << QelTest::Describe(mismatches);
      EXPECT_TRUE(ReadFile(top / "ours/dense") == ReadFile(world / "src/dense"));
    }
    c.check(top / "ours");
  }
}

// Kept metadata that must be held, on a volume without extended attributes (exFAT): an entry
// whose attributes cannot be given fails and is not put in place, as cp --preserve=xattr fails;
// without `required` it is copied and the kind said once, as cp -a goes on. A mode made up for
// a new entry (not kept) fails nothing.
TEST_P(CopyTreeChoicesTest, RequiredMetadataThatCannotBeHeldFailsTheEntry) {
  QEL_REQUIRE_LINUX_PLATFORM("no extended attributes");
  const auto exfat =
      QelTest::MountOrReportSkip({QelTest::ScratchMount::Kind::kExfat, 64 << 20}, root_);
  if (!exfat) {
    GTEST_SKIP() << "no exFAT volume (see above)";
  }
  fs::create_directories(At("src/d"));
  WriteFile(At("src/f"), "with a note");
  WriteFile(At("src/d/g"), "plain");
  ASSERT_EQ(::setxattr(At("src/f").c_str(), "user.note", "n", 1, 0), 0);
  const fs::path volume = exfat->Path();
  WriteFile(volume / "f", "old");
  CopyTreeKeep keep = CopyTreeKeep::Nothing();
  keep.xattr = true;
  keep.required = true;
  CopyTreeOptions options;
  options.keep = keep;
  auto recorder = MakeTreeRecorder();
  EXPECT_FALSE(
      Tree({{ioPath(At("src")), ioPath((volume / "required").string())}}, options, recorder));
  ASSERT_EQ(recorder->failures.count("0:f"), 1U);
  EXPECT_NE(recorder->failures["0:f"].value(), 0);
  EXPECT_EQ(recorder->failures.size(), 1U) << "only the entry with an attribute fails";
  EXPECT_TRUE(recorder->notHeld.empty());
  EXPECT_FALSE(fs::exists(volume / "required/f")) << "a file that fails is not put in place";
  EXPECT_EQ(ReadFile(volume / "required/d/g"), "plain");
  // Over an existing file: what was there stays.
  recorder = MakeTreeRecorder();
  EXPECT_FALSE(Tree({{ioPath(At("src/f")), ioPath((volume / "f").string())}}, options, recorder));
  EXPECT_EQ(ReadFile(volume / "f"), "old");
  EXPECT_EQ(RunCp({"-r", "--preserve=xattr"}, At("src"), (volume / "by-cp").string()), 1);

  keep.required = false;
  options.keep = keep;
  recorder = MakeTreeRecorder();
  EXPECT_TRUE(
      Tree({{ioPath(At("src")), ioPath((volume / "lenient").string())}}, options, recorder));
  EXPECT_EQ(recorder->notHeld, std::vector<CopyTreeNotHeld>{CopyTreeNotHeld::kAttributes});
  EXPECT_EQ(ReadFile(volume / "lenient/f"), "with a note");
  EXPECT_EQ(RunCp({"-a"}, At("src"), (volume / "by-cp-a").string()), 0);

  // Hard links the volume does not have: the later name of the pair fails when they must be
  // held, and becomes a file of its own otherwise.
  fs::create_directories(At("pair/d"));
  WriteFile(At("pair/one"), "shared");
  fs::create_hard_link(At("pair/one"), At("pair/d/two"));
  keep = CopyTreeKeep::Nothing();
  keep.links = true;
  keep.required = true;
  options.keep = keep;
  recorder = MakeTreeRecorder();
  EXPECT_FALSE(Tree({{ioPath(At("pair")), ioPath((volume / "pair").string())}}, options, recorder));
  EXPECT_EQ(recorder->failures.size(), 1U);
  EXPECT_TRUE(recorder->notHeld.empty());
  EXPECT_NE(fs::exists(volume / "pair/one"), fs::exists(volume / "pair/d/two"))
      << "one name copied, the other failed";
  keep.required = false;
  options.keep = keep;
  recorder = MakeTreeRecorder();
  EXPECT_TRUE(Tree({{ioPath(At("pair")), ioPath((volume / "pair2").string())}}, options, recorder));
  EXPECT_EQ(recorder->notHeld, std::vector<CopyTreeNotHeld>{CopyTreeNotHeld::kHardLinks});
  EXPECT_EQ(ReadFile(volume / "pair2/d/two"), "shared");
  EXPECT_EQ(ReadFile(volume / "pair2/one"), "shared");
}

// An owner that a process other than root may not give is left out even when required, as cp's
// explicit --preserve=ownership goes on then; run as an unprivileged user.
TEST_P(CopyTreeChoicesTest, AnOwnerRefusedToAnUnprivilegedCallerIsNeverRequired) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make others' sources and drop to an unprivileged user";
  }
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  fs::create_directories(At("src"));
  WriteFile(At("src/f"), "someone's");
  ASSERT_EQ(::chown(At("src/f").c_str(), 1234, 1234), 0);
  fs::create_directories(At("out"));
  ASSERT_EQ(::chown(At("out").c_str(), QelTest::kNobody, QelTest::kNobody), 0);
  const int status = QelTest::RunInChild(
      [&] {
        CopyTreeKeep keep = CopyTreeKeep::Nothing();
        keep.ownership = true;
        keep.required = true;
        CopyTreeOptions options;
        options.keep = keep;
        const auto recorder = MakeTreeRecorder();
        int wrong = 0;
        if (!Tree({{ioPath(At("src")), ioPath(At("out/ours"))}}, options, recorder) ||
            recorder->notHeld != std::vector<CopyTreeNotHeld>{CopyTreeNotHeld::kOwner}) {
          wrong |= 1;
        }
        if (RunCp({"-r", "--preserve=ownership"}, At("src"), At("out/by-cp")) != 0) {
          wrong |= 2;
        }
        return wrong;
      },
      QelTest::kNobody);
  EXPECT_EQ(status, 0) << "1: ours failed or did not say the owner, 2: cp failed";
  EXPECT_EQ(ReadFile(At("out/ours/f")), "someone's");
  EXPECT_EQ(Lstat(At("out/ours/f")).st_uid, QelTest::kNobody);
}

std::string WorkersName(const ::testing::TestParamInfo<Workers>& param) {
  const char* const names[] = {"OnTheCallingThread", "PoolOfFour", "OneThreadNewestFirst",
                               "InlineExecutor"};
  return names[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Executors, CopyTreeChoicesTest,
                         ::testing::Values(Workers::kNone, Workers::kPool, Workers::kNewestFirst,
                                           Workers::kInline),
                         WorkersName);

}  // namespace
