// A program for the LogLoadsGlogByTheFirstRecord test, linked with the library but not with
// glog: prints whether glog is mapped into the process at its start, after a copy that logs
// nothing, and after one record written through the library's log seam (src/Support/Log.h,
// compiled in here), which glog then writes to the standard error stream.
#include <link.h>

#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "Filesystem/CopyFiles.h"
#include "Support/Log.h"

namespace {

// True when a shared object whose file name holds "libglog." is mapped into this process.
bool GlogMapped() {
  bool found = false;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libglog.") != nullptr) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

int main() {
  const bool atStart = GlogMapped();
  const bool copied = Nolvar::Core::CopyFiles({}, nullptr, true);  // logs nothing
  const bool afterCopy = GlogMapped();
  QEL_LOG(ERROR) << "probe record " << 42;
  const bool afterRecord = GlogMapped();
  // Where glog cannot be loaded, the record still reaches the standard error stream.
  Nolvar::Core::Log::WriteThrough("libqel-no-such-logger.so.0",
                                  Nolvar::Core::Log::Severity::kWARNING, "LogProbe.cpp", 7,
                                  "fallback record");
  std::cout << "glog mapped: at start " << atStart << ", after a copy " << afterCopy
            << ", after a record " << afterRecord << (copied ? "" : " (the copy failed)") << '\n';
  return 0;
}
