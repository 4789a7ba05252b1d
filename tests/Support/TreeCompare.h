// tests/Support/TreeCompare.h: two directory trees compared entry by entry, as a copy tool's
// tests and benchmarks need to say what a copy kept and what it lost: the type of each entry,
// its permission bits, owner and group, modification time (and access time on request) to the
// nanosecond for files, directories and links alike (never following a link), a link's target
// text, every extended attribute (user.*, security.*, and the ACLs as their raw
// system.posix_acl_access / system.posix_acl_default values, each kind reported apart), the
// partition of the files into hard-link groups, the content and size of regular files, and the
// space allocated to them (so that a sparse file filled with zeros shows).
//
// Built on POSIX and Linux's extended-attribute calls, never on the library under test. The walk
// holds two descriptors per level (one in each tree), so a tree deeper than half the process's
// descriptor limit cannot be compared (the caller raises the limit). Not thread-safe with
// respect to the trees: nothing may change them during a comparison. Any thread may call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QelTest {

struct CompareOptions {
  // Compare atimes too (only where the test controls them). The comparison reads files and
  // directories without moving their access times (O_NOATIME, as owner or root); a link's,
  // which reading its target text always moves, is put back as it was (its change time moves).
  bool accessTimes = false;
  bool modificationTimes = true;  // compare mtimes (off for copies that keep none, as cp -r's)
  bool ownership = true;          // compare owner and group
  bool content = true;            // compare the bytes of regular files (else their sizes only)
  bool allocation = true;         // compare the space allocated to regular files (sparse files)
};

// One difference. `kind` is one of: "missing" (in the expected tree only), "extra" (in the
// actual tree only), "type", "mode", "owner", "mtime", "atime", "size", "content",
// "link-target", "xattr" (any attribute but the ACLs), "acl" (system.posix_acl_access),
// "default-acl" (system.posix_acl_default), "hard-links" (the names sharing a file differ),
// "allocated" (one copy allocates much more than the other), "unreadable" (an entry or an
// attribute could not be read). `path` is relative to the tree's top ("." for the top itself).
struct Mismatch {
  std::string kind;
  std::string path;
  std::string detail;  // expected and actual values, readably
};

// Compares the tree at `actual` with the tree at `expected`: every mismatch, in the order of a
// walk of both (names sorted), then the hard-link groups. Raises std::system_error when a top
// cannot be opened; an entry below that cannot be read is a mismatch of kind "unreadable".
std::vector<Mismatch> CompareTrees(const std::string& expected, const std::string& actual,
                                   const CompareOptions& options = {});

// The number of mismatches of each kind.
std::map<std::string, std::size_t> CountByKind(const std::vector<Mismatch>& mismatches);

// The kinds with their counts ("mode: 2, mtime: 5"), then up to `limit` mismatches one a line,
// for a test's failure message. "none" for no mismatch.
std::string Describe(const std::vector<Mismatch>& mismatches, std::size_t limit = 20);

// Gives every entry below `top` (and `top` itself) fixed, distinct access and modification
// times with nanoseconds, links included (not followed), deepest first so that a directory's
// own times are set after its entries. Makes atimes comparable after a tool has read the
// tree: stamp again before each copy. Raises std::system_error on failure.
void StampTimes(const std::string& top, std::int64_t baseSeconds = 1500000000);

}  // namespace QelTest
