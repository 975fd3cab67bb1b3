// A repository's index from arbitrary bytes: repomd.xml, and a primary file (plain or in any
// of the compressed formats, told by its first bytes) read entry by entry to its end or its
// failure. Nothing may crash, hang or take memory beyond the reader's bounds. The primary is
// read with an open-size of 64 MiB, as repomd.xml would give it, so that a run stays within the
// time-out while the bound is still reached.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "repo/index.h"

constexpr std::uint64_t kOpenSize = std::uint64_t{64} << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pkgpeek::repo::readRepomd({data, size});
  const int fd = memfd_create("primary", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
    auto reader = pkgpeek::repo::PrimaryReader::open(fd, kOpenSize);
    if (reader) {
      for (;;) {
        auto entry = (*reader)->next();
        if (!entry || !*entry) break;
        if ((*entry)->headerRange) (void)pkgpeek::repo::headerFetchBytes(*(*entry)->headerRange);
      }
    }
  }
  close(fd);
  return 0;
}
