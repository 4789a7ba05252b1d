// tools/qelcopy/CommandLine.cpp: the options of qelcopy, read by getopt_long as cp reads its own,
// and the rules of which go together.
#include "CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace Qelcopy {
namespace {

// The values of long options that have no single letter.
enum LongOnly : int {
  kNoPreserve = 256,
  kAttributesOnly,
  kKeepBoth,
  kParents,
  kPreserve,
  kReflink,
  kRemoveDestination,
  kSparse,
  kVersion,
};

// Single letters; ':' first, so that a missing value is told apart from an unknown option.
constexpr const char* kShort = ":abdfHhij:LlnPpqRrS:st:Tuvx";

const option kLong[] = {
    {"archive", no_argument, nullptr, 'a'},
    {"attributes-only", no_argument, nullptr, kAttributesOnly},
    {"backup", optional_argument, nullptr, 'b'},
    {"dereference", no_argument, nullptr, 'L'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"interactive", no_argument, nullptr, 'i'},
    {"keep-both", no_argument, nullptr, kKeepBoth},
    {"link", no_argument, nullptr, 'l'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"no-dereference", no_argument, nullptr, 'P'},
    {"no-preserve", required_argument, nullptr, kNoPreserve},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"parents", no_argument, nullptr, kParents},
    {"preserve", optional_argument, nullptr, kPreserve},
    {"recursive", no_argument, nullptr, 'R'},
    {"reflink", optional_argument, nullptr, kReflink},
    {"remove-destination", no_argument, nullptr, kRemoveDestination},
    {"sparse", required_argument, nullptr, kSparse},
    {"suffix", required_argument, nullptr, 'S'},
    {"symbolic-link", no_argument, nullptr, 's'},
    {"target-directory", required_argument, nullptr, 't'},
    {"update", no_argument, nullptr, 'u'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// One word an option's value may be, and what it stands for.
struct Word {
  const char* text;
  int value;
};

const Word kBackupWords[] = {
    {"none", static_cast<int>(Backup::kNone)},         {"off", static_cast<int>(Backup::kNone)},
    {"simple", static_cast<int>(Backup::kSimple)},     {"never", static_cast<int>(Backup::kSimple)},
    {"existing", static_cast<int>(Backup::kExisting)}, {"nil", static_cast<int>(Backup::kExisting)},
    {"numbered", static_cast<int>(Backup::kNumbered)}, {"t", static_cast<int>(Backup::kNumbered)},
};
const Word kReflinkWords[] = {{"auto", static_cast<int>(When::kAuto)},
                              {"always", static_cast<int>(When::kAlways)},
                              {"never", static_cast<int>(When::kNever)}};
const Word kSparseWords[] = {{"never", static_cast<int>(When::kNever)},
                             {"auto", static_cast<int>(When::kAuto)},
                             {"always", static_cast<int>(When::kAlways)}};
// "context" (security contexts) is cp's too; qelcopy keeps none, so it is no word here.
const Word kKeptWords[] = {{"mode", kMode},           {"timestamps", kTimestamps},
                           {"ownership", kOwnership}, {"links", kLinks},
                           {"xattr", kXattr},         {"all", kAllKept}};

// The value that `text` names among `words`: a word whole, or a beginning that names one value
// (as cp takes "nu" for "numbered"); -1 when it names none, -2 when it begins words of
// different values.
template <std::size_t N>
int Lookup(const std::string& text, const Word (&words)[N]) {
  int found = -1;
  for (const Word& word : words) {
    if (text == word.text) {
      return word.value;
    }
  }
  for (const Word& word : words) {
    if (!text.empty() && std::strncmp(word.text, text.c_str(), text.size()) == 0) {
      if (found >= 0 && found != word.value) {
        return -2;
      }
      found = word.value;
    }
  }
  return found;
}

template <std::size_t N>
std::string Invalid(const std::string& text, const char* option, const Word (&words)[N],
                    int lookedUp) {
  std::string said = std::string(lookedUp == -2 ? "ambiguous" : "invalid") + " argument '" + text +
                     "' for '" + option + "'; valid arguments are";
  const char* separator = " ";
  for (const Word& word : words) {
    said += separator + std::string("'") + word.text + "'";
    separator = ", ";
  }
  return said;
}

// One step of what --preserve, --no-preserve, -a, -p and -d ask for, in the order given.
struct KeepStep {
  unsigned kinds;
  bool on;
  bool required;
};

// The N of "-j N": a whole number from 1 to 64, else 0.
std::size_t ThreadsOf(const std::string& text) {
  if (text.empty() || text.size() > 2 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const int value = std::stoi(text);
  return value >= 1 && value <= 64 ? static_cast<std::size_t>(value) : 0;
}

// The long options whose names begin with `written` (the option as written, without "--" and
// any "=value").
std::vector<std::string> Beginning(const std::string& written) {
  std::vector<std::string> names;
  for (const option* o = kLong; o->name != nullptr; ++o) {
    if (std::strncmp(o->name, written.c_str(), written.size()) == 0) {
      names.emplace_back(o->name);
    }
  }
  return names;
}

// What is wrong with the option getopt_long refused at `argv[index]` (`letter` its optopt).
std::string Refused(const char* argument, int letter) {
  const std::string word = argument != nullptr ? argument : "";
  if (word.compare(0, 2, "--") != 0) {
    return std::string("unknown option '-") + static_cast<char>(letter) + "'";
  }
  const std::string written = word.substr(2, word.find('=') - 2);
  const std::vector<std::string> names = Beginning(written);
  if (names.size() > 1 && std::find(names.begin(), names.end(), written) == names.end()) {
    std::string said = "ambiguous option '--" + written + "'; it may be";
    const char* separator = " ";
    for (const std::string& name : names) {
      said += separator + std::string("'--") + name + "'";
      separator = ", ";
    }
    return said;
  }
  if (letter != 0 && word.find('=') != std::string::npos) {
    return "option '--" + written + "' takes no value";
  }
  return "unknown option '" + word + "'";
}

// The name of the option whose value is missing, for the message.
std::string Named(int letter) {
  for (const option* o = kLong; o->name != nullptr; ++o) {
    if (o->val == letter && o->has_arg == required_argument) {
      return letter < kNoPreserve ? std::string("-") + static_cast<char>(letter) + "/--" + o->name
                                  : std::string("--") + o->name;
    }
  }
  return std::string("-") + static_cast<char>(letter);
}

// Reads a LIST of --preserve or --no-preserve into a set of Kept; false, with `*message`,
// when a word of it is none of kKeptWords.
bool ReadKeptList(const std::string& list, const char* option, unsigned* kinds,
                  std::string* message) {
  *kinds = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    const std::string word = list.substr(at, comma == std::string::npos ? comma : comma - at);
    const int value = Lookup(word, kKeptWords);
    if (value < 0) {
      *message = word == "context" && std::strcmp(option, "--preserve") == 0
                     ? "security contexts are not kept: --preserve=context cannot be met"
                     : Invalid(word, option, kKeptWords, value);
      return false;
    }
    *kinds |= static_cast<unsigned>(value);
    if (comma == std::string::npos) {
      return true;
    }
    at = comma + 1;
  }
}

// The checks made once every option is read, as cp makes them; "" when the options go together.
std::string Excluded(const CommandLine& line, bool backup) {
  if (backup && line.existing == Existing::kNoClobber) {
    return "options --backup and --no-clobber are mutually exclusive";
  }
  if (line.keepBoth) {
    const char* other = line.existing == Existing::kNoClobber ? "--no-clobber"
                        : line.existing == Existing::kAsk     ? "--interactive"
                        : line.update                         ? "--update"
                        : backup                              ? "--backup"
                        : line.removeDestination              ? "--remove-destination"
                                                              : nullptr;
    if (other != nullptr) {
      return std::string("options --keep-both and ") + other + " are mutually exclusive";
    }
  }
  // cp also backs up what -u or -i replaces, and asks under -u only where the source is newer;
  // the tree copy makes one choice per run, so those pairs are refused rather than half done.
  if (line.existing != Existing::kNoClobber && line.backup != Backup::kNone &&
      (line.update || line.existing == Existing::kAsk)) {
    return std::string("options --backup and ") + (line.update ? "--update" : "--interactive") +
           " cannot be combined in qelcopy";
  }
  if (line.existing == Existing::kAsk && line.update) {
    return "options --interactive and --update cannot be combined in qelcopy";
  }
  if (line.attributesOnly && line.linkInstead != LinkInstead::kCopy) {
    return std::string("--attributes-only makes files, not links: it does not go with ") +
           (line.linkInstead == LinkInstead::kHard ? "--link" : "--symbolic-link");
  }
  if (line.hasTargetDirectory && line.noTargetDirectory) {
    return "cannot combine --target-directory (-t) and --no-target-directory (-T)";
  }
  if (line.parents && line.noTargetDirectory) {
    return "with --parents, the destination must be a directory";
  }
  if (line.reflink == When::kAlways && line.sparse != When::kAuto) {
    return "--reflink can be used only with --sparse=auto";
  }
  return "";
}

// What the paths lack or have too many of, for the forms the options ask for; "" when right.
std::string Operands(const CommandLine& line) {
  const std::vector<std::string>& paths = line.paths;
  if (paths.empty()) {
    return "missing file operand";
  }
  if (line.hasTargetDirectory) {
    return "";
  }
  if (paths.size() == 1) {
    return "missing destination file operand after '" + paths[0] + "'";
  }
  if (line.noTargetDirectory && paths.size() > 2) {
    return "extra operand '" + paths[2] + "'";
  }
  return "";
}

}  // namespace

Parsed Parse(int argc, char** argv, const Environment& environment, CommandLine* line,
             std::string* message) {
  std::vector<KeepStep> steps;
  bool recursive = false;
  bool backup = false;
  const char* control = nullptr;  // --backup's CONTROL, when given
  const char* suffix = nullptr;   // -S's SUFFIX, when given
  opterr = 0;                     // the messages are ours
  optind = 0;                     // a fresh scan (glibc)
  for (;;) {
    // One thread, once per process, as the header says.
    const int letter =
        getopt_long(argc, argv, kShort, kLong, nullptr);  // NOLINT(concurrency-mt-unsafe)
    if (letter == -1) {
      break;
    }
    const std::string value = optarg != nullptr ? optarg : "";
    switch (letter) {
      case 'a':
        line->dereference = Dereference::kNever;
        steps.push_back({kAllKept, true, false});
        break;
      case 'b':
        backup = true;
        control = optarg;
        break;
      case 'd':
        line->dereference = Dereference::kNever;
        steps.push_back({kLinks, true, false});
        break;
      case 'f':
        break;  // replacing is the default; as in cp, -f undoes neither -n nor -i
      case 'H':
        line->dereference = Dereference::kCommandLine;
        break;
      case 'h':
        return Parsed::kHelp;
      case 'i':
        line->existing = Existing::kAsk;
        break;
      case 'j':
        if ((line->threads = ThreadsOf(value)) == 0) {
          *message = "-j takes a number of files at once from 1 to 64, not '" + value + "'";
          return Parsed::kWrongUse;
        }
        break;
      case 'L':
        line->dereference = Dereference::kAlways;
        break;
      case 'l':
        if (line->linkInstead == LinkInstead::kSymbolic) {
          *message = "cannot make both hard and symbolic links";
          return Parsed::kWrongUse;
        }
        line->linkInstead = LinkInstead::kHard;
        break;
      case 'n':
        line->existing = Existing::kNoClobber;
        break;
      case 'P':
        line->dereference = Dereference::kNever;
        break;
      case 'p':
        steps.push_back({kMode | kOwnership | kTimestamps, true, true});
        break;
      case 'q':
        line->quiet = true;
        break;
      case 'R':
      case 'r':
        recursive = true;
        break;
      case 'S':
        backup = true;
        suffix = optarg;
        break;
      case 's':
        if (line->linkInstead == LinkInstead::kHard) {
          *message = "cannot make both hard and symbolic links";
          return Parsed::kWrongUse;
        }
        line->linkInstead = LinkInstead::kSymbolic;
        break;
      case 't':
        if (line->hasTargetDirectory) {
          *message = "multiple target directories specified";
          return Parsed::kWrongUse;
        }
        line->hasTargetDirectory = true;
        line->targetDirectory = value;
        break;
      case 'T':
        line->noTargetDirectory = true;
        break;
      case 'u':
        line->update = true;
        break;
      case 'v':
        line->verbose = true;
        break;
      case 'x':
        line->oneFileSystem = true;
        break;
      case kAttributesOnly:
        line->attributesOnly = true;
        break;
      case kKeepBoth:
        line->keepBoth = true;
        break;
      case kNoPreserve:
      case kPreserve: {
        unsigned kinds = kMode | kOwnership | kTimestamps;  // --preserve alone: as -p
        const char* option = letter == kPreserve ? "--preserve" : "--no-preserve";
        if (optarg != nullptr && !ReadKeptList(value, option, &kinds, message)) {
          return Parsed::kWrongUse;
        }
        steps.push_back({kinds, letter == kPreserve, letter == kPreserve});
        break;
      }
      case kParents:
        line->parents = true;
        break;
      case kReflink: {
        const int when =
            optarg != nullptr ? Lookup(value, kReflinkWords) : static_cast<int>(When::kAlways);
        if (when < 0) {
          *message = Invalid(value, "--reflink", kReflinkWords, when);
          return Parsed::kWrongUse;
        }
        line->reflink = static_cast<When>(when);
        break;
      }
      case kRemoveDestination:
        line->removeDestination = true;
        break;
      case kSparse: {
        const int when = Lookup(value, kSparseWords);
        if (when < 0) {
          *message = Invalid(value, "--sparse", kSparseWords, when);
          return Parsed::kWrongUse;
        }
        line->sparse = static_cast<When>(when);
        break;
      }
      case kVersion:
        return Parsed::kVersion;
      case ':':
        *message = "option " + Named(optopt) + " needs a value";
        return Parsed::kWrongUse;
      default:  // '?'
        *message = Refused(argv[optind - 1], optopt);
        return Parsed::kWrongUse;
    }
  }
  for (int i = optind; i < argc; ++i) {
    line->paths.emplace_back(argv[i]);
  }

  // What is kept: from nothing for cp -r's copy, else as if -a came first; then each step.
  // (-a's own step brings everything back, wherever it comes.)
  line->kept = recursive ? 0U : static_cast<unsigned>(kAllKept);
  for (const KeepStep& step : steps) {
    line->kept = step.on ? line->kept | step.kinds : line->kept & ~step.kinds;
    if ((step.kinds & kMode) != 0) {
      line->defaultMode = !step.on;
    }
    line->required = step.on && step.required ? line->required | step.kinds
                     : step.on                ? line->required
                                              : line->required & ~step.kinds;
  }

  if (backup) {
    // The kind: --backup's CONTROL, else VERSION_CONTROL, else existing; as cp decides it.
    const char* kind = control != nullptr ? control : environment.versionControl;
    const int found = kind != nullptr && *kind != '\0' ? Lookup(kind, kBackupWords)
                                                       : static_cast<int>(Backup::kExisting);
    if (found < 0) {
      *message =
          Invalid(kind, control != nullptr ? "--backup" : "$VERSION_CONTROL", kBackupWords, found);
      return Parsed::kWrongUse;
    }
    line->backup = static_cast<Backup>(found);
    // The suffix: -S's, else SIMPLE_BACKUP_SUFFIX, else "~"; one with a '/' (it would put the
    // backup in another directory) or an empty one is "~", as cp takes them.
    const char* given = suffix != nullptr ? suffix : environment.backupSuffix;
    line->suffix =
        given != nullptr && *given != '\0' && std::strchr(given, '/') == nullptr ? given : "~";
  }
  if (const std::string excluded = Excluded(*line, backup); !excluded.empty()) {
    *message = excluded;
    return Parsed::kWrongUse;
  }
  if (std::string operands = Operands(*line); !operands.empty()) {
    *message = std::move(operands);
    return Parsed::kWrongUse;
  }
  if (line->hasTargetDirectory) {
    line->paths.push_back(line->targetDirectory);  // the DESTINATION, last as in the other forms
  }
  return Parsed::kCopy;
}

}  // namespace Qelcopy
