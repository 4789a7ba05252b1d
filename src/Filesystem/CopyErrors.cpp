// The copy's own reasons for refusing an entry, as one constant error category.
#include "Filesystem/CopyErrors.h"

namespace Nolvar::Core {
namespace {

class CopyErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qel-copy"; }
  std::string message(int code) const override {
    switch (static_cast<CopyErrc>(code)) {
      case CopyErrc::kFoldedName:
        return "already created by this copy under another name: the volume does not tell case "
               "apart";
      case CopyErrc::kNameNotHeld:
        return "the volume cannot hold this name";
      case CopyErrc::kSameFile:
        return "are the same file";
      case CopyErrc::kMadeByThisCall:
        return "will not overwrite what this copy has just created";
      case CopyErrc::kNamedTwice:
        return "named more than once: copied once";
      case CopyErrc::kLeadsBack:
        return "leads back to a directory being copied";
    }
    return "unknown copy error";
  }
};

}  // namespace

const std::error_category& CopyCategory() noexcept {
  // One immutable object, built on first use; it holds no state that could change.
  static const CopyErrorCategory category;
  return category;
}

std::error_code make_error_code(CopyErrc code) noexcept {
  return {static_cast<int>(code), CopyCategory()};
}

}  // namespace Nolvar::Core
