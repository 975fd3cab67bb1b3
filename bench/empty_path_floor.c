/* The floor for pkgpeek without arguments: a static C program that writes the same line, the
 * error document for a missing path, with one write. */
#include <unistd.h>

int main(void) {
  static const char kLine[] = "{\"error\":\"Path cannot be empty!\",\"result\":null}\n";
  write(1, kLine, sizeof kLine - 1);
  return 0;
}
