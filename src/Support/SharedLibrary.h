// src/Support/SharedLibrary.h: internal, never installed. A shared library loaded when a call
// first needs it (dlopen) instead of when the process starts, so that a program that never makes
// that call neither maps it nor pays for linking it.
//
// One object owns one handle and closes it when it goes (not copied or moved); the functions found
// through it are valid while it lives. A library loaded this way stays in the process once loaded
// (RTLD_NODELETE; the ones loaded here, libcrypto and GIO, are built so anyway, as their state
// outlives any caller): a later object of the same library only counts a reference and finds its
// functions again, in about a microsecond, and what the library keeps per process (GIO's $HOME) is
// kept once. Any thread may use its own object; dlopen, dlsym and dlclose are thread-safe. Never
// raises.
#pragma once

#include <dlfcn.h>

#include <utility>

namespace Nolvar::Core {

class SharedLibrary {
 public:
  SharedLibrary() noexcept = default;
  ~SharedLibrary() { Close(); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library of the file name `name` (a SONAME such as "libcrypto.so.3", looked up as
  // the dynamic linker looks up a dependency of the library that makes this call), binding all
  // its functions now, adding none of its names to the process's global scope, and never
  // unloading it. Call it on an object that holds nothing. Returns true when loaded; false,
  // holding nothing, when the library cannot be found or loaded: ::dlerror() then says why, on
  // this thread, until the next dl* call.
  bool Open(const char* name) noexcept {
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return handle_ != nullptr;
  }

  // The function `symbol` of the library (or of a library it depends on) as a pointer of type
  // `Function*`; nullptr when the library has no such function (::dlerror() then says why). Call
  // it only after Open returned true.
  template <typename Function>
  Function* Find(const char* symbol) const noexcept {
    // POSIX makes the object pointer of dlsym convertible to the function's pointer.
    return reinterpret_cast<Function*>(::dlsym(handle_, symbol));
  }

  // Finds every function of `wanted` (its name, and where to put its pointer), in order, until
  // one is missing. True when all were found; false, with ::dlerror() naming the missing one,
  // otherwise (the pointers found so far are set). Call it only after Open returned true.
  template <typename... Function>
  bool FindAll(std::pair<const char*, Function**>... wanted) const noexcept {
    return (((*wanted.second = Find<Function>(wanted.first)) != nullptr) && ...);
  }

 private:
  void Close() noexcept {
    if (handle_ != nullptr) {
      (void)::dlclose(handle_);  // only a count goes down: nothing to report or retry
    }
  }

  void* handle_ = nullptr;
};

}  // namespace Nolvar::Core
