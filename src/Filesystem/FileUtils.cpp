// Filesystem/FileUtils.cpp: file utilities on ioPath values.
#include "Filesystem/FileUtils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iterator>
#include <locale>
#include <new>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <utf8.h>

#include "Filesystem/AppDirPlatform.h"
#include "Filesystem/CopyTree.h"
#include "Filesystem/FileIdentityPlatform.h"
#include "Filesystem/FreeName.h"
#include "Filesystem/TempDirPlatform.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/posix-common/Directory.h"
#include "Filesystem/posix-common/PosixSupport.h"
#include "Filesystem/posix-common/TreeWalker.h"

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
//
// `exists` answers whether a candidate is taken (UpdateFilePathIfExist: the disk's existence
// query).
template <typename Exists>
void GenerateCorrectPathFile(const ioPath& source, bool force, std::uint32_t* counter,
                             ioPath* result, const Exists& exists) {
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
    while (!noName && (forced || exists(candidate))) {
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

// CopyDir's side of the tree copy: the first failure stops it; the source's own directory that
// cannot be opened or listed is raised.
class CopyDirSink final : public TreeCopying::Sink {
 public:
  void Failed(std::size_t /*item*/, const std::string& /*relativePath*/, std::error_code error,
              TreeCopying::Where where) noexcept override {
    if (where == TreeCopying::Where::kSourceTop && sourceError == 0) {
      sourceError = error.value();
    }
  }
  void NotHeld(CopyTreeNotHeld /*kind*/, std::size_t /*item*/, const std::string& /*relativePath*/,
               std::error_code /*error*/) noexcept override {}
  bool Stop() noexcept override { return false; }
  void Progress(std::int64_t /*bytes*/) noexcept override {}

  int sourceError = 0;
};

// Removes the tree that `utf8Path` names, bottom-up, as `rm -rf` does: through the open
// directories of one walk, each entry removed by name from the directory that holds it (a link
// is removed as the link, never followed; a directory swapped for a link meanwhile is met as
// that link), whatever the depth and the descriptor limit. A link at `utf8Path` itself is
// removed as the link. Goes on past what it cannot remove; true when everything went.
bool RemoveTreeAt(std::string text) {
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  std::size_t slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!Posix::IsSingleName(name)) {  // "/", ".", "..", "a/..": the directory it names
    boost::system::error_code error;
    text = boost::filesystem::canonical(text, error).string();
    if (error) {
      return false;
    }
    slash = text.rfind('/');
    name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!Posix::IsSingleName(name)) {
      return false;  // the root of the file system stays
    }
  }
  const std::string parentText = slash == std::string::npos ? std::string(".")
                                 : slash == 0               ? std::string("/")
                                                            : text.substr(0, slash);
  Posix::Directory parent;
  if (Posix::Directory::Open(parentText, &parent) != 0) {
    return false;
  }
  struct stat named {};
  if (parent.StatusOf(name, &named) != 0) {
    return false;
  }
  if (S_ISLNK(named.st_mode)) {
    return parent.RemoveFile(name) == 0;  // the link; what it leads to stays
  }
  Posix::Directory top;
  struct stat topStatus {};
  if (parent.OpenChild(name, &top) != 0 || top.Status(&topStatus) != 0) {
    return false;
  }
  if (!Posix::RemoveContentOf(std::move(top))) {
    return false;
  }
  // The top itself, when its name still leads to the directory the walk emptied.
  struct stat now {};
  return parent.StatusOf(name, &now) == 0 &&
         Posix::IdentityOf(now) == Posix::IdentityOf(topStatus) &&
         parent.RemoveChildDirectory(name) == 0;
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
  const auto onDisk = [](const ioPath& candidate) { return ioPath::exists(candidate); };
  GenerateCorrectPathFile(*path, false, &counter, &result, onDisk);
  if (taken != nullptr) {
    while (!taken->empty() && taken->count(result) != 0) {
      GenerateCorrectPathFile(*path, true, &counter, &result, onDisk);
    }
  }
  *path = std::move(result);
}

namespace FreeName {

std::string Next(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  std::uint32_t counter = 1;
  ioPath result;
  GenerateCorrectPathFile(ioPath(name), true, &counter, &result, [&taken](const ioPath& candidate) {
    return taken(candidate.utf8string());
  });
  return result.utf8string();
}

}  // namespace FreeName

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
  return RemoveTreeAt(path.utf8string());
}

bool CopyDir(const ioPath& source, const ioPath& target) {
  // The queries that decide whether to act are not guarded.
  if (!ioPath::exists(source) || !ioPath::is_directory(source)) {
    return false;
  }
  CopyTreeOptions options;
  options.links = CopyTreeLinks::kFollow;
  options.keepHardLinks = false;
  options.metadata = CopyTreeMetadata::kDataAndMode;
  options.specials = CopyTreeSpecials::kFail;
  options.existing = CopyTreeExisting::kReplace;
  options.existingDirectories = CopyTreeExistingDirectories::kKeepTheirs;
  options.failures = CopyTreeFailures::kStop;
  options.countFirst = false;
  CopyDirSink sink;
  const TreeCopying::Outcome outcome = TreeCopying::Run({{source, target}}, options, sink);
  if (sink.sourceError != 0) {
    throw boost::filesystem::filesystem_error(
        "CopyDir: cannot read the source directory", source.boost_path(),
        boost::system::error_code(sink.sourceError, boost::system::system_category()));
  }
  return outcome == TreeCopying::Outcome::kCompleted;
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
