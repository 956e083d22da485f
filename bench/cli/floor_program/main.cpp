// The floor of the start-up benchmarks: the least a C++ program linked the usual way costs to
// start, print one line through iostream and exit.
#include <iostream>

int main() {
  std::cout << "floor 1.0\n";
  return 0;
}
