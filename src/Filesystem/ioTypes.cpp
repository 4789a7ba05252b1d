#include "Filesystem/ioTypes.h"

#include <sys/stat.h>

#include <ostream>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

namespace fs = boost::filesystem;

namespace Nolvar {

namespace {

// True when both names lead to one existing file (same device and inode, links followed).
bool SameFile(const std::string& first, const std::string& second) noexcept {
  struct stat a {};
  struct stat b {};
  return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

bool ioPath::native(const std::string& name) {
  return !name.empty() && name.front() != ' ' && name.find('/') == std::string::npos;
}

// --- Modifiers --------------------------------------------------------------------------------

void ioPath::clear() noexcept { path_.clear(); }
void ioPath::swap(ioPath& other) noexcept { path_.swap(other.path_); }
ioPath& ioPath::make_preferred() { return *this; }

ioPath& ioPath::remove_filename() {
  path_.remove_filename();
  return *this;
}

ioPath& ioPath::replace_extension(const ioPath& newExtension) {
  path_.replace_extension(newExtension.path_);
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
  ioPath result(*this);
  result /= right;
  return result;
}

ioPath ioPath::change_extension(const ioPath& path, const ioPath& newExtension) {
  ioPath result(path);
  result.replace_extension(newExtension);
  return result;
}

int ioPath::compare(const ioPath& right) const noexcept { return path_.compare(right.path_); }
bool ioPath::operator<(const ioPath& right) const { return compare(right) < 0; }

ioPath operator+(const ioPath& left, const ioPath& right) {
  ioPath result(left);
  result += right;
  return result;
}

bool operator==(const ioPath& left, const ioPath& right) { return left.compare(right) == 0; }
bool operator!=(const ioPath& left, const ioPath& right) { return left.compare(right) != 0; }

// --- Decomposition and predicates -------------------------------------------------------------

ioPath ioPath::root_name() const { return ioPath(path_.root_name()); }
ioPath ioPath::root_directory() const { return ioPath(path_.root_directory()); }
ioPath ioPath::root_path() const { return ioPath(path_.root_path()); }
ioPath ioPath::relative_path() const { return ioPath(path_.relative_path()); }
ioPath ioPath::parent_path() const { return ioPath(path_.parent_path()); }
ioPath ioPath::filename() const { return ioPath(path_.filename()); }
ioPath ioPath::stem() const { return ioPath(path_.stem()); }
ioPath ioPath::extension() const { return ioPath(path_.extension()); }
ioPath ioPath::extension(const ioPath& path) { return path.extension(); }

bool ioPath::empty() const noexcept { return path_.empty(); }
bool ioPath::has_root_name() const { return path_.has_root_name(); }
bool ioPath::has_root_directory() const { return path_.has_root_directory(); }
bool ioPath::has_root_path() const { return path_.has_root_path(); }
bool ioPath::has_relative_path() const { return path_.has_relative_path(); }
bool ioPath::has_parent_path() const { return path_.has_parent_path(); }
bool ioPath::has_filename() const { return !path_.empty(); }
bool ioPath::has_stem() const { return path_.has_stem(); }
bool ioPath::has_extension() const { return path_.has_extension(); }
bool ioPath::is_absolute() const { return path_.has_root_directory(); }
bool ioPath::is_relative() const { return !is_absolute(); }

// --- Iteration --------------------------------------------------------------------------------

fs::directory_iterator ioPath::iterator() const { return fs::directory_iterator(path_); }

fs::recursive_directory_iterator ioPath::recursive_iterator() const {
  return fs::recursive_directory_iterator(path_);
}

// --- Status queries ---------------------------------------------------------------------------

bool ioPath::exists(const ioPath& path) { return fs::exists(path.path_); }
bool ioPath::exists() const { return exists(*this); }
bool ioPath::is_directory(const ioPath& path) { return fs::is_directory(path.path_); }
bool ioPath::is_directory() const { return is_directory(*this); }
bool ioPath::is_regular_file(const ioPath& path) { return fs::is_regular_file(path.path_); }
bool ioPath::is_regular_file() const { return is_regular_file(*this); }
bool ioPath::is_other(const ioPath& path) { return fs::is_other(path.path_); }
bool ioPath::is_other() const { return is_other(*this); }
bool ioPath::is_symlink() const { return fs::is_symlink(path_); }

std::uint64_t ioPath::file_size(const ioPath& path) noexcept {
  boost::system::error_code error;
  const std::uintmax_t size = fs::file_size(path.path_, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}
std::uint64_t ioPath::file_size() const noexcept { return file_size(*this); }

std::time_t ioPath::last_write_time(const ioPath& path) noexcept {
  boost::system::error_code error;
  const std::time_t time = fs::last_write_time(path.path_, error);
  return error ? 0 : time;
}
std::time_t ioPath::last_write_time() const noexcept { return last_write_time(*this); }

// --- Changing the file system -----------------------------------------------------------------

bool ioPath::create_directory(const ioPath& path) { return fs::create_directory(path.path_); }
bool ioPath::create_directories(const ioPath& path) { return fs::create_directories(path.path_); }
bool ioPath::remove(const ioPath& path) { return fs::remove(path.path_); }
bool ioPath::remove() const { return remove(*this); }
std::uint64_t ioPath::remove_all(const ioPath& path) { return fs::remove_all(path.path_); }
std::uint64_t ioPath::remove_all() const { return remove_all(*this); }

bool ioPath::copy_file(const ioPath& source, const ioPath& target) noexcept {
  // Copying a file onto itself would truncate it before the copy notices: refuse up front.
  if (SameFile(source.path_.native(), target.path_.native())) {
    return false;
  }
  boost::system::error_code error;
  fs::copy_file(source.path_, target.path_, fs::copy_options::overwrite_existing, error);
  return !error;
}
bool ioPath::copy_file(const ioPath& target) const noexcept { return copy_file(*this, target); }

bool ioPath::rename(const ioPath& source, const ioPath& target) noexcept {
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

ioPath ioPath::canonical_path() const { return ioPath(fs::canonical(path_, fs::current_path())); }
ioPath ioPath::relative(const ioPath& base) const { return ioPath(fs::relative(path_, base.path_)); }
ioPath ioPath::temp_directory_path() { return ioPath(fs::temp_directory_path()); }

// --- Output -----------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& stream, const ioPath& path) {
  const std::string& text = path.boost_path().native();
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char byte : text) {
    if (byte == '"' || byte == '&') {
      quoted.push_back('&');
    }
    quoted.push_back(byte);
  }
  quoted.push_back('"');
  // The string inserter applies width, fill and adjustment to the whole quoted text and then
  // resets the width.
  return stream << quoted;
}

}  // namespace Nolvar
