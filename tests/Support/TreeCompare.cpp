/*
 * Walks two directory trees side by side and lists how the second departs from the first.
 * Comparison::Top opens both tops, and Directory and Entry then call each other down the trees,
 * working from open descriptors and entry names; each finding goes through Report into one vector.
 * Entry also collects names that share an inode, which CompareGroups can judge only after the
 * whole walk. A top that cannot be opened throws, while trouble further down becomes an
 * "unreadable" mismatch. StampTimes is separate: it gives a tree distinct, repeatable times.
 */
#include "Support/TreeCompare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace QelTest {
namespace {

// A descriptor owned by the walk.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// openat without moving the entry's access time where the process may ask that (its owner, or
// root), so that comparing atimes is not disturbed by the comparison's own reading (a file
// with several names is read through each).
int OpenQuietly(int fd, const std::string& name, int flags) {
  const int opened = ::openat(fd, name.c_str(), flags | O_NOATIME | O_CLOEXEC);
  // EPERM is the kernel's refusal of O_NOATIME to a process that is neither owner nor privileged;
  // other errors go straight back with errno set.
  if (opened >= 0 || errno != EPERM) {
    return opened;
  }
  return ::openat(fd, name.c_str(), flags | O_CLOEXEC);
}

std::string Join(const std::string& directory, const std::string& name) {
  // Paths are relative to the tops: "a" under "." stays "a", and "b" under "a" becomes "a/b".
  return directory == "." ? name : directory + "/" + name;
}

// The names of directory `fd` but "." and "..", sorted; false when it cannot be listed.
bool ListNames(int fd, std::vector<std::string>* names) {
  // closedir closes the descriptor it was given, and the caller still needs fd for its entries, so
  // "." is opened anew. That also gives the listing a read position of its own.
  const int copy = OpenQuietly(fd, ".", O_RDONLY | O_DIRECTORY);
  if (copy < 0) {
    return false;
  }
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    (void)::close(copy);
    return false;
  }
  // readdir returns null both at the end and on an error; errno, cleared here, tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): own DIR
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names->push_back(name);
    }
  }
  const bool ok = errno == 0;
  (void)::closedir(directory);
  // Directory's merge and Stamp's numbering rely on this order.
  std::sort(names->begin(), names->end());
  return ok;
}

// The path through which the l*xattr calls reach entry `name` of directory `fd` without
// following a link there (the /proc entry of a descriptor leads to the directory itself).
std::string EntryPath(int fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(fd) + "/" + name;
}

// Every extended attribute of the entry, name to value; false when they cannot be read (a
// volume without attributes answers as an entry with none).
bool ReadAttributes(const std::string& path, std::map<std::string, std::string>* attributes) {
  std::vector<char> list(1024);
  for (;;) {
    // ERANGE means the buffer was too small: it grows from 1024 to 4096 and so on until the list
    // fits.
    const ssize_t n = ::llistxattr(path.c_str(), list.data(), list.size());
    if (n >= 0) {
      list.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENOTSUP) {
      return true;
    }
    if (errno != ERANGE) {
      return false;
    }
    list.resize(list.size() * 4);
  }
  // The list holds names one after another, each ended by a zero byte: with "user.a" and "user.b",
  // at goes 0, 7, 14 and stops at the size.
  for (std::size_t at = 0; at < list.size();) {
    const std::string name(list.data() + at);
    at += name.size() + 1;
    std::vector<char> value(256);
    for (;;) {
      const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      // A zero length is a real, empty value: it is stored and so differs from an absent
      // attribute.
      if (n >= 0) {
        (*attributes)[name] = std::string(value.data(), static_cast<std::size_t>(n));
        break;
      }
      if (errno == ENODATA) {
        break;  // removed meanwhile
      }
      if (errno != ERANGE) {
        return false;
      }
      value.resize(value.size() * 4);
    }
  }
  return true;
}

std::string Printable(const std::string& bytes) {
  std::string text;
  // unsigned char matters: as a negative char, byte 0xff would be widened and printed as ffffffff.
  // A newline comes out as \x0a, and the limit of 80 counts these escaped characters.
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  return text.size() > 80 ? text.substr(0, 80) + "..." : text;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The text of the error in errno.
std::string ErrorText() { return std::error_code(errno, std::generic_category()).message(); }

std::string TypeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "link";
    case S_IFIFO:
      return "fifo";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "unknown";
  }
}

std::string Octal(unsigned value) {
  char text[16];
  (void)std::snprintf(text, sizeof text, "%04o", value);
  return text;
}

std::string Time(const timespec& time) {
  char text[48];
  (void)std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(time.tv_sec),
                      time.tv_nsec);
  return text;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when both regular files hold the same bytes; `*error` when one cannot be read.
bool SameContent(int expectedDir, int actualDir, const std::string& name, bool* error) {
  // The entry may have changed since it was looked at: O_NOFOLLOW refuses a link, and O_NONBLOCK
  // keeps the open of a fifo from waiting for a writer.
  Fd a(OpenQuietly(expectedDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  Fd b(OpenQuietly(actualDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (a.get() < 0 || b.get() < 0) {
    *error = true;
    return false;
  }
  std::vector<char> x(1 << 16);
  std::vector<char> y(1 << 16);
  for (;;) {
    const ssize_t n = ::read(a.get(), x.data(), x.size());
    if (n < 0) {
      *error = true;
      return false;
    }
    std::size_t got = 0;
    // read may return less than asked, so the second file is read on until it has matched the
    // first one's n bytes.
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(b.get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m <= 0) {
        *error = m < 0;
        return false;
      }
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) {
      return false;
    }
    if (n == 0) {
      // The first file is at its end; they are equal if the second has no further byte.
      char extra = 0;
      return ::read(b.get(), &extra, 1) == 0;
    }
  }
}

// The names below a top that share one file (more than one link), by inode.
using LinkGroups = std::map<ino_t, std::vector<std::string>>;

// One comparison of two trees. The link maps fill up during the walk and are not cleared, so an
// object serves one call of Top; options and out must outlive it.
class Comparison {
 public:
  Comparison(const CompareOptions& options, std::vector<Mismatch>* out)
      : options_(options), out_(out) {}

  void Top(const std::string& expected, const std::string& actual) {
    // Without O_NOFOLLOW, unlike the entries below: a top may itself be a link to a directory.
    Fd e(OpenQuietly(AT_FDCWD, expected, O_RDONLY | O_DIRECTORY));
    if (e.get() < 0) {
      throw std::system_error(errno, std::generic_category(), "open " + expected);
    }
    Fd a(OpenQuietly(AT_FDCWD, actual, O_RDONLY | O_DIRECTORY));
    if (a.get() < 0) {
      throw std::system_error(errno, std::generic_category(), "open " + actual);
    }
    struct stat es {};
    struct stat as {};
    if (::fstat(e.get(), &es) != 0 || ::fstat(a.get(), &as) != 0) {
      throw std::system_error(errno, std::generic_category(), "fstat");
    }
    CompareStatus(".", es, as);
    // The tops' attributes, through their /proc entries.
    CompareAttributes(".", "/proc/self/fd/" + std::to_string(e.get()) + "/.",
                      "/proc/self/fd/" + std::to_string(a.get()) + "/.");
    Directory(e.get(), a.get(), ".");
    // Run both ways: the first pass finds links the copy lost, the second names that are linked in
    // the copy alone.
    CompareGroups(expectedGroups_, actualGroups_, actualInodes_);
    CompareGroups(actualGroups_, expectedGroups_, expectedInodes_);
  }

 private:
  void Report(const std::string& kind, const std::string& path, const std::string& detail) {
    out_->push_back({kind, path, detail});
  }

  void CompareStatus(const std::string& path, const struct stat& e, const struct stat& a) {
    if ((e.st_mode & S_IFMT) != (a.st_mode & S_IFMT)) {
      Report("type", path, TypeName(e.st_mode) + " became " + TypeName(a.st_mode));
      return;
    }
    if (!S_ISLNK(e.st_mode) && (e.st_mode & 07777) != (a.st_mode & 07777)) {
      Report("mode", path, Octal(e.st_mode & 07777) + " became " + Octal(a.st_mode & 07777));
    }
    if (options_.ownership && (e.st_uid != a.st_uid || e.st_gid != a.st_gid)) {
      Report("owner", path,
             std::to_string(e.st_uid) + ":" + std::to_string(e.st_gid) + " became " +
                 std::to_string(a.st_uid) + ":" + std::to_string(a.st_gid));
    }
    if (options_.modificationTimes && !SameTime(e.st_mtim, a.st_mtim)) {
      Report("mtime", path, Time(e.st_mtim) + " became " + Time(a.st_mtim));
    }
    if (options_.accessTimes && !SameTime(e.st_atim, a.st_atim)) {
      Report("atime", path, Time(e.st_atim) + " became " + Time(a.st_atim));
    }
    // A directory's size depends on the file system, so only regular files are held to it.
    if (S_ISREG(e.st_mode)) {
      if (e.st_size != a.st_size) {
        Report("size", path, std::to_string(e.st_size) + " became " + std::to_string(a.st_size));
      }
      if (options_.allocation) {
        const long long x = static_cast<long long>(e.st_blocks) * 512;
        const long long y = static_cast<long long>(a.st_blocks) * 512;
        const long long slack = 64LL * 1024;
        // Allocation varies between file systems, so up to twice plus 64 KiB passes. With 8192
        // bytes expected the limit is 81920: a copy whose holes were filled to 1 MiB is reported,
        // and the reverse test catches too little.
        if (y > 2 * x + slack || x > 2 * y + slack) {
          Report("allocated", path,
                 std::to_string(x) + " bytes allocated became " + std::to_string(y));
        }
      }
    }
  }

  void CompareAttributes(const std::string& path, const std::string& expected,
                         const std::string& actual) {
    std::map<std::string, std::string> e;
    std::map<std::string, std::string> a;
    if (!ReadAttributes(expected, &e) || !ReadAttributes(actual, &a)) {
      Report("unreadable", path, std::string("extended attributes: ") + ErrorText());
      return;
    }
    std::set<std::string> names;
    for (const auto& [name, value] : e) {
      names.insert(name);
    }
    for (const auto& [name, value] : a) {
      names.insert(name);
    }
    for (const std::string& name : names) {
      const auto x = e.find(name);
      const auto y = a.find(name);
      if (x != e.end() && y != a.end() && x->second == y->second) {
        continue;
      }
      const std::string kind = name == "system.posix_acl_access"    ? "acl"
                               : name == "system.posix_acl_default" ? "default-acl"
                                                                    : "xattr";
      std::string detail = name;
      detail += ": ";
      detail += x == e.end() ? "(none)" : Quoted(Printable(x->second));
      detail += " became ";
      detail += y == a.end() ? "(none)" : Quoted(Printable(y->second));
      Report(kind, path, detail);
    }
  }

  void Directory(int e, int a, const std::string& path) {
    std::vector<std::string> x;
    std::vector<std::string> y;
    if (!ListNames(e, &x) || !ListNames(a, &y)) {
      Report("unreadable", path, std::string("listing: ") + ErrorText());
      return;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    // Merges the two sorted lists: a, b, d against a, c, d compares a, reports b as missing and c
    // as extra, then compares d. A missing or extra directory is one mismatch; nothing below it is
    // walked.
    while (i < x.size() || j < y.size()) {
      if (j == y.size() || (i < x.size() && x[i] < y[j])) {
        Report("missing", Join(path, x[i]), "not in the copy");
        ++i;
      } else if (i == x.size() || y[j] < x[i]) {
        Report("extra", Join(path, y[j]), "only in the copy");
        ++j;
      } else {
        Entry(e, a, x[i], Join(path, x[i]));
        ++i;
        ++j;
      }
    }
  }

  void Entry(int e, int a, const std::string& name, const std::string& path) {
    struct stat es {};
    struct stat as {};
    if (::fstatat(e, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(a, name.c_str(), &as, AT_SYMLINK_NOFOLLOW) != 0) {
      Report("unreadable", path, ErrorText());
      return;
    }
    // A directory's link count rises with its subdirectories on many file systems and says nothing
    // of hard links.
    if (!S_ISDIR(es.st_mode) && es.st_nlink > 1) {
      expectedGroups_[es.st_ino].push_back(path);
      expectedInodes_[path] = es.st_ino;
    }
    if (!S_ISDIR(as.st_mode) && as.st_nlink > 1) {
      actualGroups_[as.st_ino].push_back(path);
      actualInodes_[path] = as.st_ino;
    }
    // Uses the status taken before anything is read, so the reads below cannot disturb the times
    // compared.
    CompareStatus(path, es, as);
    if ((es.st_mode & S_IFMT) != (as.st_mode & S_IFMT)) {
      return;
    }
    CompareAttributes(path, EntryPath(e, name), EntryPath(a, name));
    if (S_ISLNK(es.st_mode)) {
      // Linux link targets are shorter than 4096 bytes, so they fit; readlinkat adds no zero byte,
      // hence the resize to the returned length.
      std::string x(4096, '\0');
      std::string y(4096, '\0');
      const ssize_t n = ::readlinkat(e, name.c_str(), x.data(), x.size());
      const ssize_t m = ::readlinkat(a, name.c_str(), y.data(), y.size());
      if (n < 0 || m < 0) {
        Report("unreadable", path, std::string("link: ") + ErrorText());
        return;
      }
      x.resize(static_cast<std::size_t>(n));
      y.resize(static_cast<std::size_t>(m));
      if (options_.accessTimes) {
        // Reading a link moves its access time, and no flag avoids that: put it back.
        const timespec ex[2] = {es.st_atim, {0, UTIME_OMIT}};
        const timespec ax[2] = {as.st_atim, {0, UTIME_OMIT}};
        (void)::utimensat(e, name.c_str(), ex, AT_SYMLINK_NOFOLLOW);
        (void)::utimensat(a, name.c_str(), ax, AT_SYMLINK_NOFOLLOW);
      }
      if (x != y) {
        Report("link-target", path, "'" + x + "' became '" + y + "'");
      }
    } else if (S_ISREG(es.st_mode) && options_.content && es.st_size == as.st_size) {
      // Files of different size are not read: CompareStatus has already reported "size".
      bool error = false;
      if (!SameContent(e, a, name, &error)) {
        Report(error ? "unreadable" : "content", path,
               error ? std::string("content: ") + ErrorText() : "the bytes differ");
      }
    } else if (S_ISDIR(es.st_mode)) {
      // Both descriptors stay open while everything below is walked, so the depth of the tree
      // counts against the process's limit of open files.
      Fd x(OpenQuietly(e, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      Fd y(OpenQuietly(a, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      if (x.get() < 0 || y.get() < 0) {
        Report("unreadable", path, std::string("directory: ") + ErrorText());
        return;
      }
      Directory(x.get(), y.get(), path);
    }
  }

  // Each group of names sharing one file in `groups` must share one file in the other tree,
  // and exactly these names there (`otherInodes`: the other tree's inode of each linked name).
  void CompareGroups(const LinkGroups& groups, const LinkGroups& otherGroups,
                     const std::map<std::string, ino_t>& otherInodes) {
    // Inode numbers differ between trees, so groups are matched by name. If a and b share a file
    // here but are inodes 10 and 11 there, others holds two numbers and the group is reported.
    for (const auto& [inode, names] : groups) {
      std::set<ino_t> others;
      bool unlinked = false;
      for (const std::string& name : names) {
        const auto found = otherInodes.find(name);
        if (found == otherInodes.end()) {
          unlinked = true;
        } else {
          others.insert(found->second);
        }
      }
      std::vector<std::string> sorted = names;
      std::sort(sorted.begin(), sorted.end());
      bool same = !unlinked && others.size() == 1;
      if (same) {
        // at finds its entry, because Entry fills a tree's groups and inodes together. Comparing
        // whole lists also catches an extra name, as in a, b against a, b, c.
        std::vector<std::string> other = otherGroups.at(*others.begin());
        std::sort(other.begin(), other.end());
        same = other == sorted;
      }
      // A group that has the same first name in both passes is reported once.
      if (!same && reported_.insert(sorted.front()).second) {
        std::string list;
        for (const std::string& name : sorted) {
          list += (list.empty() ? "" : ", ") + name;
        }
        Report("hard-links", sorted.front(), "one file in one tree, not in the other: " + list);
      }
    }
  }

  const CompareOptions& options_;
  std::vector<Mismatch>* out_;
  LinkGroups expectedGroups_;
  LinkGroups actualGroups_;
  std::map<std::string, ino_t> expectedInodes_;
  std::map<std::string, ino_t> actualInodes_;
  std::set<std::string> reported_;  // the first names of the groups already reported
};

// Stamps entry `name` of `fd`, after everything below it when it is a directory.
void Stamp(int fd, const std::string& name, std::int64_t* next) {
  struct stat status {};
  if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "fstatat " + name);
  }
  // Children come first, since listing a directory can move its access time, which is then set
  // last.
  if (S_ISDIR(status.st_mode)) {
    Fd directory(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (directory.get() < 0 || !ListNames(directory.get(), &names)) {
      throw std::system_error(errno, std::generic_category(), "list " + name);
    }
    for (const std::string& entry : names) {
      Stamp(directory.get(), entry, next);
    }
  }
  // Each stamped name takes the next number, and with it times of its own. n = 100 gives access
  // 700 s and 12345700 ns, modification 300 s and 98765100 ns; the remainder keeps nanoseconds
  // below a full second, as utimensat requires.
  const std::int64_t n = (*next)++;
  timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(n * 7);  // access
  times[0].tv_nsec = static_cast<long>((n * 123457) % 1000000000);
  times[1].tv_sec = static_cast<time_t>(n * 3);  // modification
  times[1].tv_nsec = static_cast<long>((n * 987651) % 1000000000);
  // Links are stamped themselves, not their targets. A file with several names keeps the times of
  // the name visited last.
  if (::utimensat(fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + name);
  }
}

}  // namespace

std::vector<Mismatch> CompareTrees(const std::string& expected, const std::string& actual,
                                   const CompareOptions& options) {
  std::vector<Mismatch> mismatches;
  Comparison(options, &mismatches).Top(expected, actual);
  return mismatches;
}

std::map<std::string, std::size_t> CountByKind(const std::vector<Mismatch>& mismatches) {
  std::map<std::string, std::size_t> counts;
  for (const Mismatch& mismatch : mismatches) {
    ++counts[mismatch.kind];
  }
  return counts;
}

std::string Describe(const std::vector<Mismatch>& mismatches, std::size_t limit) {
  if (mismatches.empty()) {
    return "none";
  }
  std::ostringstream text;
  bool first = true;
  for (const auto& [kind, count] : CountByKind(mismatches)) {
    text << (first ? "" : ", ") << kind << ": " << count;
    first = false;
  }
  for (std::size_t i = 0; i < mismatches.size() && i < limit; ++i) {
    text << "\n  " << mismatches[i].kind << " " << mismatches[i].path << ": "
         << mismatches[i].detail;
  }
  // With five mismatches and a limit of two, two are listed and the last line says "... 3 more";
  // the counts above still cover all five.
  if (mismatches.size() > limit) {
    text << "\n  ... " << mismatches.size() - limit << " more";
  }
  return text.str();
}

void StampTimes(const std::string& top, std::int64_t baseSeconds) {
  // Access times are n * 7, so dividing by 7 starts them at about baseSeconds: 1000000 gives n =
  // 142857, and the first entry stamped gets access 999999 and modification 428571.
  std::int64_t next = baseSeconds / 7;
  Stamp(AT_FDCWD, top, &next);
}

}  // namespace QelTest
