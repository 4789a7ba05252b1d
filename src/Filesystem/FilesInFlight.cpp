// Filesystem/FilesInFlight.cpp: the tree copy's files on a caller's executor
// (src/Filesystem/FilesInFlight.h).
#include "Filesystem/FilesInFlight.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

namespace Nolvar::Core::TreeCopying {
namespace {

using Posix::TreeEvent;
using Posix::TreeEventKind;

// How many directories may wait for their files at once: four per job in flight, fewer where
// the descriptor limit leaves no room for their three descriptors each beside what the jobs
// (two while working, two shared per directory) and the walk hold.
std::size_t PendingLimit(std::size_t jobs) {
  std::size_t limit = 4 * jobs;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    const auto soft = static_cast<std::size_t>(descriptors.rlim_cur);
    const std::size_t used = 4 * jobs + 64;
    limit = std::min(limit, soft > used ? (soft - used) / 3 : 0);
  }
  return std::max<std::size_t>(limit, 1);
}

// A volume that folds names makes the first of two names that fold together and refuses the
// second: in a fresh level, an entry whose name may fold onto a file in flight waits for it,
// so the first in the listing is the one kept. ASCII names are compared folded; a name with
// other bytes (which a volume may fold by rules of its own) waits for everything in flight,
// and everything waits for it.
std::string FoldKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return {};  // "": not ASCII
    }
    c = static_cast<char>(std::tolower(byte));
  }
  return key;
}

}  // namespace

std::string LevelWork::PathOf(const std::string& entry) const {
  std::vector<const LevelWork*> chain;
  for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
    chain.push_back(at);
  }
  std::string path;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    path += (*at)->name + "/";
  }
  return path + entry;
}

void LevelWork::Names(std::vector<std::string>* names,
                      std::vector<std::string>* hiddenNames) const {
  for (const LevelWork* at = this; at->parent != nullptr; at = at->parent.get()) {
    names->insert(names->begin(), at->name);
    hiddenNames->insert(hiddenNames->begin(), at->hidden);
  }
}

bool IsLevelFailure(const TreeEvent& event) {
  const Posix::TreeFailure failure = event.Failure();
  return failure == Posix::TreeFailure::List || failure == Posix::TreeFailure::ReopenFailed ||
         failure == Posix::TreeFailure::IdentityChanged ||
         failure == Posix::TreeFailure::MirrorReopenFailed ||
         failure == Posix::TreeFailure::MirrorIdentityChanged;
}

FilesInFlight::FilesInFlight(ICopyExecutor& executor, Sink& sink, Client& client,
                             const TreeFileJob::Settings& settings, FileCopy::VolumeFacts& facts,
                             FileCopy::NotHeld& notHeld)
    : client_(client),
      settings_(settings),
      facts_(facts),
      notHeld_(notHeld),
      queue_(std::make_unique<FileJobQueue>(executor, sink)),
      pendingLimit_(PendingLimit(queue_->Capacity())) {}

// The LevelWork of the level at `depth` on the event's path, made with those above it.
LevelWork& FilesInFlight::WorkOf(const TreeEvent& event, int depth) {
  int first = depth;
  while (first > 0 && event.StateAt<Level>(first) != nullptr &&
         !event.StateAt<Level>(first)->work) {
    --first;
  }
  for (int at = std::max(first, 0); at <= depth; ++at) {
    Level* level = event.StateAt<Level>(at);
    if (!level->work) {
      auto work = std::make_shared<LevelWork>();
      if (at > 0) {
        work->name = level->target.at;
        work->hidden = level->target.hidden;
        work->parent = event.StateAt<Level>(at - 1)->work;
      }
      level->work = std::move(work);
    }
  }
  return *event.StateAt<Level>(depth)->work;
}

void FilesInFlight::SubmitFile(TreeEvent& event, Level& level, const Posix::Directory& dir) {
  if (!level.handles) {
    auto handles = std::make_shared<LevelHandles>();
    if (event.Parent().Duplicate(&handles->source) != 0 || dir.Duplicate(&handles->target) != 0) {
      client_.CopyHere(event, level, dir);  // no descriptor to spare: here
      return;
    }
    handles->targetId = level.target.id;
    level.handles = std::move(handles);
  }
  LevelWork& work = WorkOf(event, event.Depth() - 1);
  WaitForFoldingNames(work, event.Name());
  if (open_ && &open_->Level() != level.handles.get()) {
    SubmitOpen();
  }
  if (!open_) {
    std::shared_ptr<LevelWork> shared = level.work;
    open_ = std::make_unique<TreeFileJob>(
        level.handles, settings_, facts_,
        [this, shared](TreeFileJob& done) { FinishJob(done, shared); });
    openWork_ = std::move(shared);
  }
  open_->Add(event.Name());
  work.inFlight.insert(FoldKey(event.Name()));
  if (open_->Size() >= kFilesPerJob) {
    SubmitOpen();
  }
}

// The job being filled goes to a worker.
void FilesInFlight::SubmitOpen() {
  if (!open_) {
    return;
  }
  std::unique_ptr<TreeFileJob> job = std::move(open_);
  const std::shared_ptr<LevelWork> work = std::move(openWork_);
  ++work->outstanding;
  queue_->Submit(std::move(job));
}

void FilesInFlight::FinishEverything() {
  SubmitOpen();
  queue_->FinishAll();
}

void FilesInFlight::BeforeEvent(const TreeEvent& event) {
  const TreeEventKind kind = event.Kind();
  if (kind == TreeEventKind::File || kind == TreeEventKind::Link ||
      kind == TreeEventKind::Special || kind == TreeEventKind::Cycle) {
    return;  // an entry of the level whose job is being filled
  }
  SubmitOpen();
  if (kind == TreeEventKind::DirectoryAfter) {
    // A pending directory publishes itself into its parent's state, which must still be there:
    // a directory that was there before is left only when nothing is pending.
    const Level* level = event.State<Level>();
    if ((level != nullptr && !level->target.fresh) || pendingDirectories_ >= pendingLimit_) {
      FinishEverything();
    }
  } else if (kind == TreeEventKind::Failed && (event.Depth() == 0 || IsLevelFailure(event))) {
    FinishEverything();  // a level the walk loses, with its state
  } else if (kind == TreeEventKind::DirectoryBefore && event.Depth() > 0) {
    if (Level* parent = event.ParentState<Level>(); parent != nullptr) {
      parent->handles.reset();  // its jobs keep their own; the walk goes below it
    }
  }
}

void FilesInFlight::WaitForFoldingNames(const LevelWork& work, const std::string& name) {
  const std::string key = FoldKey(name);
  if (!work.inFlight.empty() &&
      (key.empty() || work.inFlight.count(key) != 0 || work.inFlight.count("") != 0)) {
    FinishEverything();
  }
}

void FilesInFlight::WaitForFoldingNames(const TreeEvent& event) {
  const Level* level = event.Depth() > 0 ? event.ParentState<Level>() : nullptr;
  if (level != nullptr && level->work) {
    WaitForFoldingNames(*level->work, event.Name());
  }
}

// On this thread, in the order the jobs went out: what became of `job`'s files, told and
// recorded by the client; then its level's count, which may finish pending directories.
void FilesInFlight::FinishJob(TreeFileJob& job, const std::shared_ptr<LevelWork>& work) {
  LearnFrom(job);
  for (TreeFileJob::File& file : job.Files()) {
    const auto found = work->inFlight.find(FoldKey(file.name));
    if (found != work->inFlight.end()) {
      work->inFlight.erase(found);
    }
    client_.FileDone(job, file, *work);
  }
  --work->outstanding;
  if (work->pending && work->outstanding == 0) {
    FinishPending(work);
  }
}

bool FilesInFlight::Defer(const TreeEvent& event, Level* level, Level* parent,
                          const Posix::Directory& parentDir) {
  auto pending = std::make_unique<PendingDirectory>();
  const bool hidden = !level->target.hidden.empty();
  if (event.Mirror().Duplicate(&pending->dir) != 0 ||
      (event.Self().IsOpen() && event.Self().Duplicate(&pending->source) != 0) ||
      (hidden && parentDir.Duplicate(&pending->parentDir) != 0)) {
    return false;
  }
  const std::shared_ptr<LevelWork> work = std::move(level->work);
  pending->level = std::move(*level);
  pending->level.handles.reset();
  pending->parentTarget = &parent->target;
  pending->path = event.PathForMessages();
  if (work->parent) {
    ++work->parent->outstanding;
  }
  work->pending = std::move(pending);
  ++pendingDirectories_;
  return true;
}

// The last work of a pending directory is done: it is finished, and its parent's count goes
// down (which may finish that one too).
void FilesInFlight::FinishPending(const std::shared_ptr<LevelWork>& work) {
  const std::unique_ptr<PendingDirectory> pending = std::move(work->pending);
  --pendingDirectories_;
  client_.DirectoryDone(*pending);
  if (const std::shared_ptr<LevelWork> parent = work->parent; parent) {
    --parent->outstanding;
    if (parent->pending && parent->outstanding == 0) {
      FinishPending(parent);
    }
  }
}

// What the job learned of the volumes and of what they cannot hold, into the run's own.
void FilesInFlight::LearnFrom(TreeFileJob& job) {
  const FileCopy::NotHeld& held = job.NotHeld();
  for (const auto field :
       {&FileCopy::NotHeld::owner, &FileCopy::NotHeld::mode, &FileCopy::NotHeld::times,
        &FileCopy::NotHeld::attributes, &FileCopy::NotHeld::acls}) {
    if (notHeld_.*field == 0) {
      notHeld_.*field = held.*field;
    }
  }
  const auto target = static_cast<dev_t>(job.Level().targetId.device);
  try {
    for (const TreeFileJob::File& file : job.Files()) {
      const dev_t source = file.status.st_dev;
      if (job.Facts().Refused(source, target) && !facts_.Refused(source, target)) {
        facts_.Remember(source, target);
      }
    }
    for (const FileCopy::VolumeFacts::Lack lack :
         {FileCopy::VolumeFacts::kNoAnonymousFiles, FileCopy::VolumeFacts::kNoNoReplaceRename,
          FileCopy::VolumeFacts::kNoHardLinks}) {
      if (job.Facts().Lacks(target, lack) && !facts_.Lacks(target, lack)) {
        facts_.Learn(target, lack);
      }
    }
  } catch (const std::bad_alloc&) {  // the fact is merely not remembered
  }
}

}  // namespace Nolvar::Core::TreeCopying
