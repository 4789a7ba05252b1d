// A program outside the library's build that uses its installed headers and package.
#include <iostream>

#include <Filesystem/ioTypes.h>

int main() {
  const Nolvar::ioPath clip = Nolvar::ioPath("/data") / "media" / "clip.mp4";
  if (clip.utf8string() != "/data/media/clip.mp4" || clip.extension().utf8string() != ".mp4") {
    std::cerr << "consumer: unexpected path " << clip << '\n';
    return 1;
  }
  std::cout << "consumer: " << clip << " ok\n";
  return 0;
}
