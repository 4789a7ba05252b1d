// qelcopydialog: a copy dialog's loop over CopyTree. The copy runs on a thread of the dialog's
// own; the dialog's thread shows the progress and, when a name is taken, puts the question to
// its user (here a scripted one) and hands the answer back: Replace, Skip, Keep Both or Stop,
// with "apply to all". The copy waits in Ask, on its own thread, until the answer comes.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Filesystem/CopyTree.h>
#include <Filesystem/FileUtils.h>
#include <Filesystem/ioTypes.h>
#include <Progress/ProgressControllerStub.h>
#include <boost/intrusive_ptr.hpp>

using Nolvar::ioPath;
using namespace Nolvar::Core;

namespace {

const char* KindName(CopyTreeEntryKind kind) {
  switch (kind) {
    case CopyTreeEntryKind::kFile:
      return "file";
    case CopyTreeEntryKind::kDirectory:
      return "folder";
    case CopyTreeEntryKind::kLink:
      return "link";
    case CopyTreeEntryKind::kSpecial:
      return "special file";
  }
  return "entry";
}

// The dialog's side of one copy: progress and outcomes from the copy's thread, questions passed
// to the dialog's thread and answers passed back. Reference counting and the observer list come
// from the library's stub.
class DialogController final : public ProgressControllerStub,
                               public ICopyTreeObserver,
                               public ICopyTreeConflicts {
 public:
  explicit DialogController(const std::vector<std::pair<ioPath, ioPath>>& items) : items_(items) {}

  // --- Called on the copy's thread -------------------------------------------------------------
  void Notify(NotifyEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event != Started) {
      ended_ = event;
      changed_.notify_all();
    }
  }
  void SetMaximum(long long maximum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    maximum_ = maximum;
  }
  void IncProgress(long long increment) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += increment;
  }
  void EntryFailed(std::size_t /*item*/, const std::string& relativePath,
                   std::error_code error) override {
    Say("failed: " + relativePath + ": " + error.message());  // (below the item's destination)
  }
  void CannotHold(CopyTreeNotHeld /*kind*/, std::size_t /*item*/,
                  const std::string& /*relativePath*/, std::error_code /*error*/) override {}

  // Waits, on the copy's thread, until the dialog's user has answered.
  CopyTreeAnswer Ask(const CopyTreeConflict& conflict) override {
    std::unique_lock<std::mutex> lock(mutex_);
    question_ = conflict;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answer_.has_value(); });
    const CopyTreeAnswer answer = *answer_;
    answer_.reset();
    return answer;
  }
  void Resolved(std::size_t item, const std::string& relativePath, CopyTreeResolved what,
                const std::string& name) override {
    const char* const told[] = {"replaced", "skipped", "kept both: the copy is", "backed up to"};
    Say(Where(item, relativePath) + ": " + told[static_cast<int>(what)] + " " + name);
  }

  // --- Called on the dialog's thread -----------------------------------------------------------
  // The dialog's loop: shows the progress, answers each question with `user`, until the end.
  template <typename User>
  NotifyEvent Run(User&& user) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return question_.has_value() || ended_.has_value(); });
      std::cout << "  progress " << done_ << " of " << maximum_ << " bytes\n";
      if (ended_) {
        return *ended_;
      }
      const CopyTreeConflict conflict = std::move(*question_);
      question_.reset();
      std::cout << "  \"" << Where(conflict.item, conflict.relativePath)
                << "\" is taken: there is a " << KindName(conflict.there.kind) << " of "
                << conflict.there.size << " bytes, a " << KindName(conflict.coming.kind) << " of "
                << conflict.coming.size << " bytes comes\n";
      answer_ = user();
      changed_.notify_all();
    }
  }

 private:
  // An entry's destination, for the user: the item's destination with the entry's path below it.
  std::string Where(std::size_t item, const std::string& relativePath) const {
    const ioPath destination =
        relativePath.empty() ? items_[item].second : items_[item].second / relativePath;
    return destination.utf8string();
  }
  void Say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "  " << line << "\n";
  }

  const std::vector<std::pair<ioPath, ioPath>>& items_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long long maximum_ = 0;                     // guarded by mutex_
  long long done_ = 0;                        // guarded by mutex_
  std::optional<CopyTreeConflict> question_;  // guarded by mutex_
  std::optional<CopyTreeAnswer> answer_;      // guarded by mutex_
  std::optional<NotifyEvent> ended_;          // guarded by mutex_
};

const char* EventName(IProgressController::NotifyEvent event) {
  return event == IProgressController::Completed ? "Completed"
         : event == IProgressController::Stopped ? "Stopped"
                                                 : "Failed";
}

void Write(const ioPath& path, const std::string& text) {
  std::ofstream(path.utf8string()) << text;
}

// One copy of `items` under a dialog whose user answers from `script`, in order.
void CopyWithDialog(const std::vector<std::pair<ioPath, ioPath>>& items,
                    std::deque<std::pair<const char*, CopyTreeAnswer>> script) {
  const boost::intrusive_ptr<DialogController> dialog(new DialogController(items));
  CopyTreeOptions options;
  options.existing = CopyTreeExisting::kAsk;
  std::thread copy([&] { (void)CopyTree(items, options, dialog); });
  const auto event = dialog->Run([&script] {
    const auto [said, answer] = script.front();
    script.pop_front();
    std::cout << "  the user answers: " << said << "\n";
    return answer;
  });
  copy.join();
  std::cout << "  the copy ended " << EventName(event) << "\n";
}

}  // namespace

int main() {
  const ioPath scratch = GenerateTempDir();
  const ioPath source = scratch / "photos";
  const ioPath target = scratch / "album";
  ioPath::create_directory(source);
  ioPath::create_directory(target);
  std::vector<std::pair<ioPath, ioPath>> items;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"}) {
    Write(source / name, std::string("the new ") + name);
    Write(target / name, "old");
    items.emplace_back(source / name, target / name);
  }

  std::cout << "First copy: replace once, skip, keep both, then skip all the rest\n";
  CopyWithDialog(items, {{"Replace", {CopyTreeChoice::kReplace, false}},
                         {"Skip", {CopyTreeChoice::kSkip, false}},
                         {"Keep Both", {CopyTreeChoice::kKeepBoth, false}},
                         {"Skip, apply to all", {CopyTreeChoice::kSkip, true}}});

  std::cout << "Second copy: stop at the first question\n";
  CopyWithDialog(items, {{"Stop", {CopyTreeChoice::kStop, false}}});

  std::cout << "The album now holds:\n";
  std::set<std::string> names;
  for (const auto& entry : target.iterator()) {
    names.insert(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    std::cout << "  " << name << "\n";
  }
  std::cout << "removed: " << std::boolalpha << RemoveDir(scratch) << "\n";
  return 0;
}
