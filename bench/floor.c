/* The floor for one pkgpeek call: a static C program that makes exactly the requests that
 * opening a package makes (status, open, the lead, then for each of the two header
 * structures its record, index, store and padding), checks nothing more than it needs to go
 * on, and writes one short line. Whatever pkgpeek spends above this is its own cost.
 *
 * Built with FLOOR_HUGE_PAGES (fresh_pages_floor), it reads the index and store into fresh
 * mappings asked for huge pages and backed before the read, as pkgpeek's large buffers are:
 * the floor for files at the reader's limits, whose fresh pages the kernel must zero. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef FLOOR_HUGE_PAGES
static unsigned char* allocate(uint64_t size) {
  const uintptr_t huge = 2 << 20;  // started on a huge-page boundary, as pkgpeek's
  void* p = mmap(NULL, size + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  unsigned char* start = (unsigned char*)(((uintptr_t)p + huge - 1) & ~(huge - 1));
  madvise(start, size + 1, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  madvise(start, size & ~(uint64_t)4095, MADV_POPULATE_WRITE);
#endif
  return start;
}
/* Kept until exit, as pkgpeek keeps them. */
static void release(unsigned char* p) {
  (void)p;
}
#else
static unsigned char* allocate(uint64_t size) {
  return malloc(size + 1);
}
static void release(unsigned char* p) {
  free(p);
}
#endif

#include "floor_requests.h"

int main(int argc, char** argv) {
  static const char kOk[] = "{\"error\":null,\"result\":{}}\n";
  static const char kFailed[] = "{\"error\":\"failed\",\"result\":null}\n";
  struct stat status;
  int ok = 0;
  if (argc > 1 && stat(argv[1], &status) == 0) {
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    unsigned char lead[96];
    if (fd >= 0) {
      ok = read(fd, lead, 96) == 96 && readStructure(fd) && readStructure(fd);
      close(fd);
    }
  }
  if (ok) {
    write(1, kOk, sizeof kOk - 1);
  } else {
    write(1, kFailed, sizeof kFailed - 1);
  }
  return 0;
}
