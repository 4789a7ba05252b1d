// src/Filesystem/posix-common/ListingPlatform.h: internal, never installed. Reading the entries of
// an open directory one at a time, for the tree walker (TreeWalker.h), which interleaves the
// listings of the levels it holds and so needs a listing it can pull from rather than one that
// calls back.
//
// Where it belongs: the listing is part of the POSIX substrate, beside the directory it lists
// (Directory.h), and the walker stands on it there. The substrate declares it; each layer defines
// it in its own file, because the layers read differently: the linux layer reads getdents64 on
// the directory's own descriptor into a buffer of the listing (no descriptor of its own,
// src/Filesystem/linux/ListingPlatform.cpp); the posix layer reads with readdir from a stream over
// a duplicate of the descriptor (one descriptor more while started,
// src/Filesystem/posix/ListingPlatform.cpp). The dependencies go one way: the layers' files
// include the substrate's headers, and no file of the substrate includes a layer's file or a
// service header above it (src/Filesystem/*Platform.h) to walk, list or identify; the walker
// reaches the layer only through this declaration.
//
// A listing reads from the reading position of the directory's open file description, which it
// moves: list a descriptor that nothing else reads (the walker opens every level for its own
// listing). Entries added or removed meanwhile may or may not be seen, as POSIX says of readdir.
// Never raises, never logs. One thread at a time per object.
#pragma once

#include "Filesystem/posix-common/Directory.h"

namespace Nolvar::Core::Posix {

class DirectoryListing {
 public:
  DirectoryListing() noexcept = default;
  ~DirectoryListing() { Close(); }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  DirectoryListing(DirectoryListing&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
  }
  DirectoryListing& operator=(DirectoryListing&& other) noexcept {
    if (this != &other) {
      Close();
      state_ = other.state_;
      other.state_ = nullptr;
    }
    return *this;
  }

  // Descriptors a started listing holds besides the directory's own: 0 on linux, 1 on posix.
  static int ExtraDescriptors() noexcept;

  // Starts listing `dir`, which must stay open until Close (or the destructor). Returns 0, or
  // ENOMEM, or the error of the duplicate or the stream (posix). A started listing is closed
  // first.
  int Start(const Directory& dir) noexcept;

  // The next entry but "." and "..": 0 with `*name` (valid until the next call or Close) and
  // `*type` (the listing's d_type, DT_UNKNOWN where the file system gives none); 0 with `*name`
  // null at the end; or the error number of a failed read (EBADF when not started).
  int Next(const char** name, unsigned char* type) noexcept;

  // Frees what the listing holds (its buffer, the posix stream and its descriptor).
  void Close() noexcept;
  bool IsStarted() const noexcept { return state_ != nullptr; }

 private:
  void* state_ = nullptr;  // the layer's own
};

}  // namespace Nolvar::Core::Posix
