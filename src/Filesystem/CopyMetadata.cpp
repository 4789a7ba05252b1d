// src/Filesystem/CopyMetadata.cpp: what a copy keeps of an entry besides its content, for every
// kind of entry, through the platform seam (see CopyMetadata.h).
#include "Filesystem/CopyMetadata.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Nolvar::Core::CopyMetadata {
namespace {

namespace CP = CopyPlatform;
using FileCopy::CannotKeep;
using FileCopy::NotHeld;

constexpr char kAclPrefix[] = "system.posix_acl_";

// The calls on one end, by descriptor or by its directory and name.
int SetOwner(const Entry& to, uid_t owner, gid_t group) {
  return to.fd >= 0 ? CP::SetOwner(to.fd, owner, group)
                    : CP::SetOwnerAt(to.directory, *to.name, owner, group);
}
int SetMode(const Entry& to, mode_t mode) {
  return to.fd >= 0 ? CP::SetMode(to.fd, mode) : CP::SetModeAt(to.directory, *to.name, mode);
}
int SetTimes(const Entry& to, const CP::FileStatus& times) {
  return to.fd >= 0 ? CP::SetTimes(to.fd, times) : CP::SetTimesAt(to.directory, *to.name, times);
}
int List(const Entry& from, std::vector<std::string>* names) {
  return from.fd >= 0 ? CP::ListAttributes(from.fd, names)
                      : CP::ListAttributesAt(from.directory, *from.name, names);
}
int Get(const Entry& from, const std::string& name, std::vector<char>* value) {
  return from.fd >= 0 ? CP::GetAttribute(from.fd, name, value)
                      : CP::GetAttributeAt(from.directory, *from.name, name, value);
}
int Set(const Entry& to, const std::string& name, const std::vector<char>& value) {
  return to.fd >= 0 ? CP::SetAttribute(to.fd, name, value)
                    : CP::SetAttributeAt(to.directory, *to.name, name, value);
}

bool HasEnd(const Entry& entry) {
  return entry.fd >= 0 || (entry.directory >= 0 && entry.name != nullptr);
}

class Copier {
 public:
  Copier(const Entry& from, const Entry& to, const Request& request)
      : from_(from), to_(to), request_(request), source_(*request.source) {}

  int Run() {
    const FileCopy::Kept& keep = request_.keep;
    switch (keep.mode) {
      case FileCopy::Kept::Mode::kAll:
        mode_ = source_.mode & 07777;
        break;
      case FileCopy::Kept::Mode::kPermissionBits:
        mode_ = source_.mode & 0777;
        break;
      case FileCopy::Kept::Mode::kUmask:
        // What a new entry of the source's mode gets: a directory keeps its sticky bit.
        mode_ = source_.mode & (request_.kind == Kind::kDirectory ? 01777 : 0777) &
                ~(keep.umask & 0777);
        break;
      case FileCopy::Kept::Mode::kDefault:
        mode_ = request_.kind == Kind::kDirectory ? (0777 | (source_.mode & S_ISVTX)) : 0666;
        mode_ &= ~(keep.umask & 0777);
        break;
    }
    // Where the volume would give a link's owner and times to what it points to, the link
    // keeps what it was made with.
    const bool leave = request_.kind == Kind::kLink && request_.leaveLinkOwnerAndTimes;
    if (leave && keep.owner) {
      Note(&NotHeld::owner, EOPNOTSUPP);
    }
    if (leave && keep.times) {
      Note(&NotHeld::times, EOPNOTSUPP);
    }
    if (keep.owner && !leave) {
      if (const int error = Owner(); error != 0) {
        return error;
      }
    }
    if (keep.acls || keep.attributes || keep.mode == FileCopy::Kept::Mode::kAll) {
      if (const int error = Attributes(); error != 0) {
        return error;
      }
    }
    if (request_.kind != Kind::kLink && (ModeKept() || !request_.ownModeUnlessKept)) {
      if (const int error = Mode(); error != 0) {
        return error;
      }
    }
    if (keep.times && !leave) {
      if (const int error = SetTimes(to_, source_); error != 0) {
        if (!Refused(error)) {
          return error;
        }
        Note(&NotHeld::times, error);
      }
    }
    return refused_;
  }

 private:
  // Refused as such. For a link also a missing or looping target (ENOENT, ELOOP): the volume
  // applied the call to what the link points to.
  bool Refused(int error) const {
    return CannotKeep(error) ||
           (request_.kind == Kind::kLink && (error == ENOENT || error == ELOOP));
  }

  // A refusal of kept metadata: noted, or, when it must be held, the call's error.
  void Note(int NotHeld::*field, int error) {
    const bool kept = field == &NotHeld::owner  ? request_.keep.ownerRequired
                      : field == &NotHeld::mode ? ModeKept()
                                                : true;
    if (request_.keep.required && kept) {
      if (refused_ == 0) {
        refused_ = error;
      }
      return;
    }
    if (request_.notHeld != nullptr && request_.notHeld->*field == 0) {
      request_.notHeld->*field = error;
    }
  }

  // Whether the mode is the source's (else one made up for a new entry, whose refusal fails
  // nothing).
  bool ModeKept() const {
    return request_.keep.mode == FileCopy::Kept::Mode::kAll ||
           request_.keep.mode == FileCopy::Kept::Mode::kPermissionBits;
  }

  // Owner and group where permitted; the group alone when the owner is refused.
  int Owner() {
    const CP::FileStatus* made = request_.made;
    if (made != nullptr && made->owner == source_.owner && made->group == source_.group) {
      return 0;
    }
    const int error = SetOwner(to_, source_.owner, source_.group);
    if (error == 0) {
      return 0;
    }
    if (!Refused(error) && error != EINVAL) {
      return error;
    }
    Note(&NotHeld::owner, error);
    (void)SetOwner(to_, static_cast<uid_t>(-1), source_.group);  // refused too: the caller's
    mode_ &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    return 0;
  }

  // Every attribute the process can read; one the target refuses is left out, and a refused
  // access ACL narrows the group bits to its owning-group entry.
  int Attributes() {
    if (!HasEnd(from_)) {
      return 0;
    }
    std::vector<std::string> names;
    if (const int error = List(from_, &names); error != 0) {
      return CannotKeep(error) ? 0 : error;
    }
    std::vector<char> value;
    for (const std::string& name : names) {
      const bool acl = name.rfind(kAclPrefix, 0) == 0;
      const bool kept = acl ? request_.keep.acls : request_.keep.attributes;
      if (!kept && !acl) {
        continue;  // not asked for, and no bearing on the mode
      }
      if (const int error = Get(from_, name, &value); error != 0) {
        if (error == ENODATA || CannotKeep(error)) {
          continue;  // gone meanwhile, or not readable by this process
        }
        return error;
      }
      if (!kept) {
        NarrowGroupBits(name, value);  // an ACL left out
        continue;
      }
      if (const int error = Set(to_, name, value); error != 0) {
        if (!CannotKeep(error)) {
          return error;
        }
        Note(acl ? &NotHeld::acls : &NotHeld::attributes, error);
        NarrowGroupBits(name, value);
        continue;
      }
      if (request_.observer != nullptr && !request_.observer->AttributeCopied()) {
        return ECANCELED;
      }
    }
    return 0;
  }

  // Without its access ACL (`name`, `value`) the mode's group bits (the ACL's mask) would open
  // the copy to its owning group; the group entry is what the group was allowed.
  void NarrowGroupBits(const std::string& name, const std::vector<char>& value) {
    mode_t groupBits = 0;
    if (CP::AccessAclGroupBits(name, value, &groupBits)) {
      mode_ = (mode_ & ~static_cast<mode_t>(070)) | (mode_ & groupBits);
    }
  }

  // The permission bits; a volume that takes none keeps its own.
  int Mode() {
    const CP::FileStatus* made = request_.made;
    if (made != nullptr && (made->mode & 07777) == mode_) {
      return 0;
    }
    const int error = SetMode(to_, mode_);
    if (error != 0) {
      if (!CannotKeep(error)) {
        return error;
      }
      Note(&NotHeld::mode, error);
    }
    return 0;
  }

  const Entry& from_;
  const Entry& to_;
  const Request& request_;
  const CP::FileStatus& source_;
  mode_t mode_ = 0;
  int refused_ = 0;  // the first refusal of metadata that must be held
};

}  // namespace

int Copy(const Entry& from, const Entry& to, const Request& request) noexcept {
  if (request.source == nullptr || !HasEnd(to)) {
    return EINVAL;
  }
  try {
    return Copier(from, to, request).Run();
  } catch (...) {
    return ENOMEM;  // only the attribute lists allocate
  }
}

}  // namespace Nolvar::Core::CopyMetadata
