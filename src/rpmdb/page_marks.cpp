/*
 * Keeps flag bits in one byte per page, where walk() and chain() test and set separate bits, so a
 * tree page does not count as read by a chain.
 */
#include "rpmdb/page_marks.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

namespace {

constexpr std::uint8_t kWalked = 1;   // a page of a tree or a bucket chain
constexpr std::uint8_t kRead = 2;     // read by some record's overflow chain
constexpr std::uint8_t kInChain = 4;  // read by the current record's chain

}  // namespace

Result<void, rpm::Error> PageMarks::reset(std::uint64_t pages) {
  // Where size_t is narrower than 64 bits, the casts below would cut the count and leave marks_
  // too small.
  if (pages > SIZE_MAX) {
    return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, "cannot allocate memory"};
  }
  if (Result<void, rpm::Error> room = marks_.ensure(static_cast<std::size_t>(pages)); !room) {
    return room;
  }
  if (pages != 0) std::memset(marks_.data(), 0, static_cast<std::size_t>(pages));
  pages_ = pages;
  rereads_ = pages;
  chain_.clear();
  return {};
}

PageMarks::Visit PageMarks::walk(std::uint64_t index) {
  std::uint8_t& mark = marks_.data()[index];
  if ((mark & kWalked) != 0) return Visit::kAgain;
  mark |= kWalked;
  return Visit::kFirst;
}

PageMarks::Visit PageMarks::chain(std::uint64_t index) {
  std::uint8_t& mark = marks_.data()[index];
  // Tested before kRead, since a page of this chain carries both bits: the chain 3, 4, 3 ends here
  // without using the budget.
  if ((mark & kInChain) != 0) return Visit::kAgain;
  if ((mark & kRead) != 0) {
    if (rereads_ == 0) return Visit::kSpent;
    --rereads_;
  }
  try {
    // Noted before it is marked, because endChain() clears kInChain only on pages listed in
    // chain_.
    chain_.push_back(index);
  } catch (const std::bad_alloc&) {
    return Visit::kNoMemory;
  }
  mark |= kRead | kInChain;
  return Visit::kFirst;
}

void PageMarks::endChain() {
  // kRead stays set, so a later chain's visit costs one from rereads_.
  for (const std::uint64_t index : chain_)
    marks_.data()[index] &= static_cast<std::uint8_t>(~kInChain);
  chain_.clear();
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
