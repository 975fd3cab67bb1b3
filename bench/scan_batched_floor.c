/* A bound below any scan that opens and reads files one system call at a time: the fewest
 * calls of scan_fewest_floor (open, one read of 16 KiB, close), submitted in batches through
 * one io_uring per thread, so that a whole batch of files costs one entry into the kernel.
 *
 *   scan_batched_floor JOBS LIST [BATCH]     LIST: the package paths, NUL-separated
 *
 * Each thread takes the next BATCH paths (default 16) and submits, for each, an open into a
 * slot of the ring's own file table, a read of its first 16 KiB through that slot and a close
 * of the slot, linked in that order, then waits for all of them with the same call. It does
 * less than the answer needs: no status, and no second read for a header section that runs
 * past 16 KiB. It writes one short line per file, gathered per thread as scan_floor does. */
#include <fcntl.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kReadBytes = 16384, kMaxBatch = 256 };

static char** paths;
static size_t pathCount;
static size_t batch = 16;
static atomic_size_t next;
static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

#include "floor_common.h"

struct Ring {
  int fd;
  unsigned *sqTail, *sqMask, *sqArray, *cqHead, *cqTail, *cqMask;
  struct io_uring_sqe* sqes;
  struct io_uring_cqe* cqes;
};

static void* mapRing(int fd, size_t size, off_t offset) {
  void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
  return p == MAP_FAILED ? NULL : p;
}

/* A ring of `entries` submissions with a file table of `slots` empty slots; 0 on failure. */
static int setUp(struct Ring* ring, unsigned entries, unsigned slots) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  ring->fd = (int)syscall(__NR_io_uring_setup, entries, &params);
  if (ring->fd < 0) return 0;
  size_t sqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  size_t cqSize = params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
  if (cqSize > sqSize) sqSize = cqSize; /* one mapping for both (IORING_FEAT_SINGLE_MMAP) */
  char* rings = mapRing(ring->fd, sqSize, IORING_OFF_SQ_RING);
  ring->sqes = mapRing(ring->fd, params.sq_entries * sizeof(struct io_uring_sqe), IORING_OFF_SQES);
  if (rings == NULL || ring->sqes == NULL || !(params.features & IORING_FEAT_SINGLE_MMAP)) return 0;
  ring->sqTail = (unsigned*)(rings + params.sq_off.tail);
  ring->sqMask = (unsigned*)(rings + params.sq_off.ring_mask);
  ring->sqArray = (unsigned*)(rings + params.sq_off.array);
  ring->cqHead = (unsigned*)(rings + params.cq_off.head);
  ring->cqTail = (unsigned*)(rings + params.cq_off.tail);
  ring->cqMask = (unsigned*)(rings + params.cq_off.ring_mask);
  ring->cqes = (struct io_uring_cqe*)(rings + params.cq_off.cqes);
  struct io_uring_rsrc_register files;
  memset(&files, 0, sizeof files);
  files.nr = slots;
  files.flags = IORING_RSRC_REGISTER_SPARSE;
  return syscall(__NR_io_uring_register, ring->fd, IORING_REGISTER_FILES2, &files, sizeof files) ==
         0;
}

static struct io_uring_sqe* submission(struct Ring* ring, uint8_t opcode, uint64_t userData) {
  unsigned tail = *ring->sqTail;
  unsigned i = tail & *ring->sqMask;
  ring->sqArray[i] = i;
  struct io_uring_sqe* sqe = &ring->sqes[i];
  memset(sqe, 0, sizeof *sqe);
  sqe->opcode = opcode;
  sqe->user_data = userData;
  __atomic_store_n(ring->sqTail, tail + 1, __ATOMIC_RELEASE);
  return sqe;
}

/* Opens, reads and closes paths[first, first + n); ok[k] tells whether file k read. */
static int readBatch(struct Ring* ring, unsigned char* buffers, size_t first, size_t n, int* ok) {
  for (size_t k = 0; k < n; ++k) {
    struct io_uring_sqe* open = submission(ring, IORING_OP_OPENAT, 2 * k);
    open->fd = AT_FDCWD;
    open->addr = (uintptr_t)paths[first + k];
    open->open_flags = O_RDONLY | O_NOCTTY;
    open->file_index = (uint32_t)k + 1; /* slot k */
    open->flags = IOSQE_IO_LINK;
    struct io_uring_sqe* read = submission(ring, IORING_OP_READ, 2 * k + 1);
    read->fd = (int)k;
    read->addr = (uintptr_t)(buffers + k * kReadBytes);
    read->len = kReadBytes;
    read->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK; /* a short read still closes */
    struct io_uring_sqe* close = submission(ring, IORING_OP_CLOSE, UINT64_MAX);
    close->file_index = (uint32_t)k + 1;
  }
  unsigned wanted = (unsigned)(3 * n), seen = 0;
  if (syscall(__NR_io_uring_enter, ring->fd, wanted, wanted, IORING_ENTER_GETEVENTS, NULL, 0) < 0)
    return 0;
  unsigned head = *ring->cqHead;
  while (seen < wanted) {
    unsigned tail = __atomic_load_n(ring->cqTail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head, ++seen) {
      const struct io_uring_cqe* done = &ring->cqes[head & *ring->cqMask];
      if (done->user_data % 2 == 1) ok[done->user_data / 2] = done->res >= 96;
    }
    __atomic_store_n(ring->cqHead, head, __ATOMIC_RELEASE);
    if (seen < wanted &&
        syscall(__NR_io_uring_enter, ring->fd, 0, 1, IORING_ENTER_GETEVENTS, NULL, 0) < 0)
      return 0;
  }
  return 1;
}

static void* worker(void* unused) {
  (void)unused;
  struct Ring ring;
  unsigned char* buffers = malloc(batch * kReadBytes);
  if (buffers == NULL || !setUp(&ring, (unsigned)(4 * batch), (unsigned)batch)) {
    perror("scan_batched_floor: io_uring");
    exit(1);
  }
  char buffer[65536];
  size_t used = 0;
  int ok[kMaxBatch];
  for (;;) {
    size_t first = atomic_fetch_add(&next, batch);
    if (first >= pathCount) break;
    size_t n = pathCount - first < batch ? pathCount - first : batch;
    memset(ok, 0, sizeof ok);
    if (!readBatch(&ring, buffers, first, n, ok)) {
      perror("scan_batched_floor: io_uring_enter");
      exit(1);
    }
    for (size_t k = 0; k < n; ++k) {
      addLine(buffer, sizeof buffer, &used, ok[k]);
    }
  }
  if (used > 0) flush(buffer, &used);
  free(buffers);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: scan_batched_floor JOBS LIST [BATCH]\n");
    return 2;
  }
  int jobs = atoi(argv[1]);
  if (argc == 4) batch = (size_t)atoi(argv[3]);
  if (jobs < 1 || jobs > 1024 || batch < 1 || batch > kMaxBatch || !readPathList(argv[2])) return 2;
  pthread_t threads[1024];
  for (int i = 0; i < jobs; ++i) pthread_create(&threads[i], NULL, worker, NULL);
  for (int i = 0; i < jobs; ++i) pthread_join(threads[i], NULL);
  return 0;
}
