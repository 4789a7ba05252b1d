// Filesystem/FileUtils.h: file utilities on ioPath values: a check that a path is usable as a
// file path, a free path for a new file, and whole-file and whole-tree chores (removing one
// file, testing that a path exists, removing and copying directory trees, grouping paths by
// directory, new temporary directories, adding or removing a known last directory name).
//
// No state, no locks: every function is thread-safe (any thread may call any of them at any
// time); they act on the shared file system, so an answer may be stale by the time it is used.
// Nothing here logs. None of the functions changes its arguments except the path that
// UpdateFilePathIfExist is asked to replace.
//
// Failure of the work comes back as the result (false, an unchanged argument); the existence and
// type queries that decide whether to act are not guarded, so they may raise
// boost::filesystem::filesystem_error for a status failure other than a missing entry (no search
// permission, a loop of symbolic links, a name too long). Each function names what it raises.
// All of them block on the file system as long as their work takes, except CheckValidFilename,
// MakeDirectoryToFileListMap and RemoveDirectorySuffixIfRequired, which do no file-system work.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Filesystem/Export.h"
#include "Filesystem/ioTypes.h"

namespace Nolvar::Core {

// --- Names for new files ------------------------------------------------------------------

// True when `path` is acceptable as the path of a file: not empty, its UTF-8 text at most 1024
// bytes long, and its final component passes ioPath::native (not empty, not beginning with a
// space, no '/'). The root path alone is not acceptable (its final component is '/'); a path
// ending in a separator is (its final component is '.'). No file-system access.
// Raises only std::bad_alloc.
QEL_FILESYSTEM_EXPORT bool CheckValidFilename(const ioPath& path);

// Turns `*path` into a path for a new file that is free: not on disk and not in `taken`.
//
// Steps: when `isDirectory` is set, `*path` names a directory and "(1)" is joined to it as the file
// name; the extension is then replaced by `extension` ("txt" and ".txt" alike; empty only removes
// the old one). When that path exists, or is in `taken`, a number is put between stem and
// extension: 'report (1).txt', 'report (2).txt', ... (numbers from one counter per call, never
// stacked on each other). Leading spaces of the name are removed; a name without a stem ('.txt', or
// nothing) becomes '(N).txt' with the counter's current value, and so does a final component that
// names no file: '.' (what a trailing separator leaves, as in '/d/' with an empty extension) or
// '..'. Such a path is the directory itself: it is not looked up or numbered, and '/d/' gives
// '/d/(1)', never '/d/.'. A path that fails CheckValidFilename is shortened one UTF-8 character of
// its stem at a time (invalid bytes that remain become '-') until it passes. The steps repeat until
// nothing changes.
//
// Length rules, each made exact:
// - Only the final component is ever changed. The directory part of the path (every component
//   before the last, including those that a name or extension holding '/' brings in) is never
//   shortened, numbered or cut into, so the answer always lies in the directory of the path after
//   the extension step.
// - The first test is on the bare name, so a short name in a long directory stays as it is (the
//   answer is then as long as the directory makes it).
// - A number never takes a path past 1024 bytes that was within them without it: where the name
//   without its " (N)" fits beside its directory, the part before " (N)" is shortened until stem,
//   number and extension fit together: a taken overlong name gives 'aaa...a (1).txt', and a
//   taken '.../report.txt' of 1021 bytes gives '.../repor (1).txt', both within 1024 bytes.
// - The counter's name for a name without a stem is never shortened: where '.txt' fitted beside
//   its directory and '(N).txt' does not, the call raises utf8::not_enough_room.
// - Shortening never hands out what is left when the stem is gone: a step that would leave a name
//   without a stem or no name ('a.txt' to '.txt', 'x.' to '.', '.x.' to '..', ' (1).txt' from a
//   numbered name) raises utf8::not_enough_room instead.
// Examples: '/d/report' + "txt" with '/d/report.txt' and '/d/report (1).txt' on disk gives
// '/d/report (2).txt'; '/d' + "png" as a directory gives '/d/(1).png'; '/d/  notes' + "txt" gives
// '/d/notes.txt'.
//
// `taken` may be null (only the disk counts); it is only read. A null `path` does nothing.
// Nothing is created or reserved: two callers may receive the same path.
// Raises boost::filesystem::filesystem_error from the existence query (status failure other
// than a missing entry, and EINVAL for a text with a NUL byte); utf8::not_enough_room when a
// stem with no character left must be shortened (a name of spaces only, without extension, or
// a name, numbered or not, that cannot fit beside its directory within 1024 bytes, as above);
// utf8::invalid_utf8, utf8::invalid_code_point or utf8::not_enough_room when the last character
// of a stem to shorten is not valid UTF-8. When it raises, `*path` holds the value after the
// extension step (with
// "(1)" joined when `isDirectory` is set) and no generated number. Blocks on the existence
// queries (one per candidate).
QEL_FILESYSTEM_EXPORT void UpdateFilePathIfExist(const std::set<ioPath>* taken, bool isDirectory,
                                                 const std::string& extension, ioPath* path);

// --- Files and directory trees ------------------------------------------------------------

// Removes the regular file at `path`. A symbolic link to a regular file is removed as the link
// and its target stays; a directory is never removed.
//
// Returns true when a file was removed; false, touching nothing, when nothing is at `path` or it
// is not a regular file (links followed); false when the removal itself fails.
// Raises boost::filesystem::filesystem_error when the existence or type query fails for a reason
// other than a missing entry (no search permission, a loop of links, a long name).
QEL_FILESYSTEM_EXPORT bool RemoveFile(const ioPath& path);

// True when an entry of any kind exists at `path`, links followed (a dangling symbolic link
// answers false).
// Raises boost::filesystem::filesystem_error when the status query fails for a reason other than
// a missing entry.
QEL_FILESYSTEM_EXPORT bool FileExists(const ioPath& path);

// Removes the directory at `path` (links followed for the test) and everything below it; links
// inside are removed as links, their targets stay. A symbolic link at `path` itself is removed as
// the link. Each entry is removed from the open directory that holds it, bottom-up, so a
// directory that another process swaps for a link meanwhile is removed as that link and nothing
// outside the tree is touched; any depth works under any descriptor limit. Like `rm -rf`, it
// goes on past an entry it cannot remove and removes all it can.
//
// Returns true when the tree was removed; false when nothing is at `path` or it is not a
// directory; false when the removal fails part-way, leaving removed what was removed.
// Raises boost::filesystem::filesystem_error when the existence or type query of `path` fails
// for a reason other than a missing entry.
QEL_FILESYSTEM_EXPORT bool RemoveDir(const ioPath& path);

// Copies the content of the directory `source` into the directory `target`, recursively.
// `target` is made when missing (its parent must exist); when it exists, its other content is
// kept and files of the same name are replaced. A symbolic link to a file is copied as the file,
// a symbolic link to a directory as a real directory with the linked content. CopyDir is
// CopyTree (Filesystem/CopyTree.h) with links followed, data and permission bits only, special
// files failing, existing entries replaced and the first failure ending the copy.
//
// Links in the target tree are never followed, except `target` itself (named by the caller, it
// may be a link to the directory to copy into). Where a directory of the source goes and a
// symbolic link is there (to a directory in or out of the tree, to anything else, or dangling),
// the link is removed and a real directory made in its place; what it pointed at is left as it
// was. Another entry that is no directory there (a regular file) stays, and the copy fails at
// it. The walk reads the source and writes the copy through open directories (openat, mkdirat,
// fstatat, renameat, unlinkat; each target directory below the top opened without following a
// link), holding a bounded number of descriptors whatever the depth (levels that go are
// reopened and checked by device and inode), so any depth works under any descriptor limit,
// and a directory that another process renames or swaps for a link while the copy is writing
// into it never leads the copy out of the tree: the files still go into the directory that was
// entered, nothing outside is created, changed or deleted, and no temporary file is left behind.
//
// A directory CopyDir makes is never more open than its source: it is made owner-only (0700),
// filled, and given the source's permission bits (0777) after its content, deepest first,
// through the open directory. One made inside a directory that was there before (`target`
// itself when it is new: then inside its parent) is filled under a hidden name (".qelcopy-" and
// random characters) while an empty directory made at its name keeps the name, and replaces
// that placeholder whole, by one rename, when its content is done (after a failure too: the
// partial copy is published under its name). Its files are made there by a plain create at their
// names, since nobody else can reach them yet. A file that goes into a directory that was there
// before is written into a new temporary file in that directory, which takes the target name
// only when complete (linked there, or renamed onto what is there). So a file already at the
// target name, or a symbolic link there (even one pointing out of the tree), is replaced, never
// written through; a copy that fails (a full disk) leaves the old file whole and no temporary
// file behind; and holes of a sparse file stay holes. A replaced file's new data is forced to
// the disk before the rename (fdatasync); a new name is not synced.
//
// An entry that is no regular file, directory or link to one (a FIFO, a device, a socket) is
// the copy's failed entry: it is never opened or waited on, nothing is made for it, and the copy
// stops there with false. A process killed or a machine stopped during the copy leaves at most,
// in the directory of the target that existed before the call, one hidden ".qelcopy-" directory
// with what was copied into it so far and the empty placeholder at its name, or one temporary
// file (".qelcopy-" and random characters) in the directory it was writing, as CopyFiles.h
// describes; never a partial file under a real name. The next copy into that directory leaves such
// leftovers there, for the reason CopyFiles.h gives.
//
// Names a case-folding volume takes for one (FAT, exFAT, NTFS, macOS volumes): CopyDir never
// replaces or enters an entry it made itself under another name; where the source holds two
// names the volume folds onto one (Report.txt and report.txt, Data/ and data/), the first copied
// stays and the copy stops at the second with false. A name the volume refuses stops it too.
//
// On a volume without hard links and without a rename that refuses to replace (FAT, exFAT), a
// new file in a directory that was there before is published by checking that its name is free
// and then renaming the temporary file onto it: a file that another program creates at that
// name between the two is replaced by the copy. Mode bits the volume cannot hold are left as the
// volume gives them without failing the copy. What a volume cannot do is found out at its first
// file and remembered for the copy.
//
// A tree is never copied into itself: when `target` is `source` or lies inside it (compared by
// device and inode of the existing directories, links followed) the result is false and nothing
// is created; when an entry leads to a directory already being copied on the current path or
// into the copy (a link back up the tree), the copy stops with false.
//
// Returns true when the whole tree was copied; false when `source` is missing or not a
// directory, when `target` cannot be made, or at the first entry that cannot be copied (a
// dangling link, an unreadable file, a directory that cannot be read below the top, which is
// still made, a FIFO, device or socket, a folded or refused name). Nothing is undone: what was
// copied before the failure stays.
// Raises boost::filesystem::filesystem_error when the existence or type query of `source` fails
// for a reason other than a missing entry, and when the directory `source` itself cannot be
// opened or read.
QEL_FILESYSTEM_EXPORT bool CopyDir(const ioPath& source, const ioPath& target);

// Groups `files` by their parent path (ioPath::parent_path): one key per directory, in ioPath
// order; each vector lists that directory's paths in order of first appearance, duplicates
// (ioPath equality) dropped. A bare name falls under the empty path. No file-system access;
// O(n log n). Raises only std::bad_alloc.
// Example: '/a/1.txt', '/b/2.txt', '/a/3.txt', '/a/1.txt' gives '/a' -> ['/a/1.txt',
// '/a/3.txt'] and '/b' -> ['/b/2.txt'].
QEL_FILESYSTEM_EXPORT std::map<ioPath, std::vector<ioPath>> MakeDirectoryToFileListMap(
    const std::vector<ioPath>& files);

// Makes a new, empty, private (mode 0700) directory directly inside the system's temporary
// directory (ioPath::temp_directory_path), named by a random version-4 UUID in lower-case text
// form, e.g. '3f2b9c1e-7a4d-4e0b-9c3a-51d2e8f0a6b7'. The caller owns and removes it.
//
// Returns its path. Raises std::runtime_error("Unable to create temp directory") when no usable
// temporary directory is found, the random source fails, or the directory cannot be made or
// already exists (a directory made by someone else is never handed out). No second attempt.
QEL_FILESYSTEM_EXPORT ioPath GenerateTempDir();

// Name comparison of the two suffix functions: equal byte length and equal bytes after each byte
// is upper-cased by the ctype facet of the global locale at the time of the call (in the classic
// locale only a-z fold). Callers must not change the global locale at the same time.

// Returns `directory` when its final component equals `suffix` (as above); otherwise
// `directory` / `suffix` when that path exists; otherwise `directory`.
// Example: '/data/Project' + "Media" gives '/data/Project/Media' when it exists.
// Raises boost::filesystem::filesystem_error from the existence query (status failure other
// than a missing entry).
QEL_FILESYSTEM_EXPORT ioPath AddDirectorySuffixIfRequired(const ioPath& directory,
                                                          const std::string& suffix);

// Returns the parent path of `directory` when its final component equals `suffix` (as above),
// otherwise `directory`. '/data/Project/MEDIA' + "Media" gives '/data/Project'. No file-system
// access. Raises only std::bad_alloc.
QEL_FILESYSTEM_EXPORT ioPath RemoveDirectorySuffixIfRequired(const ioPath& directory,
                                                             const std::string& suffix);

// --- Application directory ----------------------------------------------------------------

// The directory of the running application's executable inside its bundle: the bundle path
// followed by the text "/Contents/MacOS", joined by plain concatenation (operator+), not by '/':
// '/Applications/Example.app' gives '/Applications/Example.app/Contents/MacOS'. Nothing on disk
// is examined beyond finding the bundle.
//
// On Linux the bundle is found from the running executable (/proc/self/exe): B for an executable
// at B/Contents/MacOS/<name>, so the result is that directory; otherwise the executable's own
// directory, so the result is D/Contents/MacOS for an executable in D (which need not exist).
// An executable that was removed while it runs is found all the same.
//
// Returns the empty path when the platform gives no bundle path: on Linux when /proc/self/exe
// cannot be read; always in a build with the portable POSIX layer (QEL_PLATFORM=posix), since
// POSIX has no call that names the running executable. Never raises but std::bad_alloc; does not
// block beyond one readlink.
QEL_FILESYSTEM_EXPORT ioPath GetApplicationDir();

}  // namespace Nolvar::Core
