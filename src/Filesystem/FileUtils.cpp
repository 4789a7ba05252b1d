// Filesystem/FileUtils.cpp: file utilities on ioPath values.
#include "Filesystem/FileUtils.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <locale>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/format.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utf8.h>

#include "Filesystem/AppDirPlatform.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/TempDirPlatform.h"

namespace Nolvar::Core {

namespace {

// Paths longer than this many bytes are not acceptable as file paths.
constexpr std::size_t kMaxPathBytes = 1024;

std::string Numbered(const char* format, std::uint32_t counter) {
  return (boost::format(format) % counter).str();
}

// The stem without its last UTF-8 character; invalid sequences left in it become '-'.
// Raises utf8::not_enough_room for an empty stem, and the utfcpp error that describes the defect
// when the last character is not a valid sequence.
std::string ShortenStem(const std::string& stem) {
  auto cut = stem.end();
  (void)utf8::prior(cut, stem.begin());  // the code point itself is not needed
  std::string shortened;
  shortened.reserve(static_cast<std::size_t>(cut - stem.begin()));
  utf8::replace_invalid(stem.begin(), cut, std::back_inserter(shortened), '-');
  return shortened;
}

// True for a final component that names no file: nothing, '.' (what a trailing separator leaves)
// or '..'. A path that ends in one names a directory.
bool IsNoName(const ioPath& name) {
  const std::string text = name.utf8string();
  return text.empty() || text == "." || text == "..";
}

// True when `name` joined to `directory` is within the length limit.
bool FitsBeside(const ioPath& directory, const ioPath& name) {
  return (directory / name).utf8string().size() <= kMaxPathBytes;
}

// Makes `*result` a free, well-formed variant of `source`: numbered while the candidate exists
// (the first query counts as taken when `force` is set), leading spaces removed, a stem-less name
// or one that names no file named by the counter, an unacceptable name shortened; repeated until a
// pass changes nothing. Every name is a single component put into the directory of `source`, so
// neither shortening nor numbering ever reaches into the directory.
void GenerateCorrectPathFile(const ioPath& source, bool force, std::uint32_t* counter,
                             ioPath* result) {
  const ioPath directory = source.parent_path();
  *result = source;
  bool forced = force;
  for (;;) {
    const ioPath stem = result->stem();
    const ioPath parent = result->parent_path();
    const ioPath extension = result->extension();
    ioPath name = result->filename();

    // Numbering: every candidate is built from the same stem, so numbers never stack. A path whose
    // final component names no file is the directory itself: it is not queried (it would be found
    // taken and numbered as '. (1)'), the normalisation below names it, and a force waits for the
    // first query that is made.
    bool numbered = false;
    std::string number;  // the " (N)" of this pass's numbered name
    ioPath candidate = *result;
    const bool noName = IsNoName(name);
    while (!noName && (forced || ioPath::exists(candidate))) {
      forced = false;
      number = Numbered(" (%d)", *counter);
      name = stem + ioPath(number) + extension;
      candidate = parent / name;
      ++*counter;
      numbered = true;
    }
    *result = directory / name;

    // Name normalisation on the final component.
    bool changed = false;
    const ioPath finalName = result->filename();
    const ioPath resultExtension = result->extension();
    const std::string text = finalName.utf8string();
    const std::size_t firstNonSpace = std::min(text.find_first_not_of(' '), text.size());
    if (firstNonSpace != 0) {
      changed = true;
    }
    name = ioPath(text.substr(firstNonSpace));
    if (IsNoName(finalName) || finalName.stem().empty()) {
      // No stem ('.txt'), or no name at all ('.', '..', nothing: the directory alone is no file
      // path): the counter names it. That name has nothing of the caller's to shorten, so where
      // the path fitted before and does not with it, no name fits.
      name = ioPath(Numbered("(%d)", *counter)) + resultExtension;
      if (FitsBeside(directory, finalName) && !FitsBeside(directory, name)) {
        throw utf8::not_enough_room();
      }
      changed = true;
    } else {
      // Only the name's own stem is shortened, one character at a time, never the directory. A
      // shortening that leaves no stem ('a.txt' to '.txt', 'x.' to '.', '.x.' to '..') has nothing
      // left to hand out: it raises, as ShortenStem does for an empty stem.
      // A name numbered in this pass keeps its number: the stem before it is shortened, so that
      // stem, number and extension fit together. (Shortening the whole stem would strip the
      // number and give back the name that was just found taken, again and again.)
      // The first test is on the bare name, so a short name in a long directory stays as it is;
      // but a number never takes a path past the limit that was within it without the number:
      // where the name without its number fits beside the directory, the numbered one is tested
      // there too.
      std::string base;
      if (numbered) {
        const std::string numberedStem = stem.utf8string();
        base =
            numberedStem.substr(std::min(numberedStem.find_first_not_of(' '), numberedStem.size()));
      }
      const bool keepWithin = numbered && FitsBeside(directory, ioPath(base) + resultExtension);
      ioPath underTest = keepWithin ? directory / name : name;
      while (!CheckValidFilename(underTest)) {
        ioPath shortened;
        if (numbered) {
          base = ShortenStem(base);  // raises when nothing is left of the stem
          if (base.empty()) {
            throw utf8::not_enough_room();  // ' (N).txt' alone is no acceptable name
          }
          shortened = ioPath(base + number) + resultExtension;
        } else {
          shortened = ioPath(ShortenStem(name.stem().utf8string())) + resultExtension;
          if (IsNoName(shortened) || shortened.stem().empty()) {
            throw utf8::not_enough_room();
          }
        }
        name = std::move(shortened);
        underTest = directory / name;
        changed = true;
      }
    }
    *result = directory / name;

    // A pass that only numbered ends on the candidate its last query found free: another pass
    // would query it again and change nothing, so each candidate is queried once.
    if (!changed && (!numbered || *result == candidate)) {
      return;
    }
  }
}

// Device and inode of a directory, the identity by which the copy recognises a tree it is
// already inside.
using DirId = Platform::FileIdentity;

// The identity of what `path` names, links followed; false when it cannot be examined.
bool GetDirId(const ioPath& path, DirId* id) {
  return Platform::IdentityOfPath(path.utf8string(), *id) == 0;
}

bool Contains(const std::vector<DirId>& ids, const DirId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Identities of the directories on the current copy path: every source directory being copied,
// and every directory that holds the current target (its real ancestors up to the root, and the
// targets made or entered on the way down). A source found among them would be copied into
// itself.
struct CopyPath {
  std::vector<DirId> sources;
  std::vector<DirId> targetHolders;
  FileCopy::CloneRefusals* refusals = nullptr;  // the whole copy's, shared by every level
};

// The identities of `path` and of each of its real ancestors up to the root. Raises
// boost::filesystem::filesystem_error when the path cannot be resolved; false when an ancestor
// cannot be examined.
bool CollectRealAncestors(const ioPath& path, std::vector<DirId>* ids) {
  ioPath real = path.canonical_path();
  for (;;) {
    DirId id{};
    if (!GetDirId(real, &id)) {
      return false;
    }
    ids->push_back(id);
    const ioPath parent = real.parent_path();
    if (parent.empty() || parent == real) {
      return true;
    }
    real = parent;
  }
}

// Copies the regular file `source` (a link followed) to `destination` through the copy engine:
// data and permission bits into a new file beside the destination, which then replaces what is
// there (a link is replaced, not followed; an old file stays whole when the copy fails).
// 0 or an error number: EINVAL for a source that is no regular file (never waited on).
int CopyOneFile(const ioPath& source, const ioPath& destination, const ioPath& targetDir,
                FileCopy::CloneRefusals* refusals) {
  FileCopy::StagedCopy staged;
  FileCopy::Options options;  // data and mode, as ioPath::copy_file copies
  options.cloneRefusals = refusals;
  int error = staged.Stage(source.utf8string(), targetDir.utf8string(), options);
  if (error == 0) {
    error = staged.PublishReplacing(destination.utf8string());
  }
  return error;
}

// Copies the content of `source` into `target`; `copyPath` describes the walk above this call
// (empty for the outermost one) and is copied, so every level owns its own. An entry that is no
// regular file, directory or link to one (a FIFO, a device, a socket) is not copied and sets
// `*skipped`; the walk goes on past it.
bool CopyDirImpl(const ioPath& source, const ioPath& target, CopyPath copyPath, bool* skipped) {
  // The queries that decide whether to act are not guarded.
  if (!ioPath::exists(source) || !ioPath::is_directory(source)) {
    return false;
  }
  DirId sourceId{};
  if (!GetDirId(source, &sourceId) || Contains(copyPath.sources, sourceId)) {
    return false;  // a link back to a directory already being copied
  }
  const bool outermost = copyPath.sources.empty();
  DirId targetId{};
  bool targetKnown = false;  // an existing target below the top, identified once
  try {
    // A link below the top of the target is never entered: it may lead anywhere (out of the
    // tree, into the source), so it is replaced by a real directory, whatever it points at (a
    // dangling link included). The top itself was named by the caller and is followed.
    const bool linkInTheWay = !outermost && target.is_symlink();
    const bool targetExists = !linkInTheWay && ioPath::exists(target);
    if (outermost) {
      // Where the target is, or will be made, with every real ancestor.
      ioPath existing = target;
      if (!targetExists) {
        existing = target.parent_path();
        if (existing.empty()) {
          existing = ioPath(".");
        }
      }
      if (!CollectRealAncestors(existing, &copyPath.targetHolders)) {
        return false;
      }
    } else if (targetExists) {
      if (!GetDirId(target, &targetId)) {
        return false;
      }
      targetKnown = true;
      copyPath.targetHolders.push_back(targetId);
    }
    if (Contains(copyPath.targetHolders, sourceId)) {
      return false;  // the target is the source or lies inside it: nothing is created
    }
    if (linkInTheWay) {
      (void)ioPath::remove(target);  // the link itself; false: it has gone meanwhile
    }
    // A directory (or a link to one) that appears at the name after the removal is not entered
    // either: create_directory answers false for it.
    if (!targetExists && !ioPath::create_directory(target)) {
      return false;
    }
  } catch (const boost::filesystem::filesystem_error&) {
    return false;
  }
  if (!targetKnown) {
    if (!GetDirId(target, &targetId)) {
      return false;
    }
    copyPath.targetHolders.push_back(targetId);
  }
  copyPath.sources.push_back(sourceId);

  // Opening and advancing the iterator are not guarded: in a nested call their errors reach the
  // enclosing call, which turns them into false.
  const boost::filesystem::directory_iterator end;
  for (auto entry = source.iterator(); entry != end; ++entry) {
    const ioPath entryPath(entry->path());
    const ioPath destination = target / entryPath.filename();
    bool copied = false;
    try {
      if (ioPath::is_directory(entryPath)) {
        copied = CopyDirImpl(entryPath, destination, copyPath, skipped);
      } else {
        const int error = CopyOneFile(entryPath, destination, target, copyPath.refusals);
        if (error == EINVAL) {
          *skipped = true;
          continue;
        }
        copied = error == 0;
      }
    } catch (const boost::filesystem::filesystem_error&) {
      copied = false;
    }
    if (!copied) {
      return false;
    }
  }
  return true;
}

// Byte-wise equality after upper-casing each byte with the global locale's ctype facet.
bool NamesEqual(const std::string& left, const std::string& right) {
  if (left.size() != right.size()) {
    return false;
  }
  const std::locale global;
  const auto& ctype = std::use_facet<std::ctype<char>>(global);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (ctype.toupper(left[i]) != ctype.toupper(right[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckValidFilename(const ioPath& path) {
  if (path.empty()) {
    return false;
  }
  if (path.utf8string().size() > kMaxPathBytes) {
    return false;
  }
  return ioPath::native(path.filename().utf8string());
}

void UpdateFilePathIfExist(const std::set<ioPath>* taken, bool isDirectory,
                           const std::string& extension, ioPath* path) {
  if (path == nullptr) {
    return;
  }
  std::uint32_t counter = 1;
  if (isDirectory) {
    *path /= ioPath("(1)");
  }
  path->replace_extension(ioPath(extension));
  ioPath result;
  GenerateCorrectPathFile(*path, false, &counter, &result);
  if (taken != nullptr) {
    while (!taken->empty() && taken->count(result) != 0) {
      GenerateCorrectPathFile(*path, true, &counter, &result);
    }
  }
  *path = std::move(result);
}

bool RemoveFile(const ioPath& path) {
  ioPath preferred(path);
  preferred.make_preferred();
  // The queries that decide whether to act are not guarded: their errors reach the caller.
  if (!ioPath::exists(preferred) || !ioPath::is_regular_file(preferred)) {
    return false;
  }
  try {
    return ioPath::remove(preferred);
  } catch (const std::exception&) {
    return false;
  }
}

bool FileExists(const ioPath& path) { return ioPath::exists(path); }

bool RemoveDir(const ioPath& path) {
  if (!ioPath::exists(path) || !ioPath::is_directory(path)) {
    return false;
  }
  try {
    return ioPath::remove_all(path) != 0;
  } catch (const boost::filesystem::filesystem_error&) {
    return false;
  }
}

bool CopyDir(const ioPath& source, const ioPath& target) {
  bool skipped = false;
  FileCopy::CloneRefusals refusals;  // pairs of file systems that cannot clone, for this copy
  CopyPath copyPath;
  copyPath.refusals = &refusals;
  return CopyDirImpl(source, target, std::move(copyPath), &skipped) && !skipped;
}

std::map<ioPath, std::vector<ioPath>> MakeDirectoryToFileListMap(const std::vector<ioPath>& files) {
  // One pass over the input: each path goes to its directory's group unless the group has seen
  // an equal path already; every lookup is logarithmic.
  struct Group {
    std::vector<ioPath> files;
    std::set<ioPath> seen;
  };
  std::map<ioPath, Group> groups;
  for (const ioPath& file : files) {
    Group& group = groups[file.parent_path()];
    if (group.seen.insert(file).second) {
      group.files.push_back(file);
    }
  }
  std::map<ioPath, std::vector<ioPath>> result;
  for (auto& [directory, group] : groups) {
    result.emplace_hint(result.end(), directory, std::move(group.files));
  }
  return result;
}

ioPath GenerateTempDir() {
  try {
    const ioPath temp = ioPath::temp_directory_path();
    boost::uuids::random_generator generator;  // fresh for each call
    const boost::uuids::uuid name = generator();
    ioPath directory = temp / ioPath(boost::uuids::to_string(name));
    // Private, as mkdtemp makes it; an existing directory (EEXIST) is somebody else's.
    if (Platform::MakePrivateDirectory(directory.utf8string()) != 0) {
      throw std::runtime_error("mkdir");
    }
    return directory;
  } catch (const std::exception&) {
    throw std::runtime_error("Unable to create temp directory");
  }
}

ioPath AddDirectorySuffixIfRequired(const ioPath& directory, const std::string& suffix) {
  if (NamesEqual(directory.filename().utf8string(), suffix)) {
    return directory;
  }
  ioPath withSuffix = directory / ioPath(suffix);
  if (ioPath::exists(withSuffix)) {  // not guarded
    return withSuffix;
  }
  return directory;
}

ioPath RemoveDirectorySuffixIfRequired(const ioPath& directory, const std::string& suffix) {
  if (NamesEqual(directory.filename().utf8string(), suffix)) {
    return directory.parent_path();
  }
  return directory;
}

ioPath GetApplicationDir() {
  const std::string bundle = Platform::MainBundlePath();
  if (bundle.empty()) {
    return ioPath();  // no bundle path: no directory to name
  }
  return ioPath(bundle) + ioPath("/Contents/MacOS");
}

}  // namespace Nolvar::Core
