// Opens one package with the reader and reports the outcome: the smallest whole-process use of
// the reader, for measuring it apart from the tool. Usage: open_package_driver PACKAGE
#include <cstdio>

#include "pkgpeek/rpm/package.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto package = pkgpeek::rpm::openPackage(argv[1]);
  if (!package) {
    std::printf("%s\n", package.error().text.c_str());
    return 1;
  }
  std::printf("opened: %zu + %zu entries\n", package->signature().entryCount(),
              package->header().entryCount());
  return 0;
}
