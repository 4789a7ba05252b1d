#include "Filesystem/ioTypes.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container_hash/hash.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/io/quoted.hpp>
#include <boost/system/error_code.hpp>

#include "Filesystem/CopyPlatform.h"
#include "Filesystem/FileIdentityPlatform.h"

namespace fs = boost::filesystem;

namespace Nolvar {

namespace {

// True when both names lead to one existing file (same device and inode, links followed).
// The second name is asked first: a copy usually goes to a new name, and then one query that
// finds nothing settles it.
bool SameFile(const std::string& first, const std::string& second) noexcept {
  Core::Platform::FileIdentity a;
  Core::Platform::FileIdentity b;
  return Core::Platform::IdentityOfPath(second, b) == 0 &&
         Core::Platform::IdentityOfPath(first, a) == 0 && a == b;
}

// The source of a copy, opened (a final link followed) by an open that never waits and never
// takes a terminal as the controlling one. Boost's copy opens its source with a plain blocking
// open, which waits forever on a FIFO that has no writer, before it looks at the type; so the
// type is checked here first. Name() is what to hand to Boost: "/dev/fd/N" of the descriptor
// held, where the system has it and it leads to the file checked, so that the copy reads that
// very file even if the path is changed meanwhile; otherwise the path itself.
class CheckedSource {
 public:
  explicit CheckedSource(const std::string& path) {
    Core::CopyPlatform::FileStatus status;
    if (Core::CopyPlatform::OpenForReading(path, &held_.fd, &status) != 0) {
      held_.fd = -1;
      return;
    }
    regular_ = Core::CopyPlatform::IsRegular(status);
    name_ = "/dev/fd/" + std::to_string(held_.fd);
    Core::CopyPlatform::FileStatus named;
    if (Core::CopyPlatform::Status(name_, true, &named) != 0 || named.device != status.device ||
        named.inode != status.inode) {
      name_ = path;
    }
  }
  CheckedSource(const CheckedSource&) = delete;
  CheckedSource& operator=(const CheckedSource&) = delete;

  bool IsRegular() const noexcept { return regular_; }
  const std::string& Name() const noexcept { return name_; }

 private:
  // Closes the descriptor however the object ends, a raising constructor included.
  struct Held {
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (fd >= 0) {
        Core::CopyPlatform::Close(fd);
      }
    }
    int fd = -1;
  };
  Held held_;
  bool regular_ = false;
  std::string name_;
};

// True for the text '//' alone. Boost reads it as a root name; here two separators with no byte
// after them are the root directory, as '/' and '///' are.
bool IsBareDoubleSeparator(const fs::path& path) noexcept {
  const std::string& text = path.native();
  return text.size() == 2 && text[0] == '/' && text[1] == '/';
}

// Walks the elements of a path text without allocating: the root name ('//' and a name, when
// the text begins with exactly two '/' and another byte), the root directory '/', then each name
// between separators, and '.' for a trailing separator that is not the root directory. A run of
// separators counts as one; '//' alone is the root directory.
class ElementWalker {
 public:
  explicit ElementWalker(const std::string& text) noexcept : text_(text) {}

  // Sets `*element` to the next element; false when there is none left.
  bool Next(std::string_view* element) noexcept {
    const std::size_t size = text_.size();
    switch (stage_) {
      case Stage::kStart:
        if (size > 2 && text_[0] == '/' && text_[1] == '/' && text_[2] != '/') {
          position_ = std::min(text_.find('/', 2), size);
          *element = text_.substr(0, position_);
          stage_ = Stage::kAfterRootName;
          return true;
        }
        stage_ = Stage::kNames;
        if (size > 0 && text_[0] == '/') {
          *element = text_.substr(0, 1);
          position_ = SkipSeparators(0);
          return true;
        }
        return NextName(element);
      case Stage::kAfterRootName:
        stage_ = Stage::kNames;
        if (position_ < size) {  // the separator after the root name is the root directory
          *element = text_.substr(position_, 1);
          position_ = SkipSeparators(position_);
          return true;
        }
        return false;
      case Stage::kNames:
        return NextName(element);
      case Stage::kTrailingDot:
        stage_ = Stage::kDone;
        *element = std::string_view(".");
        return true;
      case Stage::kDone:
        break;
    }
    return false;
  }

 private:
  enum class Stage { kStart, kAfterRootName, kNames, kTrailingDot, kDone };

  std::size_t SkipSeparators(std::size_t from) const noexcept {
    while (from < text_.size() && text_[from] == '/') {
      ++from;
    }
    return from;
  }

  bool NextName(std::string_view* element) noexcept {
    const std::size_t size = text_.size();
    if (position_ >= size) {
      stage_ = Stage::kDone;
      return false;
    }
    const std::size_t end = std::min(text_.find('/', position_), size);
    *element = text_.substr(position_, end - position_);
    position_ = SkipSeparators(end);
    if (end < size && position_ >= size) {
      stage_ = Stage::kTrailingDot;
    }
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
  Stage stage_ = Stage::kStart;
};

// Element-wise comparison of two path texts: elements compared as unsigned byte strings (a
// proper prefix first), the path whose elements end first ordering first.
int Compare(const fs::path& left, const fs::path& right) noexcept {
  ElementWalker a(left.native());
  ElementWalker b(right.native());
  std::string_view elementA;
  std::string_view elementB;
  for (;;) {
    const bool hasA = a.Next(&elementA);
    const bool hasB = b.Next(&elementB);
    if (!hasA || !hasB) {
      return hasA == hasB ? 0 : (hasA ? 1 : -1);
    }
    const int order = elementA.compare(elementB);
    if (order != 0) {
      return order < 0 ? -1 : 1;
    }
  }
}

bool HasRootDirectory(const fs::path& path) {
  return IsBareDoubleSeparator(path) || path.has_root_directory();
}

// Where the extension of file name `name` begins: its last '.', except that '.' and '..' are all
// stem; name.size() when there is none. Boost looks for the dot in the NUL-terminated text and
// so stops at an embedded NUL byte; a path is any byte string, so the whole name is searched.
std::size_t ExtensionStart(const std::string& name) noexcept {
  if (name == "." || name == "..") {
    return name.size();
  }
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name.size() : dot;
}

// The system calls take NUL-terminated names, so a text with a NUL byte inside would reach the
// file system cut short and act on another entry ('dir/a\0b' on 'dir/a'). Such a path names no
// entry that can exist: the file-system members refuse it as an invalid argument.
bool HasNul(const fs::path& path) noexcept { return path.native().find('\0') != std::string::npos; }

void RefuseNul(const char* operation, const fs::path& path) {
  if (HasNul(path)) {
    throw fs::filesystem_error(operation, path,
                               boost::system::error_code(EINVAL, boost::system::system_category()));
  }
}

void RefuseNul(const char* operation, const fs::path& first, const fs::path& second) {
  if (HasNul(first) || HasNul(second)) {
    throw fs::filesystem_error(operation, first, second,
                               boost::system::error_code(EINVAL, boost::system::system_category()));
  }
}

}  // namespace

// --- Construction and conversions -------------------------------------------------------------

ioPath::ioPath(const char* text) : path_(text) {}
ioPath::ioPath(const std::string& text) : path_(text) {}
ioPath::ioPath(const fs::path& path) : path_(path) {}

ioPath& ioPath::operator=(const std::string& text) {
  path_ = text;
  return *this;
}

ioPath& ioPath::operator=(const char* text) {
  path_ = text;
  return *this;
}

std::string ioPath::utf8string() const { return path_.native(); }

bool ioPath::native(const std::string& name) { return fs::native(name); }

// --- Modifiers --------------------------------------------------------------------------------

void ioPath::clear() noexcept { path_.clear(); }
void ioPath::swap(ioPath& other) noexcept { path_.swap(other.path_); }
ioPath& ioPath::make_preferred() { return *this; }

ioPath& ioPath::remove_filename() {
  path_.remove_filename();
  return *this;
}

ioPath& ioPath::replace_extension(const ioPath& newExtension) {
  const std::size_t oldLength = extension().path_.native().size();
  std::string text = path_.native();
  text.resize(text.size() - oldLength);
  const std::string& added = newExtension.path_.native();
  if (!added.empty()) {
    if (added.front() != '.') {
      text.push_back('.');
    }
    text.append(added);
  }
  path_ = fs::path(std::move(text));
  return *this;
}

ioPath& ioPath::operator/=(const ioPath& right) {
  path_ /= right.path_;
  return *this;
}

ioPath& ioPath::operator+=(const ioPath& right) {
  path_ += right.path_;
  return *this;
}

// --- Composition and comparison ---------------------------------------------------------------

ioPath ioPath::operator/(const ioPath& right) const {
  // Boost's own join, into a buffer that already has room for the result: one allocation where
  // copying first and appending afterwards would make two.
  const std::string& left = path_.native();
  std::string text;
  text.reserve(left.size() + 1 + right.path_.native().size());
  text.assign(left);
  fs::path result(std::move(text));
  result /= right.path_;
  return ioPath(std::move(result));
}

ioPath ioPath::change_extension(const ioPath& path, const ioPath& newExtension) {
  ioPath result(path);
  result.replace_extension(newExtension);
  return result;
}

int ioPath::compare(const ioPath& right) const noexcept { return Compare(path_, right.path_); }
bool ioPath::operator<(const ioPath& right) const { return Compare(path_, right.path_) < 0; }

ioPath operator+(const ioPath& left, const ioPath& right) {
  std::string text;
  text.reserve(left.boost_path().native().size() + right.boost_path().native().size());
  text.append(left.boost_path().native()).append(right.boost_path().native());
  return ioPath(std::move(text));
}

bool operator==(const ioPath& left, const ioPath& right) {
  return Compare(left.boost_path(), right.boost_path()) == 0;
}
bool operator!=(const ioPath& left, const ioPath& right) {
  return Compare(left.boost_path(), right.boost_path()) != 0;
}

std::size_t hash_value(const ioPath& path) noexcept {
  // Equal paths have equal element sequences, so hashing the elements in order agrees with ==.
  ElementWalker walker(path.boost_path().native());
  std::string_view element;
  std::size_t seed = 0;
  while (walker.Next(&element)) {
    boost::hash_combine(seed, std::hash<std::string_view>()(element));
  }
  return seed;
}

ioPath::ioPath(const std::filesystem::path& path) : path_(path.native()) {}

ioPath::operator std::filesystem::path() const { return std::filesystem::path(path_.native()); }

// --- Decomposition and predicates -------------------------------------------------------------

// Boost's answers are built straight into the result; only '//' alone is answered here (see
// IsBareDoubleSeparator): its root directory, root path, file name and stem are '/', its root
// name is empty. Its relative path, parent path and extension are empty in Boost as well.
ioPath ioPath::root_name() const {
  if (IsBareDoubleSeparator(path_)) {
    return ioPath();
  }
  return ioPath(std::in_place, [this] { return path_.root_name(); });
}
ioPath ioPath::root_directory() const {
  if (IsBareDoubleSeparator(path_)) {
    return ioPath("/");
  }
  return ioPath(std::in_place, [this] { return path_.root_directory(); });
}
ioPath ioPath::root_path() const {
  if (IsBareDoubleSeparator(path_)) {
    return ioPath("/");
  }
  return ioPath(std::in_place, [this] { return path_.root_path(); });
}
ioPath ioPath::relative_path() const {
  return ioPath(std::in_place, [this] { return path_.relative_path(); });
}
ioPath ioPath::parent_path() const {
  return ioPath(std::in_place, [this] { return path_.parent_path(); });
}
ioPath ioPath::filename() const {
  if (IsBareDoubleSeparator(path_)) {
    return ioPath("/");
  }
  return ioPath(std::in_place, [this] { return path_.filename(); });
}
ioPath ioPath::stem() const {
  const ioPath name = filename();
  const std::string& text = name.path_.native();
  return ioPath(text.substr(0, ExtensionStart(text)));
}
ioPath ioPath::extension() const {
  const ioPath name = filename();
  const std::string& text = name.path_.native();
  return ioPath(text.substr(ExtensionStart(text)));
}
ioPath ioPath::extension(const ioPath& path) { return path.extension(); }

bool ioPath::empty() const noexcept { return path_.empty(); }
bool ioPath::has_root_name() const {
  return !IsBareDoubleSeparator(path_) && path_.has_root_name();
}
bool ioPath::has_root_directory() const { return HasRootDirectory(path_); }
bool ioPath::has_root_path() const { return path_.has_root_path(); }
bool ioPath::has_relative_path() const { return path_.has_relative_path(); }
bool ioPath::has_parent_path() const { return path_.has_parent_path(); }
bool ioPath::has_filename() const { return !path_.empty(); }
bool ioPath::has_stem() const { return !stem().empty(); }
bool ioPath::has_extension() const { return !extension().empty(); }
bool ioPath::is_absolute() const { return HasRootDirectory(path_); }
bool ioPath::is_relative() const { return !HasRootDirectory(path_); }

// --- Iteration --------------------------------------------------------------------------------

fs::directory_iterator ioPath::iterator() const {
  RefuseNul("boost::filesystem::directory_iterator::construct", path_);
  return fs::directory_iterator(path_);
}

fs::recursive_directory_iterator ioPath::recursive_iterator() const {
  RefuseNul("boost::filesystem::recursive_directory_iterator::construct", path_);
  return fs::recursive_directory_iterator(path_);
}

// --- Status queries ---------------------------------------------------------------------------

bool ioPath::exists(const ioPath& path) {
  RefuseNul("boost::filesystem::status", path.path_);
  return fs::exists(path.path_);
}
bool ioPath::exists() const { return exists(*this); }
bool ioPath::is_directory(const ioPath& path) {
  RefuseNul("boost::filesystem::status", path.path_);
  return fs::is_directory(path.path_);
}
bool ioPath::is_directory() const { return is_directory(*this); }
bool ioPath::is_regular_file(const ioPath& path) {
  RefuseNul("boost::filesystem::status", path.path_);
  return fs::is_regular_file(path.path_);
}
bool ioPath::is_regular_file() const { return is_regular_file(*this); }
bool ioPath::is_other(const ioPath& path) {
  RefuseNul("boost::filesystem::status", path.path_);
  return fs::is_other(path.path_);
}
bool ioPath::is_other() const { return is_other(*this); }
bool ioPath::is_symlink() const {
  RefuseNul("boost::filesystem::symlink_status", path_);
  return fs::is_symlink(path_);
}

std::uint64_t ioPath::file_size(const ioPath& path) noexcept {
  if (HasNul(path.path_)) {
    return 0;
  }
  boost::system::error_code error;
  const std::uintmax_t size = fs::file_size(path.path_, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}
std::uint64_t ioPath::file_size() const noexcept { return file_size(*this); }

std::time_t ioPath::last_write_time(const ioPath& path) noexcept {
  if (HasNul(path.path_)) {
    return 0;
  }
  boost::system::error_code error;
  const std::time_t time = fs::last_write_time(path.path_, error);
  return error ? 0 : time;
}
std::time_t ioPath::last_write_time() const noexcept { return last_write_time(*this); }

// --- Changing the file system -----------------------------------------------------------------

bool ioPath::create_directory(const ioPath& path) {
  RefuseNul("boost::filesystem::create_directory", path.path_);
  return fs::create_directory(path.path_);
}
bool ioPath::create_directories(const ioPath& path) {
  RefuseNul("boost::filesystem::create_directories", path.path_);
  return fs::create_directories(path.path_);
}
bool ioPath::remove(const ioPath& path) {
  RefuseNul("boost::filesystem::remove", path.path_);
  return fs::remove(path.path_);
}
bool ioPath::remove() const { return remove(*this); }
std::uint64_t ioPath::remove_all(const ioPath& path) {
  RefuseNul("boost::filesystem::remove_all", path.path_);
  return fs::remove_all(path.path_);
}
std::uint64_t ioPath::remove_all() const { return remove_all(*this); }

bool ioPath::copy_file(const ioPath& source, const ioPath& target) noexcept {
  // Boost 1.81 opens the target with truncation before it notices that target and source are
  // one file, so copying a file onto itself (or onto a hard link of it) would empty it: refuse
  // up front. The check and the copy are two steps; a target swapped in between is not caught.
  if (HasNul(source.path_) || HasNul(target.path_)) {
    return false;
  }
  try {
    const CheckedSource checked(source.path_.native());
    if (!checked.IsRegular() || SameFile(source.path_.native(), target.path_.native())) {
      return false;
    }
    boost::system::error_code error;
    fs::copy_file(fs::path(checked.Name()), target.path_, fs::copy_options::overwrite_existing,
                  error);
    return !error;
  } catch (const std::bad_alloc&) {
    return false;  // the names' text
  }
}
bool ioPath::copy_file(const ioPath& target) const noexcept { return copy_file(*this, target); }

bool ioPath::rename(const ioPath& source, const ioPath& target) noexcept {
  if (HasNul(source.path_) || HasNul(target.path_)) {
    return false;
  }
  boost::system::error_code error;
  fs::rename(source.path_, target.path_, error);
  return !error;
}
bool ioPath::rename(const ioPath& target) const noexcept { return rename(*this, target); }

// --- Whole-path queries -----------------------------------------------------------------------

ioPath ioPath::current_path() { return ioPath(fs::current_path()); }

ioPath ioPath::absolute(const ioPath& path) {
  ioPath workingDirectory = current_path();
  if (path.has_root_directory()) {
    return path;
  }
  if (path.empty()) {
    return workingDirectory;
  }
  workingDirectory /= path;
  return workingDirectory;
}
ioPath ioPath::absolute_path() const { return absolute(*this); }

ioPath ioPath::canonical_path() const {
  RefuseNul("boost::filesystem::canonical", path_);
  const fs::path workingDirectory = fs::current_path();
  const fs::path root("/");
  fs::path result = fs::canonical(IsBareDoubleSeparator(path_) ? root : path_, workingDirectory);
  // Boost 1.81 keeps a trailing separator, the argument's or a link target's ('/usr/lib/'); under
  // version-3 rules that is a last element '.', which a canonical path does not hold. A
  // separator that is the root directory stays.
  while (result.has_relative_path() && result.native().back() == '/') {
    result.remove_trailing_separator();
  }
  return ioPath(std::move(result));
}

ioPath ioPath::relative(const ioPath& base) const {
  RefuseNul("boost::filesystem::relative", path_, base.path_);
  const fs::path root("/");
  return ioPath(fs::relative(IsBareDoubleSeparator(path_) ? root : path_,
                             IsBareDoubleSeparator(base.path_) ? root : base.path_));
}
ioPath ioPath::temp_directory_path() { return ioPath(fs::temp_directory_path()); }

// --- Output -----------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& stream, const ioPath& path) {
  // Writes straight into the stream buffer: the width, fill and adjustment apply to the quoted
  // text as a whole, the width is reset afterwards, and a failed write sets badbit.
  return stream << boost::io::quoted(path.boost_path().native(), '&', '"');
}

}  // namespace Nolvar
