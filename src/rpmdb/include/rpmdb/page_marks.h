// What a reader has done with each page of a database file, so that damage costs no more
// than the file is large and stays with the record it is in:
//   - a page of a tree or of a bucket chain is walked once; a walk that comes back to one
//     (a cycle, or a page shared between parents) ends there;
//   - a record's chain of overflow pages reads each page at most once: a chain that comes
//     back to one of its own pages is a cycle, the damage of its record alone;
//   - intact chains never share a page, so a page that an earlier chain read is read again
//     only while a budget as large as the file lasts. A damaged chain can spend at most the
//     file once, and the intact chains read after it need no more than the file once, so
//     one damaged record never takes the intact ones down, and the time stays linear in the
//     file whatever the chains claim.
// Memory: a byte per page, and 8 bytes per page of the longest chain.
#pragma once

#include <cstdint>
#include <vector>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "rpmdb/storage.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

class PageMarks {
 public:
  enum class Visit {
    kFirst,    // go on and read the page
    kAgain,    // walked before, or already in this chain: a cycle or a shared page
    kSpent,    // read by other chains too often: the budget of pages read again is spent
    kNoMemory  // no room to note the chain's page
  };

  // Marks for pages 0 to pages - 1, none walked or read yet.
  Result<void, rpm::Error> reset(std::uint64_t pages);
  std::uint64_t pages() const { return pages_; }

  // The page at index (below pages()) is walked as part of a tree or bucket chain.
  Visit walk(std::uint64_t index);
  // The page at index is the next of the current record's overflow chain.
  Visit chain(std::uint64_t index);
  // The current record's chain is over (read or failed): the next chain starts afresh.
  void endChain();

 private:
  Buffer marks_;
  std::uint64_t pages_ = 0;
  std::uint64_t rereads_ = 0;
  std::vector<std::uint64_t> chain_;
};

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
