/* The requests that opening one header structure makes, for the C floors: its 16-byte
 * record, its index, its store and the padding to a multiple of 8, checking nothing more than
 * it needs to go on. The including file defines allocate(size) (room for size + 1 bytes, or
 * NULL) and release(p) before including this. */
#pragma once

#include <stdint.h>
#include <unistd.h>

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
