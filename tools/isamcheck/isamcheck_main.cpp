// isamcheck BASE         checks BASE.idx and BASE.dat
// isamcheck --dump BASE  lists the stored records in primary-key order
#include <iostream>
#include <string>
#include <vector>

#include "check/check.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return isamcheck::RunIsamcheck(args, std::cout, std::cerr);
}
