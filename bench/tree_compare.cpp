// qel_tree_compare: two trees compared entry by entry with the tests' comparison
// (tests/Support/TreeCompare.h), for bench/real_trees_vs_cp.sh.
//
//   qel_tree_compare [--no-times] [--no-content] [--list N] EXPECTED ACTUAL
//
// Prints one line: the mismatches by kind ("mode: 2, mtime: 5") or "none", then with --list up
// to N mismatches one a line. --no-times leaves modification times out (for copies that keep
// none, such as cp -r's); --no-content compares sizes instead of bytes. Exit status 0 when the
// trees agree, 1 when they differ, 2 on wrong use or a top that cannot be opened.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Support/TreeCompare.h"

int main(int argc, char** argv) {
  QelTest::CompareOptions options;
  std::size_t list = 0;
  std::vector<std::string> tops;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--no-times") {
      options.modificationTimes = false;
    } else if (argument == "--no-content") {
      options.content = false;
    } else if (argument == "--list" && i + 1 < argc) {
      list = std::strtoul(argv[++i], nullptr, 10);
    } else {
      tops.push_back(argument);
    }
  }
  if (tops.size() != 2) {
    std::cerr << "usage: qel_tree_compare [--no-times] [--no-content] [--list N] EXPECTED ACTUAL\n";
    return 2;
  }
  try {
    const auto mismatches = QelTest::CompareTrees(tops[0], tops[1], options);
    std::string text = QelTest::Describe(mismatches, list);
    if (list == 0) {
      text = text.substr(0, text.find('\n'));  // the kinds only
    }
    std::cout << text << '\n';
    return mismatches.empty() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "qel_tree_compare: " << error.what() << '\n';
    return 2;
  }
}
