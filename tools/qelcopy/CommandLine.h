// tools/qelcopy/CommandLine.h: qelcopy's command line read into the settings of one run, with
// the options spelled, combined and refused as cp spells, combines and refuses them. Only the
// reading is here: what a setting makes the tree copy do is qelcopy.cpp's, and every path is
// looked at there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Qelcopy {

// How symbolic links among the SOURCEs and in their trees are read (-P, -H, -L; the last given
// wins, as in cp).
enum class Dereference {
  kNever = 0,        // -P, --no-dereference, and the default: every link is copied as a link
  kCommandLine = 1,  // -H: a SOURCE that is a link is followed, links below it are copied as links
  kAlways = 2,       // -L, --dereference: every link is followed
};

// What happens where the copy of an entry meets one already there (-n and -i; the last given
// wins, as in cp, and -f changes neither).
enum class Existing {
  kReplace = 0,    // the default: replaced
  kNoClobber = 1,  // -n, --no-clobber: kept, and the entry skipped
  kAsk = 2,        // -i, --interactive: the user is asked on the terminal, per entry
};

// Which backups -b and -S make of what the copy replaces (--backup=CONTROL, VERSION_CONTROL).
enum class Backup {
  kNone = 0,      // none, off: no backup
  kSimple = 1,    // simple, never: NAME + the suffix
  kNumbered = 2,  // numbered, t: NAME.~N~, the next free N
  kExisting = 3,  // existing, nil: numbered where a numbered backup of NAME exists, else simple
};

// What is made at each destination instead of a copy of a file (-l, -s).
enum class LinkInstead {
  kCopy = 0,      // the default: a copy
  kHard = 1,      // -l, --link: a hard link of the source file
  kSymbolic = 2,  // -s, --symbolic-link: a symbolic link to the source file
};

// An answer of --reflink=WHEN and --sparse=WHEN.
enum class When { kAuto = 0, kAlways = 1, kNever = 2 };

// Kinds of metadata named by --preserve=LIST and --no-preserve=LIST, as bits of a set.
enum Kept : unsigned {
  kMode = 1U,        // mode: the permission bits and the set-ID and sticky bits
  kOwnership = 2U,   // ownership: owner and group
  kTimestamps = 4U,  // timestamps: access and modification times
  kLinks = 8U,       // links: names of one file stay names of one file
  kXattr = 16U,      // xattr: extended attributes, ACLs among them
  kAllKept = 31U,    // all (what -a keeps)
};

// What the command line asks for, once read.
struct CommandLine {
  bool quiet = false;       // -q: no bar, no summary when everything was copied
  bool verbose = false;     // -v, --verbose: one line per entry on standard output
  std::size_t threads = 0;  // -j N: files copied at once; 0 when not given
  Dereference dereference = Dereference::kNever;
  // The metadata kept (a set of Kept), and of it what must be kept: an entry whose kind named
  // here cannot be kept fails. Without -r or -R, read as if -a came first: what cp -a keeps,
  // less what --no-preserve takes away; -r or -R without -a starts from nothing (what cp -r
  // keeps: the permission bits of new entries, masked by the umask).
  unsigned kept = kAllKept;
  unsigned required = 0;
  // The mode not kept because --no-preserve named it last (not -r alone): new entries get the
  // default mode less the umask, as cp gives them, not their source's.
  bool defaultMode = false;
  Existing existing = Existing::kReplace;
  bool update = false;             // -u, --update: only where the source is newer
  bool keepBoth = false;           // --keep-both: the copy takes the next free name
  bool removeDestination = false;  // --remove-destination
  Backup backup = Backup::kNone;   // -b, --backup[=CONTROL], -S
  std::string suffix = "~";        // -S, --suffix=SUFFIX, SIMPLE_BACKUP_SUFFIX
  std::string targetDirectory;     // -t, --target-directory=DIR
  bool hasTargetDirectory = false;
  bool noTargetDirectory = false;  // -T, --no-target-directory
  bool parents = false;            // --parents
  LinkInstead linkInstead = LinkInstead::kCopy;
  bool oneFileSystem = false;   // -x, --one-file-system
  When reflink = When::kAuto;   // --reflink[=WHEN]
  When sparse = When::kAuto;    // --sparse=WHEN
  bool attributesOnly = false;  // --attributes-only
  // The SOURCEs, then (without -t) the DESTINATION, as given.
  std::vector<std::string> paths;
};

// The two variables of the environment that cp's backups read: VERSION_CONTROL (the backup
// kind when -b or -S gives none) and SIMPLE_BACKUP_SUFFIX (the suffix when -S gives none).
// Null where unset.
struct Environment {
  const char* versionControl = nullptr;
  const char* backupSuffix = nullptr;
};

enum class Parsed { kCopy, kHelp, kVersion, kWrongUse };

// Reads `argv` (argv[0] the program) into `*line`, as cp reads its own: single-letter options
// given together ("-av", "-aS~": a letter that takes a value takes the rest of the word, or else
// the next word), long options whole or by any beginning that names one ("--verb"), a long
// option's value as "--suffix=X" or "--suffix X" where it must have one and only as
// "--backup=X" where it may have one; "--" ends the options and "-" alone is a path; options
// and paths may come in any order. Then checks that the options go together and that the
// paths are as many as the forms want.
//
// Returns kCopy with `*line` complete; kHelp or kVersion at the first -h/--help or --version;
// kWrongUse with `*message` saying why (one line, without the program's name) for an unknown or
// ambiguous option, a value missing or not one of the option's, options that exclude each other
// (-n with -b, -l with -s, -t with -T, two -t, --keep-both with -n, -i, -u, -b or
// --remove-destination, --reflink=always with --sparse other than auto, --parents with -T) and
// paths too few or too many. Uses getopt_long, whose state lives in the C library: call it from
// one thread, once per process. Never raises but std::bad_alloc.
Parsed Parse(int argc, char** argv, const Environment& environment, CommandLine* line,
             std::string* message);

}  // namespace Qelcopy
