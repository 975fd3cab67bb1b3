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

static uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int readStructure(int fd) {
  unsigned char record[16];
  if (read(fd, record, 16) != 16) return 0;
  uint64_t indexBytes = (uint64_t)be32(record + 8) * 16;
  uint64_t storeBytes = be32(record + 12);
  if (indexBytes > 33554432 || storeBytes > 33554432) return 0;
  unsigned char* index = allocate(indexBytes);
  unsigned char* store = allocate(storeBytes);
  int ok = index && store &&
           (indexBytes == 0 || read(fd, index, indexBytes) == (ssize_t)indexBytes) &&
           (storeBytes == 0 || read(fd, store, storeBytes) == (ssize_t)storeBytes);
  if (ok && storeBytes % 8 != 0) {
    unsigned char padding[8];
    size_t want = 8 - storeBytes % 8;
    ok = read(fd, padding, want) == (ssize_t)want;
  }
  release(index);
  release(store);
  return ok;
}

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
