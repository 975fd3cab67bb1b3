/* The floor for pkgpeek-scan: one process that opens and reads the same bytes of the same
 * files as the scan, with the same number of threads, and writes one short line per file.
 *
 *   scan_floor JOBS LIST      LIST: the package paths, NUL-separated
 *
 * Each thread takes the next path of the list and makes exactly the requests that opening a
 * package makes (status, open, the 96-byte lead, then for each of the two header structures
 * its record, index, store and padding, then close), checking nothing more than it needs to
 * go on. Lines are gathered per thread and written 64 KiB at a time, under a lock.
 *
 * Built with FLOOR_FEWEST_CALLS (scan_fewest_floor), each thread makes the fewest calls that
 * give the same answer: open, one read of 16 KiB into its own buffer, close, and for header
 * structures that run past what was read one read more of their remainder and the next 16
 * KiB. */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char** paths;
static size_t pathCount;
static atomic_size_t next;
static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

static unsigned char* allocate(uint64_t size) {
  return malloc(size + 1);
}
static void release(unsigned char* p) {
  free(p);
}

#include "floor_common.h"
#include "floor_requests.h"

#ifdef FLOOR_FEWEST_CALLS
static _Thread_local unsigned char ahead[16384];

/* The file's first *have bytes are at *bytes: makes them at least need, with one read that
 * also takes the next 16 KiB. */
static int extend(int fd, unsigned char** bytes, size_t* have, uint64_t need) {
  if (need <= *have) return 1;
  if (need > 3 * (uint64_t)33554432) return 0;
  size_t size = need + sizeof ahead;
  unsigned char* grown = malloc(size);
  if (grown == NULL) return 0;
  memcpy(grown, *bytes, *have);
  if (*bytes != ahead) free(*bytes);
  *bytes = grown;
  ssize_t got = read(fd, grown + *have, size - *have);
  if (got > 0) *have += (size_t)got;
  return *have >= need;
}

static int readPackage(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  unsigned char* bytes = ahead;
  ssize_t got = read(fd, ahead, sizeof ahead);
  size_t have = got > 0 ? (size_t)got : 0;
  uint64_t end = 96;
  int ok = have >= 96;
  for (int s = 0; ok && s < 2; ++s) {
    if (!(ok = extend(fd, &bytes, &have, end + 16))) break;
    uint64_t indexBytes = (uint64_t)be32(bytes + end + 8) * 16;
    uint64_t storeBytes = be32(bytes + end + 12);
    if (indexBytes > 33554432 || storeBytes > 33554432) ok = 0;
    end += 16 + indexBytes + (storeBytes + 7) / 8 * 8;
  }
  ok = ok && extend(fd, &bytes, &have, end);
  if (bytes != ahead) free(bytes);
  close(fd);
  return ok;
}
#else
static int readPackage(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  unsigned char lead[96];
  int ok = read(fd, lead, 96) == 96 && readStructure(fd) && readStructure(fd);
  close(fd);
  return ok;
}
#endif

static void* worker(void* unused) {
  (void)unused;
  char buffer[65536];
  size_t used = 0;
  for (;;) {
    size_t i = atomic_fetch_add(&next, 1);
    if (i >= pathCount) break;
    addLine(buffer, sizeof buffer, &used, readPackage(paths[i]));
  }
  if (used > 0) flush(buffer, &used);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: scan_floor JOBS LIST\n");
    return 2;
  }
  int jobs = atoi(argv[1]);
  if (jobs < 1 || jobs > 1024 || !readPathList(argv[2])) return 2;
  pthread_t threads[1024];
  for (int t = 0; t < jobs; ++t) pthread_create(&threads[t], NULL, worker, NULL);
  for (int t = 0; t < jobs; ++t) pthread_join(threads[t], NULL);
  return 0;
}
