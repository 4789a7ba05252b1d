// Filesystem/CopyFiles.h: copying a list of files on a worker thread, with progress reports to a
// progress controller and a way to stop.
#pragma once

#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Filesystem/Export.h"
#include "Filesystem/ICopyFileObserver.h"
#include "Filesystem/ioTypes.h"
#include "Progress/IProgressController.h"

namespace Nolvar::Core {

// Copies each pair of `files`, `first` (the source) to `second` (the destination), in the order
// of the vector, on one new thread that this call starts. A pair that occurs twice is copied
// twice.
//
// No pair replaces a file that an earlier pair of the same call put in place under another
// name. On a volume that does not tell case apart (FAT, exFAT, NTFS and macOS volumes by
// default), destinations "Report.txt" and "report.txt", or "Data/x" and "data/x", are one file:
// the first pair copies it, the second fails with CopyErrc::kFoldedName (Filesystem/CopyErrors.h;
// its message says the volume does not tell case apart) and the first copy is kept. The same
// holds for any other spelling of a destination already written in this call ("dir/./x" after
// "dir/x"); only the very same text, a pair given twice, is copied again. A destination counts as
// written in this call when it is the file that call put there (same device and inode) or, on
// volumes whose inode numbers follow the name rather than the file (FUSE exFAT), when nothing
// was at that name as the run began and something is when its pair comes. One case is not
// told apart on such a volume: two spellings of a file that was already there before the call
// are both copied, the second replacing the first (elsewhere the second is refused too). Each
// destination is examined (its status, a final link not followed, as an entry of its directory)
// once before the first copy, and once more only when its name is found taken as its finished
// copy is put in place: so a file that another program puts at a destination that was free when
// the run began, even while that pair is being copied, is not replaced either (the pair fails
// with CopyErrc::kFoldedName and the file stays). The file a pair put in place is known by the
// identity the copy gave it, without a further lookup.
//
// Each file's data, extended attributes (POSIX ACLs included), ownership where permitted (when it
// cannot be kept the set-user-ID and set-group-ID bits are cleared), mode and access and
// modification times (nanoseconds) are copied; a final symbolic link at the source is followed;
// an existing destination is replaced; a missing directory is not created. Only regular files
// are copied: a directory, a FIFO (never waited on), a device or a socket fails its pair.
//
// A signal that interrupts a call of the copy (EINTR, as under a handler installed without
// SA_RESTART) fails nothing: the call is repeated.
//
// Sparse files stay sparse: where the two file systems share extents the file is cloned,
// otherwise only its data segments are copied and its holes are recreated, so the copy
// allocates no more than the source. An access ACL that the destination cannot keep (a file
// system without ACLs) is not silently widened: the copy's group permission bits are narrowed
// to the ACL's owning-group entry, so the copy is never more open than the source. A pair of
// file systems found unable to share extents is remembered for the rest of the run, and the
// clone is not attempted again for it.
//
// The copy is written into a temporary file beside the destination that takes the destination's
// place only when it is complete (linked there, or renamed onto an existing one), so a failed or
// stopped copy never destroys data: an existing destination keeps its old content, and no
// partial or temporary file stays behind. Before an existing destination is replaced, the new
// file's data is forced to the disk (fdatasync), so a power cut right after the copy leaves the
// old or the new content, never an empty file; a failure of that sync fails the pair and leaves
// the destination as it was. A new destination (nothing to lose) is not synced. A source whose
// data ends before the size it had when its copy began (truncated meanwhile) fails its pair and
// leaves the destination as it was. Destinations already written stay. A destination that is a
// symbolic link or one of several hard links is replaced by the new file; what it pointed at
// keeps its content. Copying a file onto itself leaves its content as it was.
//
// The temporary file is anonymous (O_TMPFILE) where the file system allows, and then vanishes
// with the process whatever happens, with one exception: to replace an existing destination the
// anonymous file is first linked under a hidden name and then renamed over the destination, so a
// process killed between those two steps leaves that hidden file. Where the file system has no
// anonymous files (and on platforms without them) the temporary file has a hidden name from the
// start. A hidden name is ".qelcopy-" followed by random characters, in the destination's
// directory; it is removed on every failure and stop, but a process that is killed, or a machine
// that stops, while a file is being copied leaves that file behind. Such leftovers are never
// opened by the library again and may be deleted by anyone. The next copy into that directory
// leaves them as well: in a user's directory the copier cannot tell its own leftover from a file
// of the same form that is still being filled (by another copy on a machine sharing the volume,
// by a program that takes no lock on it) or that is simply the user's, so it deletes nothing
// that it did not make itself in the same run. (The caches, which own their directories and
// lock their staging files, remove their leftovers themselves: see AbstractFileCache.h.)
//
// A destination's directory is looked up (a link on its path followed as the caller named it)
// once for consecutive pairs whose destinations have the same text before their last '/', and
// held open for them: their temporary files are made, published and removed relative to it, so a
// directory renamed or swapped for a link along the path meanwhile never gets a temporary file
// made in one place and left in another, and those pairs' files all go into the directory that
// the path led to at the first of them. A pair whose directory text differs from the one before
// looks its directory up again.
//
// Volumes without hard links and without a rename that refuses to replace (FAT and exFAT, as
// removable media have them): a new destination is published by checking that its name is free
// and then renaming the temporary file onto it. Between that check and the rename another
// program that creates a file of the same name loses it to the copy (the pair still counts as
// copied); nothing else is affected. An existing destination is replaced as everywhere (synced,
// then renamed). What a volume cannot do is found out at its first file and remembered for the
// rest of the run, like the clone refusals. A volume that offered anonymous files but no hard
// links (none of the kinds named here does: FAT and exFAT have neither) would fail its first
// file with EPERM, reported as that pair's failure, and stage later files under hidden names.
//
// Metadata the destination's volume cannot hold (owner and group, mode bits, extended attributes
// and ACLs on FAT, exFAT or NTFS through FUSE) is left out without failing a pair whose data was
// copied whole; the copy then has what the volume gives every file, and wherever the volume keeps
// a mode it is never more open than the source (set-ID bits go with an owner not kept, group bits
// narrow with an ACL not kept).
//
// The controller (`controller`, or a ProgressControllerStub when it is empty) receives, all on the
// worker thread: Notify(Started); SetMaximum once with the sum of the sources' sizes (a source that
// cannot be queried counts 0); IncProgress with the bytes written as they go, in steps of at most 4
// MiB, the holes of a sparse file counted as they are passed, a clone reported piece by piece
// (the increments of one file add up to its size), and CheckForStop at every event of each file's
// copy (so a stop is seen within 4 MiB); and one final Notify: Completed when every pair was
// copied, Stopped when CheckForStop answered true (the file under way is left
// as described above, later pairs are not touched), Failed when at least one pair could not be
// copied (the others are still copied; a stop after a failure also ends as Failed). SetProgress is
// never called. A data error while copying logs ERROR "Could not retrieve copy file " and the
// source path (a source that shrank included); a progress count that cannot be read logs ERROR
// "Could not retrieve copyfile state for file " and the source path, and the next count that can be
// read reports the whole difference. Nothing else is logged. The maximum counts a source that is a
// symbolic link with the size of what it points at, as the copy follows it (a dangling link counts
// 0).
//
// Per-file outcomes: when the controller also implements ICopyFileObserver
// (Filesystem/ICopyFileObserver.h; found with dynamic_cast), it is told, on the worker thread,
// right after each attempted pair ends and before the next pair begins, FileCopied(index) or
// FileFailed(index, the system's error code, or CopyErrc::kFoldedName), where index is the
// pair's position in `files`.
// A controller that does not implement it receives exactly the calls above and nothing more.
//
// `waitForCompletion` true: blocks until the worker has ended; returns true exactly when the run
// ended Completed (an empty list included). False: detaches the worker and returns at once with
// the result flag's value at that moment (true unless the worker has already finished without
// Completed); the outcome arrives only through the final Notify, and only CheckForStop can cut
// the run short.
//
// Shared with the worker: the controller (each side holds its own reference, either may drop
// the last) and the result flag, a std::shared_ptr<std::atomic<bool>> owned jointly, so it
// outlives whichever side ends first, and read and written atomically. The worker gets its own
// copy of `files`: the caller may change or destroy its vector as soon as the call returns.
//
// Raises std::system_error when the thread cannot be started (nothing copied, no controller
// call, a stub made for the call freed) and std::bad_alloc; nothing else. Any thread may call
// it; several runs may go on at once, they share nothing.
QEL_FILESYSTEM_EXPORT bool CopyFiles(const std::vector<std::pair<ioPath, ioPath>>& files,
                                     const boost::intrusive_ptr<IProgressController>& controller,
                                     bool waitForCompletion);

}  // namespace Nolvar::Core
