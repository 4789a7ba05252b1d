// Fuzzes the path value type on arbitrary byte strings: the input is split at '\n' into up to
// three paths. Checks that the comparison is a strict weak order consistent with ==, and that
// the decomposition agrees with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Filesystem/ioTypes.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool EndsInSeparator(const std::string& text) { return !text.empty() && text.back() == '/'; }

void CheckDecomposition(const Nolvar::ioPath& path) {
  const std::string text = path.utf8string();
  const Nolvar::ioPath parent = path.parent_path();
  const Nolvar::ioPath name = path.filename();
  if (path.has_parent_path() && !EndsInSeparator(text)) {
    Check(parent / name == path);
  }
  Check((path.stem() + path.extension()).utf8string() == name.utf8string());
  Nolvar::ioPath cut(path);
  cut.remove_filename();
  Check(cut.utf8string() == parent.utf8string());
  Check(path.has_filename() == !text.empty());
  Check(path.is_absolute() == path.has_root_directory());
  Check(path == path && !(path < path));  // NOLINT(misc-redundant-expression): reflexivity
}

int Sign(int value) { return (value > 0) - (value < 0); }

void CheckOrder(const Nolvar::ioPath& a, const Nolvar::ioPath& b) {
  // The comparison walks the elements itself; it must agree with Boost's, which reads a bare
  // '//' as a root name where this library reads the root directory.
  if (a.utf8string() != "//" && b.utf8string() != "//") {
    Check(Sign(a.compare(b)) == Sign(a.boost_path().compare(b.boost_path())));
  }
  const bool less = a < b;
  const bool greater = b < a;
  Check(!(less && greater));
  Check((a == b) == (!less && !greater));
  Check((a != b) == !(a == b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<Nolvar::ioPath> paths;
  std::size_t start = 0;
  while (paths.size() < 3) {
    const std::size_t end = input.find('\n', start);
    paths.emplace_back(
        input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  for (const Nolvar::ioPath& p : paths) {
    CheckDecomposition(p);
  }
  for (const Nolvar::ioPath& a : paths) {
    for (const Nolvar::ioPath& b : paths) {
      CheckOrder(a, b);
    }
  }
  if (paths.size() == 3) {
    const Nolvar::ioPath& a = paths[0];
    const Nolvar::ioPath& b = paths[1];
    const Nolvar::ioPath& c = paths[2];
    if (a < b && b < c) {
      Check(a < c);
    }
    if (a == b && b == c) {
      Check(a == c);
    }
    if (!(a < b) && !(b < a) && !(b < c) && !(c < b)) {  // incomparability is transitive
      Check(!(a < c) && !(c < a));
    }
  }
  return 0;
}
