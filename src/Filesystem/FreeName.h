// src/Filesystem/FreeName.h: internal, never installed. The free numbered name of
// UpdateFilePathIfExist (Filesystem/FileUtils.h) for a single name in a directory that the caller
// holds open, where the caller's own query says what is taken (the tree copy's "keep both").
#pragma once

#include <functional>
#include <string>

namespace Nolvar::Core::FreeName {

// The first name after `name` by UpdateFilePathIfExist's rules whose `taken` answers false:
// "report.txt" gives "report (1).txt", or "report (2).txt" when `taken("report (1).txt")`;
// "photos" gives "photos (1)"; ".profile" (no stem) gives "(1).profile"; leading spaces go.
// `name` itself is taken as taken (it is never handed back). `taken` is called once per candidate,
// on the calling thread; it must not raise but std::bad_alloc.
// Raises what UpdateFilePathIfExist raises for a name it cannot shorten (utf8::not_enough_room,
// utf8::invalid_utf8, utf8::invalid_code_point: a name of spaces only) and std::bad_alloc.
// Any thread may call it.
std::string Next(const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace Nolvar::Core::FreeName
