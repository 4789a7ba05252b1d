// Filesystem/ioTypes.h: Nolvar::ioPath, the path value type by which every interface of the
// library names a file or a directory.
//
// An ioPath holds one boost::filesystem::path whose native text is a string of bytes that the
// application fills with UTF-8, with '/' as the separator. Nothing is normalised, validated or
// converted when a value is made, assigned or joined: 'a//b', 'a/./b' and 'a/b' are three
// different texts (comparison treats the first and the last as equal). Any byte string is a
// valid value; the empty path means "no path".
//
// Elements. The elements of a path, on which comparison rests, are in order: its root name if
// it has one, its root directory '/' if it has one, then each name between separators. A run of
// separators counts as one. A trailing separator that is not the root directory yields a last
// element '.'. A text that begins with exactly two '/' followed by another byte has a root name:
// the two '/' and the name up to the next '/' ('//server' in '//server/share'); three or more
// leading '/' make no root name and one root directory, and so does '//' alone (two '/' and no
// byte after them): '//' decomposes, compares and answers the predicates as '/' does.
//
// Failure policy. Every member belongs to one of three kinds, named in its comment:
//   - raising: a failure raises boost::filesystem::filesystem_error (the Boost operation's own
//     exception, passed on unchanged: operation name, path(s), system error code); the status
//     queries answer false for a missing entry or a leading element that is not a directory;
//   - non-raising: a failure gives false or 0; declared noexcept, so only exhausted memory
//     inside them can end the process;
//   - text: never touches the file system and cannot fail (std::bad_alloc and std::length_error
//     may still pass through).
// A text holding a NUL byte can name no entry (the system takes NUL-terminated names, and would
// act on the text cut short): every raising member refuses it with filesystem_error and the
// error EINVAL, every non-raising member gives false or 0, and nothing reaches the file system.
// The text members handle such a text like any other: stem and extension search the whole name.
//
// Threads: thread-compatible. Different objects may be used from different threads at will;
// one object may be read by several threads at once but not changed while another uses it. The
// file-system members keep no state and take no lock; current_path, absolute, absolute_path,
// canonical_path and relative read the process-wide working directory at the time of the call,
// temp_directory_path the environment.
//
// Blocking: the text members never block. The file-system members and the iterators make
// ordinary system calls and wait as long as the file system takes to answer them (a slow or
// network volume included); none of them waits for a lock or another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>

#include "Filesystem/Export.h"

namespace Nolvar {

class QEL_FILESYSTEM_EXPORT ioPath {
 public:
  // --- Construction and assignment (text) ---------------------------------------------------

  // The empty path.
  ioPath() = default;
  // Copies the bytes before the terminating NUL. `text` must not be null.
  ioPath(const char* text);  // NOLINT(google-explicit-constructor): paths convert from text
  // Copies the string, byte for byte.
  ioPath(const std::string& text);  // NOLINT(google-explicit-constructor)
  // Takes over the string's bytes without copying them.
  ioPath(std::string&& text) noexcept  // NOLINT(google-explicit-constructor)
      : path_(std::move(text)) {}
  // Copies the path's native text; directory iterator entries are wrapped with it.
  ioPath(const boost::filesystem::path& path);  // NOLINT(google-explicit-constructor)
  // Takes over the path's native text without copying it.
  ioPath(boost::filesystem::path&& path) noexcept  // NOLINT(google-explicit-constructor)
      : path_(std::move(path)) {}
  // Copies the standard path's native text byte for byte; no encoding is converted.
  explicit ioPath(const std::filesystem::path& path);

  ioPath(const ioPath&) = default;
  ioPath(ioPath&&) noexcept = default;
  ioPath& operator=(const ioPath&) = default;
  ioPath& operator=(ioPath&&) noexcept = default;
  ~ioPath() = default;

  // Replace the text; return *this.
  ioPath& operator=(const std::string& text);
  ioPath& operator=(const char* text);

  // --- Conversions (text) -------------------------------------------------------------------

  // The text, byte for byte.
  std::string utf8string() const;
  // The wrapped Boost path, for callers that hand it to Boost themselves.
  const boost::filesystem::path& boost_path() const noexcept { return path_; }
  // A standard path holding the text byte for byte; no encoding is converted.
  explicit operator std::filesystem::path() const;

  // The single-name check: true when `name` is not empty, its first byte is not a space (0x20)
  // and it holds no '/'. Judges one file name, not a path: native("a/b") is false.
  static bool native(const std::string& name);

  // --- Modifiers (text) ---------------------------------------------------------------------

  // The text becomes empty.
  void clear() noexcept;
  // Exchanges the two texts.
  void swap(ioPath& other) noexcept;
  // No change: '/' is already the preferred separator. Returns *this.
  ioPath& make_preferred();
  // Cuts the text to its parent path: '/data/media/clip.mp4' becomes '/data/media', '/clip.mp4'
  // becomes '/', 'clip.mp4' and '/' become '', '/data/media/' becomes '/data/media'.
  ioPath& remove_filename();
  // Removes the current extension (as extension() defines it) from the end of the text; then,
  // when `newExtension` is not empty, appends '.' unless it begins with '.', and the extension.
  // 'clip.mp4' with 'mov' or '.mov' gives 'clip.mov', with '' gives 'clip'; 'archive.tar.gz'
  // with 'zip' gives 'archive.tar.zip'; '.hidden' with 'txt' gives '.txt'. Returns *this.
  ioPath& replace_extension(const ioPath& newExtension = ioPath());
  // Joins with a separator: empty right operand changes nothing; otherwise one '/' is put in
  // between when the right text does not begin with '/' and the left text is neither empty nor
  // ends with '/'; then the right text is appended. 'a' / '/b' is 'a/b' (no replacement),
  // 'a/' / '/b' is 'a//b', '' / 'b' is 'b', '/' / 'b' is '/b', 'a' / '' is 'a'. Returns *this.
  ioPath& operator/=(const ioPath& right);
  // Appends the right text byte for byte, no separator: 'clip' += '.tmp' is 'clip.tmp'.
  ioPath& operator+=(const ioPath& right);

  // --- Composition and comparison (text) ----------------------------------------------------

  // A copy of *this joined with `right` by /= (one allocation at most).
  ioPath operator/(const ioPath& right) const;
  // A copy of `path` with replace_extension(newExtension) applied; `path` is not changed.
  static ioPath change_extension(const ioPath& path, const ioPath& newExtension);
  // Element-wise comparison (elements compared as unsigned byte strings, a proper prefix being
  // smaller; a shorter element sequence orders first). 'a//b' == 'a/b'; 'a/b' < 'a/b/';
  // 'a/./b' != 'a/b'; 'a/b' < 'a-b'; '/a' < 'a'. Never consults the file system.
  bool operator<(const ioPath& right) const;
  // <0, 0, >0 as the element-wise comparison finds *this before, equal to or after `right`.
  int compare(const ioPath& right) const noexcept;

  // --- Decomposition (text) -----------------------------------------------------------------
  //
  //   text                    root_name  root_dir  relative_path          parent_path
  //   '/data/media/clip.mp4'  ''         '/'       'data/media/clip.mp4'  '/data/media'
  //   '/data/media/'          ''         '/'       'data/media/'          '/data/media'
  //   '/'                     ''         '/'       ''                     ''
  //   '.hidden'               ''         ''        '.hidden'              ''
  //   'clip.'                 ''         ''        'clip.'                ''
  //   'media/..'              ''         ''        'media/..'             'media'
  //   '//server/share'        '//server' '/'       'share'                '//server/'
  //   '//'                    ''         '/'       ''                     ''
  //
  //   text                    filename   stem      extension
  //   '/data/media/clip.mp4'  'clip.mp4' 'clip'    '.mp4'
  //   '/data/media/'          '.'        '.'       ''
  //   '/'                     '/'        '/'       ''
  //   '.hidden'               '.hidden'  ''        '.hidden'
  //   'clip.'                 'clip.'    'clip'    '.'
  //   'media/..'              '..'       '..'      ''
  //   '//server/share'        'share'    'share'   ''
  //   '//'                    '/'        '/'       ''
  ioPath root_name() const;
  ioPath root_directory() const;
  // The root name followed by the root directory.
  ioPath root_path() const;
  // What follows the root name, the root directory and any further '/'; the whole text when
  // there is no root.
  ioPath relative_path() const;
  // The text before the last element, less the separators in between; a root directory '/'
  // stays. Empty when the path has one element only.
  ioPath parent_path() const;
  // The last element; '.' for a trailing separator that is not the root directory; '/' for '/'.
  ioPath filename() const;
  // The file name without its extension; '.' and '..' are all stem.
  ioPath stem() const;
  // From the last '.' of the file name to its end; empty for '.', '..' and names without '.'.
  ioPath extension() const;
  static ioPath extension(const ioPath& path);

  // --- Predicates (text) --------------------------------------------------------------------
  bool empty() const noexcept;
  bool has_root_name() const;
  bool has_root_directory() const;
  // True when the path has a root directory or a root name.
  bool has_root_path() const;
  bool has_relative_path() const;
  bool has_parent_path() const;
  // True exactly when the text is not empty.
  bool has_filename() const;
  bool has_stem() const;
  bool has_extension() const;
  // True when the path has a root directory: '//server' is relative.
  bool is_absolute() const;
  bool is_relative() const;

  // --- Iteration (raising) ------------------------------------------------------------------

  // A directory iterator over the entries of the directory at this path, no options, at its
  // first entry (the end iterator for an empty directory). '.' and '..' are never delivered;
  // entries come in the file system's order, each the directory path joined with the name.
  // Raises when the path is missing, is not a directory or cannot be read; ++ raises when the
  // next entry cannot be read.
  boost::filesystem::directory_iterator iterator() const;
  // The same over the whole tree, depth first, a directory before its content; a symbolic link
  // to a directory is delivered but not descended into; advancing into a subdirectory that
  // cannot be read raises.
  boost::filesystem::recursive_directory_iterator recursive_iterator() const;

  // --- Status queries (raising; false when nothing is there) --------------------------------
  //
  // One stat() of the path, links followed. "No such entry" and "a leading element is not a
  // directory" give false; every other failure (no search permission, a loop of links, a name
  // too long) raises.
  static bool exists(const ioPath& path);
  bool exists() const;
  static bool is_directory(const ioPath& path);
  bool is_directory() const;
  static bool is_regular_file(const ioPath& path);
  bool is_regular_file() const;
  // An existing entry that is neither a regular file nor a directory (device, FIFO, socket).
  static bool is_other(const ioPath& path);
  bool is_other() const;
  // One lstat() of the entry itself: true for a symbolic link, whether or not its target exists.
  bool is_symlink() const;

  // --- Non-raising queries ------------------------------------------------------------------

  // Size in bytes of the regular file, links followed; 0 on any failure (missing, no
  // permission, a directory) and for an empty file.
  static std::uint64_t file_size(const ioPath& path) noexcept;
  std::uint64_t file_size() const noexcept;
  // Modification time in whole seconds since the epoch, links followed; 0 on any failure.
  static std::time_t last_write_time(const ioPath& path) noexcept;
  std::time_t last_write_time() const noexcept;

  // --- Changing the file system -------------------------------------------------------------

  // Raising. Makes one directory: true when made; false, without raising, when a directory
  // already exists there (links followed); raises for a missing parent, no permission or an
  // entry of another kind at the path.
  static bool create_directory(const ioPath& path);
  // Raising. Makes every missing directory from the top down: true when the last directory was
  // made, false when the path already names a directory. Levels made before a failure stay.
  static bool create_directories(const ioPath& path);
  // Raising. Removes the entry itself (a link as the link; a directory only when empty): true
  // when removed, false when nothing is there; raises for a non-empty directory, no permission.
  static bool remove(const ioPath& path);
  bool remove() const;
  // Raising. Removes the entry and everything below it without following links; returns the
  // number of entries removed (the path itself included), 0 when nothing is there. The first
  // failure raises; what was removed before it stays removed.
  static std::uint64_t remove_all(const ioPath& path);
  std::uint64_t remove_all() const;
  // Non-raising. Copies the regular file `source` to `target`, replacing a regular file already
  // there: true when copied; false on any failure (missing or non-regular source, missing target
  // directory, read, write or permission error). When `target` names the same file as `source`
  // (same device and inode, a hard link included) the result is false and nothing is touched.
  // The source's type is checked first, by an open that never waits: a FIFO (with or without a
  // writer), a device or a socket gives false at once and is not read; the target is then not
  // touched. The data is then read from the file so checked (through /dev/fd where the system
  // has it), not from whatever the name leads to by then; without /dev/fd, a source replaced
  // by a FIFO between the check and the copy is waited on. Blocks for as long as the copy
  // takes; any thread may call it.
  static bool copy_file(const ioPath& source, const ioPath& target) noexcept;
  bool copy_file(const ioPath& target) const noexcept;
  // Non-raising. The system's rename of `source` to `target`, replacing a file at the target in
  // one step: true when moved; false on any failure (no source, another file system, no
  // permission).
  static bool rename(const ioPath& source, const ioPath& target) noexcept;
  bool rename(const ioPath& target) const noexcept;

  // --- Whole-path queries (raising) ---------------------------------------------------------

  // The process's working directory.
  static ioPath current_path();
  // The working directory joined with the path by /= (a copy when the path has a root
  // directory; the working directory itself for the empty path). Nothing is normalised and the
  // entry is not examined: with '/w' as working directory, 'a/../b' gives '/w/a/../b'.
  static ioPath absolute(const ioPath& path);
  ioPath absolute_path() const;
  // Absolute, without '.', '..' or symbolic links, and without a trailing separator (that would
  // be a last element '.'): '/data/./media/../media/' gives '/data/media'. Relative paths are
  // taken from the working directory. Raises for a missing entry or a component that cannot be
  // examined.
  ioPath canonical_path() const;
  // The path that leads from `base` to this path: '/a/b/c' relative to '/a/d' is '../b/c'.
  ioPath relative(const ioPath& base) const;
  // The system's directory for temporary files, found at the time of the call.
  static ioPath temp_directory_path();

 private:
  // Makes the path in place from the Boost path that `make()` returns: the decomposition
  // members hand Boost's answer on without moving it.
  template <class Make>
  ioPath(std::in_place_t /*tag*/, Make&& make) : path_(std::forward<Make>(make)()) {}

  boost::filesystem::path path_;
};

// The first text followed by the second, no separator (text).
QEL_FILESYSTEM_EXPORT ioPath operator+(const ioPath& left, const ioPath& right);
// Element-wise comparison equal to zero / not equal to zero (text).
QEL_FILESYSTEM_EXPORT bool operator==(const ioPath& left, const ioPath& right);
QEL_FILESYSTEM_EXPORT bool operator!=(const ioPath& left, const ioPath& right);
// The rest of the order, from the same element-wise comparison (text).
inline bool operator>(const ioPath& left, const ioPath& right) { return right < left; }
inline bool operator<=(const ioPath& left, const ioPath& right) { return !(right < left); }
inline bool operator>=(const ioPath& left, const ioPath& right) { return !(left < right); }

// A hash of the path's elements, so that paths equal under == hash alike ('a//b' and 'a/b'
// included). Text; never raises. Also found by boost::hash.
QEL_FILESYSTEM_EXPORT std::size_t hash_value(const ioPath& path) noexcept;

// Writes the path quoted: a '"', each byte with an extra '&' before every '"' and '&', a '"'.
// The stream's width applies to the quoted text as a whole (fill after it when left-adjusted,
// before it otherwise) and is then reset to zero. '/tmp/a&b' is written as "/tmp/a&&b"; the
// empty path as "". A stream that cannot take the output gets its bad state; it raises only
// when its exception mask asks for it.
QEL_FILESYSTEM_EXPORT std::ostream& operator<<(std::ostream& stream, const ioPath& path);

}  // namespace Nolvar

// std::unordered_set<Nolvar::ioPath> and friends: consistent with ==.
namespace std {
template <>
struct hash<Nolvar::ioPath> {
  std::size_t operator()(const Nolvar::ioPath& path) const noexcept {
    return Nolvar::hash_value(path);
  }
};
}  // namespace std
