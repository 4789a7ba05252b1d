// src/Filesystem/CopyOutcomes.h: internal, never installed. What a tree copy (TreeCopier.h) makes
// of its options' kept metadata, and what it tells its sink of each entry that met a taken name:
// Outcomes asks the sink under CopyTreeExisting::kAsk (remembering an answer given for all) and
// tells each placed entry's outcome, Resolved or Made, exactly once.
//
// Threads: the run's thread only (the sink's); questions are asked on it. No call raises but
// std::bad_alloc.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Filesystem/CopyTree.h"
#include "Filesystem/FileCopy.h"
#include "Filesystem/TreeCopier.h"
#include "Filesystem/TreePlacement.h"

namespace Nolvar::Core::TreeCopying {

// What is kept, as `options` say it: their keep set, else the shorthand of the older settings.
CopyTreeKeep KeepOf(const CopyTreeOptions& options);
// `keep` as the file copy takes it (the process's umask read where the mode is not kept).
FileCopy::Kept KeptOf(const CopyTreeKeep& keep);
// Whether a directory that was there before takes the source's metadata: asked, and more than
// the permission bits kept.
bool TakesMetadata(const CopyTreeOptions& options, const CopyTreeKeep& keep) noexcept;

// The asker of a run's conflicts and the teller of its entries' outcomes, over `sink`.
class Outcomes final : public TreePlacement::Asker {
 public:
  explicit Outcomes(Sink& sink) noexcept : sink_(sink) {}

  // CopyTreeExisting::kAsk: the sink is asked, on this thread, unless an answer was for all (a
  // stop is never taken for all). Returns the placement's action for the answer.
  TreePlacement::Action Ask(const struct stat& there,
                            const TreePlacement::Conflict& conflict) override;

  // Tells what became of an entry of item `item` at `name` (`path` for messages) that was placed
  // without failure and without a stop answered: skipped (its `skippedBytes` counted as
  // progress), kept both, backed up or replaced (Resolved), else, at a name that was free, `made`
  // when given (Made). True when the entry is now at its place (not skipped).
  bool Tell(std::size_t item, const std::string& path, const std::string& name,
            const TreePlacement::Conflict& conflict, std::optional<CopyTreeMade> made,
            std::int64_t skippedBytes) noexcept;

  // The conflict state of the entry of item `item` at `path` whose source has `status` (both
  // must outlive the conflict).
  static TreePlacement::Conflict ConflictFor(const struct stat& status, std::size_t item,
                                             const std::string& path) noexcept;
  // What the question tells of an entry with `status`.
  static CopyTreeEntryFacts FactsOf(const struct stat& status) noexcept;
  // What a directory placed as `target` is to be told as: made, or nothing (merged into).
  static std::optional<CopyTreeMade> MadeDirectory(
      const TreePlacement::TargetDirectory& target) noexcept;
  // The name an entry meant for `name` took.
  static const std::string& PlacedName(const std::string& name,
                                       const TreePlacement::Conflict& conflict) noexcept;

 private:
  Sink& sink_;
  std::optional<CopyTreeChoice> answerForAll_;  // a conflict's answer given for all later ones
};

}  // namespace Nolvar::Core::TreeCopying
