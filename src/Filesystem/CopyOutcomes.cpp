// Filesystem/CopyOutcomes.cpp: a tree copy's kept metadata and its entries' outcomes
// (src/Filesystem/CopyOutcomes.h).
#include "Filesystem/CopyOutcomes.h"

#include <unistd.h>

#include <chrono>

#include "Filesystem/posix-common/PosixSupport.h"

namespace Nolvar::Core::TreeCopying {

using TreePlacement::Action;
using TreePlacement::Conflict;

CopyTreeKeep KeepOf(const CopyTreeOptions& options) {
  return options.keep ? *options.keep : CopyTreeKeep::Of(options.metadata, options.keepHardLinks);
}

FileCopy::Kept KeptOf(const CopyTreeKeep& keep) {
  FileCopy::Kept kept;
  kept.mode = keep.mode == CopyTreeMode::kAll              ? FileCopy::Kept::Mode::kAll
              : keep.mode == CopyTreeMode::kPermissionBits ? FileCopy::Kept::Mode::kPermissionBits
              : keep.mode == CopyTreeMode::kDefault        ? FileCopy::Kept::Mode::kDefault
                                                           : FileCopy::Kept::Mode::kUmask;
  kept.owner = keep.ownership;
  kept.times = keep.timestamps;
  kept.acls = keep.acls;
  kept.attributes = keep.xattr;
  kept.required = keep.required;
  kept.ownerRequired = keep.required && ::geteuid() == 0;  // others may not give files away
  if (kept.mode == FileCopy::Kept::Mode::kUmask || kept.mode == FileCopy::Kept::Mode::kDefault) {
    kept.umask = Posix::ProcessUmask();
  }
  return kept;
}

bool TakesMetadata(const CopyTreeOptions& options, const CopyTreeKeep& keep) noexcept {
  return options.existingDirectories == CopyTreeExistingDirectories::kTakeSource &&
         (keep.mode == CopyTreeMode::kAll || keep.ownership || keep.timestamps || keep.acls ||
          keep.xattr);
}

Action Outcomes::Ask(const struct stat& there, const Conflict& conflict) {
  CopyTreeChoice choice = CopyTreeChoice::kStop;
  if (answerForAll_) {
    choice = *answerForAll_;
  } else {
    CopyTreeConflict question;
    question.item = conflict.item;
    question.relativePath = conflict.path != nullptr ? *conflict.path : std::string();
    question.there = FactsOf(there);
    if (conflict.coming != nullptr) {
      question.coming = FactsOf(*conflict.coming);
    }
    const CopyTreeAnswer answer = sink_.Ask(question);
    choice = answer.choice;
    if (answer.forAll && choice != CopyTreeChoice::kStop) {
      answerForAll_ = choice;
    }
  }
  switch (choice) {
    case CopyTreeChoice::kReplace:
      return Action::kReplace;
    case CopyTreeChoice::kSkip:
      return Action::kSkip;
    case CopyTreeChoice::kKeepBoth:
      return Action::kKeepBoth;
    default:
      return Action::kStop;
  }
}

bool Outcomes::Tell(std::size_t item, const std::string& path, const std::string& name,
                    const Conflict& conflict, std::optional<CopyTreeMade> made,
                    std::int64_t skippedBytes) noexcept {
  // (kept both or backed up with no name: the name was free again when the entry came to it)
  bool told = true;
  switch (conflict.action) {
    case Action::kSkip:
      sink_.Progress(skippedBytes);
      sink_.Resolved(item, path, CopyTreeResolved::kSkipped, name);
      return false;
    case Action::kKeepBoth:
      if ((told = !conflict.name.empty())) {
        sink_.Resolved(item, path, CopyTreeResolved::kKeptBoth, conflict.name);
      }
      break;
    case Action::kBackup:
      if ((told = !conflict.name.empty())) {
        sink_.Resolved(item, path, CopyTreeResolved::kBackedUp, conflict.name);
      }
      break;
    default:
      if ((told = conflict.replaced)) {
        sink_.Resolved(item, path, CopyTreeResolved::kReplaced, name);
      }
      break;
  }
  if (!told && made) {
    sink_.Made(item, path, *made);  // at a name that was free
  }
  return true;
}

Conflict Outcomes::ConflictFor(const struct stat& status, std::size_t item,
                               const std::string& path) noexcept {
  Conflict conflict;
  conflict.coming = &status;
  conflict.item = item;
  conflict.path = &path;
  return conflict;
}

CopyTreeEntryFacts Outcomes::FactsOf(const struct stat& status) noexcept {
  CopyTreeEntryFacts facts;
  facts.kind = S_ISDIR(status.st_mode)   ? CopyTreeEntryKind::kDirectory
               : S_ISLNK(status.st_mode) ? CopyTreeEntryKind::kLink
               : S_ISREG(status.st_mode) ? CopyTreeEntryKind::kFile
                                         : CopyTreeEntryKind::kSpecial;
  facts.size = static_cast<std::uint64_t>(status.st_size);  // never negative for an entry
  facts.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
  return facts;
}

std::optional<CopyTreeMade> Outcomes::MadeDirectory(
    const TreePlacement::TargetDirectory& target) noexcept {
  return target.made ? std::optional<CopyTreeMade>(CopyTreeMade::kDirectory) : std::nullopt;
}

const std::string& Outcomes::PlacedName(const std::string& name,
                                        const Conflict& conflict) noexcept {
  return conflict.action == Action::kKeepBoth && !conflict.name.empty() ? conflict.name : name;
}

}  // namespace Nolvar::Core::TreeCopying
