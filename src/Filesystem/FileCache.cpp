// The sharded file cache: root/K[0,2)/K[2,4)/K[4,end)/<file name>, trimmed at construction.
// Every walk, lookup and store goes from the root's descriptor down through directories opened
// one level at a time without following a link, so no other process can steer any step outside
// the tree by renaming a shard or key directory to a link.
#include "Filesystem/FileCache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "Filesystem/CacheProtocol.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/ListingPlatform.h"
#include "Filesystem/posix-common/TreeWalker.h"
#include "Support/Log.h"

namespace Nolvar::Core {

namespace {

namespace fs = boost::filesystem;

// The three names of a key's place below the root: first shard, second shard, key directory.
struct KeyParts {
  std::string first;
  std::string second;
  std::string rest;
};

// Cuts `key` by substring rules (a part is shorter when the key ends early); raises
// std::out_of_range for a key shorter than four characters.
KeyParts CutKey(const std::string& key) {
  return KeyParts{key.substr(0, 2), key.substr(2, 2), key.substr(4)};
}

// Whether the parts stay inside the root: no separator or NUL, no part "." or "..".
bool StaysInside(const std::string& key, const KeyParts& parts) {
  return CacheProtocol::HasNoSeparatorOrNul(key) && !CacheProtocol::IsDotOrDotDot(parts.first) &&
         !CacheProtocol::IsDotOrDotDot(parts.second) && !CacheProtocol::IsDotOrDotDot(parts.rest);
}

// The error of a directory operation on `path`, raised as the path operations raise theirs.
[[noreturn]] void RaiseFor(const char* what, const ioPath& path, int error) {
  throw fs::filesystem_error(what, path.boost_path(),
                             boost::system::error_code(error, boost::system::system_category()));
}

// Whether an error of opening a level means a link (or no directory) where a directory belongs.
bool IsNoDirectory(int error) { return error == ELOOP || error == ENOTDIR; }

// A failed step on the way to a directory below the root: the system error number, the call
// that failed, and the path it was made on, for the message of the error raised.
struct StepFailure {
  int error = 0;
  const char* call = "";
  ioPath path;

  [[noreturn]] void Raise() const { RaiseFor(call, path, error); }
};

// Trimming's two walks over the tree below the root: the first only adds up sizes (and stops as
// soon as the total is over the limit), the second hands every regular file to the
// delete-if-unlocked protocol as it meets it, and warns for each file that stays (see the top of
// CleanupFiles below for what each file's turn can end in). Both remove the leftover staging
// files they meet and pass hidden second names over, never counting or reporting either.
//
// Both go through the tree walker (posix-common/TreeWalker.h): every step is relative to an open
// directory, each directory is entered with an open that refuses a link, and a symbolic link is
// neither followed, counted nor removed. Neither keeps a list: the walker holds at most 16
// descriptors whatever the depth, and its memory grows only with the depth. A level that it let
// go of and then finds gone or replaced is passed over like a directory removed meanwhile. Each
// file is handed over as an entry of the open directory that the walker holds, never by a path.
class TrimWalk {
 public:
  // `minimumAge`: see CacheProtocol::MinimumRemovalAge (0 where the locks reach every user).
  TrimWalk(const ioPath& root, std::time_t minimumAge) : root_(root), minimumAge_(minimumAge) {}

  // Whether the file of `event` is nobody's entry: a staging name (removed when a leftover; a
  // running store's stays) or a hidden second name (left alone: it goes at its last close).
  bool IsNobodysEntry(const Posix::TreeEvent& event) const {
    if (CacheProtocol::IsStagingName(event.Name())) {
      (void)CacheProtocol::RemoveLeftoverAt(event.Parent(), event.Name(), minimumAge_);
      return true;
    }
    return CacheProtocol::IsHiddenSecondName(event.Name());
  }

  // Adds up the regular files below `dir` into `total_` until it is above `limit`; true then
  // (and the walk has stopped there).
  bool SumIsAbove(const Posix::Directory& dir, std::uint64_t limit) {
    return !Walk(dir, [this, limit](Posix::TreeEvent& event) {
      if (IsNobodysEntry(event)) {
        return true;  // never counted
      }
      int error = 0;
      const struct stat* status = event.Status(&error);
      if (status == nullptr) {
        if (error == ENOENT) {
          return true;  // removed after the listing
        }
        RaiseFor("fstatat", ioPath(PathOf(event)), error);
      }
      total_ += static_cast<std::uint64_t>(status->st_size);
      return total_ <= limit;
    });  // the walk stops early exactly when the total went over
  }

  // Hands every regular file below `dir` to the protocol; warns for each entry that stays.
  void RemoveAll(const Posix::Directory& dir) {
    (void)Walk(dir, [this](Posix::TreeEvent& event) {
      if (IsNobodysEntry(event)) {
        return true;  // never reported
      }
      const auto outcome = CacheProtocol::DeleteIfUnlockedAt(
          event.Parent(), event.Name(), CacheProtocol::OpenFailure::kAnswer, minimumAge_);
      if (outcome == CacheProtocol::RemoveOutcome::kKept) {
        WarnKept(PathOf(event));
      }
      return true;
    });
  }

 private:
  // The warning for a file that stays, written by trimming alone: one that somebody holds, one
  // whose removal failed, one this process cannot open for the exclusive lock (a file another
  // deleter removed meanwhile, a leftover staging file, a hidden second name, and a file too
  // young to remove where the locks may not reach every user, are not reported). Log readers match
  // the text and its place (Filesystem/FileCache line 141), so both stay: whatever changes
  // above keeps the number of lines before it (this comment is where to give or take one).
  static void WarnKept(const std::string& path) {
    QEL_LOG(WARNING) << "Failed to remove: " << path;
  }

  // The path of the entry of `event`, for messages.
  std::string PathOf(const Posix::TreeEvent& event) const {
    ioPath path = root_;
    for (int level = 0; level + 1 < event.Depth(); ++level) {
      path /= names_[static_cast<std::size_t>(level)];
    }
    if (event.Depth() > 0) {
      path /= event.Name();
    }
    return path.utf8string();
  }

  // Walks the tree below `dir` with the tree walker (depth first, never following a link, at most
  // 16 descriptors whatever the depth), calling `file(event)` for each regular file until it
  // answers false; false then, true when the walk ended. Links, FIFOs, sockets, devices and
  // cycles (a bind mount of an ancestor) are passed over, and so is a directory removed or turned
  // into a link since the listing, or one that went while the walker had let go of it (an evicted
  // level not found again). Raises filesystem_error, naming the call and the path, for a
  // directory that cannot be opened or listed and an entry whose type cannot be had;
  // std::bad_alloc when the walker runs out of memory; and what `file` raises.
  template <typename File>
  bool Walk(const Posix::Directory& dir, File&& file) {
    Posix::TreeWalkOptions options;
    options.failures = Posix::FailurePolicy::GoOn;  // which failures end the walk: decided below
    Posix::TreeWalker walker(options);
    names_.clear();
    bool goOn = true;
    const auto visit = [&](Posix::TreeEvent& event) {
      using Kind = Posix::TreeEventKind;
      switch (event.Kind()) {
        case Kind::DirectoryBefore:
          if (event.Depth() > 0) {
            names_.resize(static_cast<std::size_t>(event.Depth() - 1));
            names_.push_back(event.Name());
          }
          return Posix::TreeAnswer::Continue;
        case Kind::File:
          goOn = file(event);
          return goOn ? Posix::TreeAnswer::Continue : Posix::TreeAnswer::Stop;
        case Kind::Failed:
          switch (event.Failure()) {
            case Posix::TreeFailure::Open:
              if (IsNoDirectory(event.Error())) {
                return Posix::TreeAnswer::Continue;  // swapped for a link (and back) meanwhile
              }
              RaiseFor("openat", ioPath(PathOf(event)), event.Error());
            case Posix::TreeFailure::List:
              RaiseFor(Posix::DirectoryListing::CallName(), ioPath(PathOf(event)), event.Error());
            case Posix::TreeFailure::Status:
              RaiseFor("fstatat", ioPath(PathOf(event)), event.Error());
            default:
              return Posix::TreeAnswer::Continue;  // a level that went while it was let go of
          }
        default:
          return Posix::TreeAnswer::Continue;  // links, special files, cycles: nobody's entry
      }
    };
    if (walker.Walk(dir, visit).end == Posix::WalkEnd::StoppedAtFailure) {
      throw std::bad_alloc();  // the walker's own failure: memory
    }
    return goOn;
  }

  const ioPath& root_;
  std::time_t minimumAge_;
  std::vector<std::string> names_;  // of the levels on the walk's path below the root
  std::uint64_t total_ = 0;
};

// Opens the root as the caller named it (a link to it followed); with `create`, a missing root
// is made first, with its parents. 0 or the error number (with `*failure` set); raises what
// making it raises.
int OpenRoot(const ioPath& root, bool create, Posix::Directory* out, StepFailure* failure) {
  int error = Posix::Directory::Open(root.utf8string(), out);
  if (error == ENOENT && create) {
    ioPath::create_directories(root);
    error = Posix::Directory::Open(root.utf8string(), out);
  }
  *failure = StepFailure{error, "open", root};
  return error;
}

// Makes the missing levels of the key directory below the open root (whose path is `rootPath`)
// and opens it, one level at a time without following a link: a level is opened when there;
// below the first one that was missing, each is made first (it cannot be there yet, unless
// another store makes it at the same time, which is taken as it is). 0 or the error number, with
// `*failure` naming the call and the level.
int MakeKeyDirectory(const Posix::Directory& root, const ioPath& rootPath, const KeyParts& parts,
                     Posix::Directory* out, StepFailure* failure) {
  const std::string names[] = {parts.first, parts.second, parts.rest};
  const int count = parts.rest.empty() ? 2 : 3;
  Posix::Directory levels[3];
  const Posix::Directory* from = &root;
  ioPath path = rootPath;
  bool making = false;
  for (int level = 0; level < count; ++level) {
    path /= names[level];
    Posix::Directory* to = level == count - 1 ? out : &levels[level];
    int error = making ? ENOENT : from->OpenChild(names[level], to);
    if (error == ENOENT) {
      making = true;
      if (const int made = from->MakeChild(names[level], 0777); made != 0 && made != EEXIST) {
        *failure = StepFailure{made, "mkdirat", path};
        return made;
      }
      error = from->OpenChild(names[level], to);
    }
    if (error != 0) {
      *failure = StepFailure{error, "openat", path};
      return error;
    }
    from = to;
  }
  *failure = StepFailure{};
  return 0;
}

// Opens the key directory below the open root (whose path is `rootPath`), never following a
// link (ELOOP or ENOTDIR for a link or a file at any level); with `create`, each missing level is
// made first, one at a time. A four-character key's key directory is its second shard. 0 or the
// error number, with `*failure` naming the call and the level.
int OpenKeyDirectory(const Posix::Directory& root, const ioPath& rootPath, const KeyParts& parts,
                     bool create, Posix::Directory* out, StepFailure* failure) {
  const std::string names[] = {parts.first, parts.second, parts.rest};
  const int count = parts.rest.empty() ? 2 : 3;
  const char* call = "openat";
  const int found = Posix::OpenDirectoryBeneath(root, names, count, out, &call);
  ioPath path = rootPath;
  for (int level = 0; level < count; ++level) {
    path /= names[level];
  }
  *failure = StepFailure{found, call, path};
  if (found != ENOENT || !create) {
    return found;
  }
  return MakeKeyDirectory(root, rootPath, parts, out, failure);
}

// Opens entry names[from], names[from + 1], ... names[count - 1] below the open directory `dir`,
// one level at a time without following a link, making each where it is free (one made by
// another store at the same time is taken as it is). 0 or the error number of the failed step.
int OpenOrMakeLevels(const Posix::Directory& dir, const std::string* names, int from, int count,
                     Posix::Directory* out) {
  Posix::Directory levels[3];
  const Posix::Directory* at = &dir;
  for (int level = from; level < count; ++level) {
    Posix::Directory* to = level == count - 1 ? out : &levels[level];
    if (const int error = at->OpenOrMakeChild(names[level], 0777, to); error != 0) {
      return error;
    }
    at = to;
  }
  return 0;
}

// OpenKeyDirectory with `create` for a store, in the fewest calls where no link lies on the path
// (the linux layer can tell): the deepest level that is there opened in one call (the key
// directory itself, else its second shard, else its first, else the root as named), and only
// the levels below it made and opened one at a time. Where a link lies on the path, the layer
// cannot tell or a step below the level found fails, the root as named and the levels below it
// one at a time, as OpenKeyDirectory does (making the root too when it is missing), which also
// names the step that fails. 0 or the error number, with `*failure` naming the call and the level.
int OpenOrMakeKeyDirectory(const ioPath& rootPath, const KeyParts& parts, Posix::Directory* out,
                           StepFailure* failure) {
  const std::string names[] = {parts.first, parts.second, parts.rest};
  const int count = parts.rest.empty() ? 2 : 3;
  ioPath paths[3];
  paths[0] = rootPath / names[0];
  for (int level = 1; level < count; ++level) {
    paths[level] = paths[level - 1] / names[level];
  }
  int error = Posix::OpenDirectoryWithoutLinks(paths[count - 1].utf8string(), out);
  if (error == 0) {
    return 0;
  }
  const bool missing = error == ENOENT;
  int level = count - 2;  // the level looked for; -1 once every shard was found missing
  for (; missing && level >= 0; --level) {
    Posix::Directory found;
    const int opened = Posix::OpenDirectoryWithoutLinks(paths[level].utf8string(), &found);
    if (opened == 0 && OpenOrMakeLevels(found, names, level + 1, count, out) == 0) {
      return 0;
    }
    if (opened != ENOENT) {
      break;  // a level below it failed, or the path cannot be told free of links: from the root
    }
  }
  Posix::Directory rootDir;
  error = OpenRoot(rootPath, true, &rootDir, failure);
  if (error != 0) {
    return error;
  }
  if (missing && level < 0 && OpenOrMakeLevels(rootDir, names, 0, count, out) == 0) {
    return 0;  // an empty root: every level made below it
  }
  // A level is missing (no link on the way, as the open without links found): make what is.
  return missing ? MakeKeyDirectory(rootDir, rootPath, parts, out, failure)
                 : OpenKeyDirectory(rootDir, rootPath, parts, true, out, failure);
}

}  // namespace

FileCache::FileCache(const ioPath& rootDir, unsigned long long sizeLimit) : root(rootDir) {
  if (!ioPath::exists(root)) {
    ioPath::create_directories(root);
  }
  {
    Posix::Directory opened;
    if (Posix::Directory::Open(root.utf8string(), &opened) == 0) {
      CacheProtocol::WarnWhereLocksStopAtThisMount(root, CacheProtocol::LockReachOf(opened));
    }  // else CleanupFiles raises for the root below
  }
  CleanupFiles(sizeLimit);
}

FileCache::~FileCache() = default;

ioPath FileCache::GetCachedPath(const std::string& key, bool create) const {
  const KeyParts parts = CutKey(key);
  if (!StaysInside(key, parts)) {
    return ioPath();
  }
  ioPath directory = root / parts.first / parts.second / parts.rest;
  if (create) {
    Posix::Directory rootDir;
    Posix::Directory keyDir;
    StepFailure failure;
    if (OpenRoot(root, true, &rootDir, &failure) != 0 ||
        OpenKeyDirectory(rootDir, root, parts, true, &keyDir, &failure) != 0) {
      failure.Raise();
    }
  }
  return directory;
}

AbstractFileCache::CacheRecord FileCache::FindRecord(const std::string& key) const {
  CacheRecord record{key, ioPath(), 0, nullptr};
  const KeyParts parts = CutKey(key);
  if (!StaysInside(key, parts)) {
    return record;  // a refused key
  }
  const ioPath directory = root / parts.first / parts.second / parts.rest;
  // No existence query first: a missing level answers the open itself. A link at any level
  // below the root is no key directory.
  Posix::Directory keyDir;
  StepFailure failure;
  int error = Posix::OpenDirectoryWithoutLinks(directory.utf8string(), &keyDir);
  if (error != 0 && error != ENOENT) {
    // A link on the way (perhaps one the caller's root path holds), or no answer: the root as
    // named, then the levels below it without links.
    Posix::Directory rootDir;
    error = OpenRoot(root, false, &rootDir, &failure);
    if (error == 0) {
      error = OpenKeyDirectory(rootDir, root, parts, false, &keyDir, &failure);
    }
  }
  if (error == ENOENT || IsNoDirectory(error)) {
    return record;
  }
  if (error != 0) {
    failure.Raise();
  }
  // The regular files of the key directory in the order it lists them, until one can be held:
  // one that was removed (or replaced) after the listing gives way to the next.
  Posix::DirectoryListing listing;
  int listError = listing.Start(keyDir);
  std::string name;
  for (;;) {
    const char* listed = nullptr;
    unsigned char type = DT_UNKNOWN;
    if (listError != 0 || (listError = listing.Next(&listed, &type)) != 0 || listed == nullptr) {
      break;
    }
    if (type != DT_REG && type != DT_UNKNOWN) {
      continue;  // a link, a directory or a special file is nobody's entry
    }
    name = listed;
    if (CacheProtocol::IsNobodysEntry(name)) {
      continue;
    }
    struct stat status {};
    if (type == DT_UNKNOWN && (keyDir.StatusOf(name, &status) != 0 || !S_ISREG(status.st_mode))) {
      continue;  // no regular file, or gone since the listing
    }
    CacheProtocol::HoldFoundFile(keyDir, name, directory / name, &record);
    if (record.readLock) {
      return record;
    }
  }
  if (listError != 0) {
    RaiseFor(Posix::DirectoryListing::CallName(), directory, listError);
  }
  return record;
}

// Trimming keeps no state of its own and no list: one walk that adds up sizes (ending as soon
// as the total is over the limit) and, when it is over, a second walk that hands each regular
// file to the delete-if-unlocked protocol as it meets it. What each file's turn can end in:
// - removed: nobody held it, it still had its name, and the unlink worked;
// - gone: another process removed it (or replaced it under the same name) meanwhile. That is
//   what trimming wanted, and nothing is logged;
// - kept and reported: somebody holds a lock on it, the unlink failed, or this process cannot
//   open it for the exclusive lock at all (a file it may read but not write, on a read-only
//   mount, or of another user). Such a file is treated exactly like a held one: the warning is
//   written and the walk goes on with the next file, so that one unwritable file can never
//   make the cache impossible to open.
// Other failures of the open or the lock attempt (a full descriptor table, for instance) are
// no answer about the file and are raised. Nothing here waits for a lock.
void FileCache::CleanupFiles(unsigned long long sizeLimit) {
  Posix::Directory rootDir;
  StepFailure failure;
  if (OpenRoot(root, false, &rootDir, &failure) != 0) {
    failure.Raise();
  }
  const std::time_t minimumAge =
      CacheProtocol::MinimumRemovalAge(CacheProtocol::LockReachOf(rootDir));
  if (!TrimWalk(root, minimumAge).SumIsAbove(rootDir, sizeLimit)) {
    return;
  }
  // Every file goes, not only enough of them to get under the limit. Each walk lists the
  // directories it opens once, so the second opens the root again.
  if (OpenRoot(root, false, &rootDir, &failure) != 0) {
    failure.Raise();
  }
  TrimWalk(root, minimumAge).RemoveAll(rootDir);
}

bool FileCache::PutRecord(const std::string& key, const ioPath& file, long time) const {
  struct stat source {};
  if (time == 0 || !CacheProtocol::IsStorableSource(file, &source)) {
    return false;
  }
  const KeyParts parts = CutKey(key);
  if (!StaysInside(key, parts)) {
    return false;  // a refused key
  }
  const std::string name = file.filename().utf8string();
  if (!Posix::IsSingleName(name) || CacheProtocol::IsNobodysEntry(name)) {
    return false;  // no name to store it under that a lookup would return
  }
  const ioPath directory = root / parts.first / parts.second / parts.rest;
  Posix::Directory keyDir;
  StepFailure failure;
  const int error = OpenOrMakeKeyDirectory(root, parts, &keyDir, &failure);
  if (IsNoDirectory(error)) {
    return false;  // a link (or a file) below the root where a directory belongs: refused
  }
  if (error != 0) {
    failure.Raise();
  }
  return CacheProtocol::StoreWithoutReplacing(file, source, keyDir, directory, name, time,
                                              CacheProtocol::StoreExclusion::kLockDirectory);
}

bool FileCache::RemoveRecord(const CacheRecord& record) const { return !RemoveFile(record.path); }

bool FileCache::RemoveFile(const ioPath& file) const {
  return CacheProtocol::RemoveFileIfUnlocked(file);
}

bool FileCache::LocksMayStopAtThisMount(std::string* reason) const {
  Posix::Directory rootDir;
  if (Posix::Directory::Open(root.utf8string(), &rootDir) != 0) {
    return false;  // no root, nothing to tell
  }
  CacheProtocol::LockReach reach = CacheProtocol::LockReachOf(rootDir);
  if (!reach.everyUser && reason != nullptr) {
    *reason = std::move(reach.reason);
  }
  return !reach.everyUser;
}

}  // namespace Nolvar::Core
