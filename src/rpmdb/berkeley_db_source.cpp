// rpm's Berkeley DB hash file (Packages): a metadata page, then pages of pages size. The
// buckets 0 to the highest are found through the metadata's spare-page table, each the first
// page of a chain of hash pages (linked by their next-page number) whose items come in
// key/value pairs; a key is the record number, four bytes in the file's byte order, and a
// value is the header blob, on the page or on a chain of overflow pages. Key 0 holds rpm's
// counter, not a header.
//
// The file's byte order is the one in which the metadata's magic number reads 0x061561.
// Bounds (PageMarks): each hash page is walked once, so a bucket chain that comes back to a
// page walked before ends there; each record's overflow chain reads a page at most once, and
// pages read by more than one chain are paid from a budget as large as the file. A cycle or
// a shared page is the damage of the bucket or record it is met in, and the time stays linear
// in the file.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "rpmdb/page_marks.h"
#include "rpmdb/record_source.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

namespace {

constexpr std::uint32_t kHashMagic = 0x061561;
constexpr std::size_t kPageHeaderSize = 26;
constexpr std::uint8_t kHashUnsortedPage = 2;
constexpr std::uint8_t kOverflowPage = 7;
constexpr std::uint8_t kHashPage = 13;
constexpr std::uint8_t kKeyData = 1;
constexpr std::uint8_t kOffPage = 3;

// Where one record's value lies: on its page (offset and length of the bytes) or on the
// overflow chain starting at `page` (length the total).
struct Location {
  std::uint32_t number;
  std::uint32_t page;
  std::uint32_t offset;
  std::uint32_t length;
  bool overflow;
};

class BerkeleyDbSource final : public RecordSource {
 public:
  explicit BerkeleyDbSource(Storage main) : main_(std::move(main)) {}

  Result<void, Failure> start() {
    std::uint8_t meta[512];
    if (main_.size() < sizeof meta) return fail("the file is too short for a Berkeley DB file");
    if (Result<void, rpm::Error> read = main_.read(0, meta, sizeof meta); !read) {
      return Failure{read.error().text};
    }
    if (le32(meta + 12) == kHashMagic) {
      bigEndian_ = false;
    } else if (be32(meta + 12) == kHashMagic) {
      bigEndian_ = true;
    } else {
      return fail("not a Berkeley DB hash file");
    }
    const std::uint32_t version = u32(meta + 16);
    if (version < 8 || version > 10) {
      return fail("hash version " + std::to_string(version) + " is not supported");
    }
    pageSize_ = u32(meta + 20);
    if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1)) != 0) {
      return fail("page size " + std::to_string(pageSize_) + " is not valid");
    }
    lastPage_ = u32(meta + 32);
    if (std::uint64_t{lastPage_} >= main_.size() / pageSize_ + 1) {
      return fail("the last page " + std::to_string(lastPage_) + " is past the end of the file");
    }
    maxBucket_ = u32(meta + 72);
    for (std::size_t i = 0; i < 32; ++i) spares_[i] = u32(meta + 96 + 4 * i);
    if (Result<void, rpm::Error> room = page_.ensure(pageSize_); !room) {
      return Failure{room.error().text};
    }
    if (Result<void, rpm::Error> marks = marks_.reset(std::uint64_t{lastPage_} + 1); !marks) {
      return Failure{marks.error().text};
    }
    return listRecords();
  }

  std::optional<Record> next() override {
    if (std::optional<Record> damage = damage_.next(main_.name())) return damage;
    if (nextRecord_ >= records_.size()) return std::nullopt;
    const Location location = records_[nextRecord_++];
    const std::string where = main_.name() + "#" + std::to_string(location.number);
    if (nextRecord_ >= 2 && records_[nextRecord_ - 2].number == location.number) {
      // Which of the two holds the number is not known: the second stands as damage.
      return failedRecord(0, damaged(where + ": the record number is used twice"));
    }
    if (location.length > kMaxBlobBytes) {
      return failedRecord(location.number,
                          rpm::Error{rpm::ErrorKind::kLimitExceeded, 0,
                                     where + ": the record's " + std::to_string(location.length) +
                                         " bytes are more than a header can have"});
    }
    if (Result<void, rpm::Error> room = value_.ensure(location.length + 1); !room) {
      return failedRecord(location.number, std::move(room).error());
    }
    Result<void, rpm::Error> read =
        location.overflow ? readOverflow(location, where)
                          : main_.read(std::uint64_t{location.page} * pageSize_ + location.offset,
                                       value_.data(), location.length);
    marks_.endChain();
    if (!read) return failedRecord(location.number, std::move(read).error());
    return headerRecord(location.number, {value_.data(), location.length}, main_.name());
  }

 private:
  Failure fail(const std::string& reason) const { return Failure{main_.name() + ": " + reason}; }
  std::uint32_t u32(const std::uint8_t* p) const { return bigEndian_ ? be32(p) : le32(p); }
  std::uint16_t u16(const std::uint8_t* p) const { return bigEndian_ ? be16(p) : le16(p); }

  Result<void, rpm::Error> readPage(std::uint32_t page, std::uint8_t* out) {
    if (page == 0 || page > lastPage_) {
      return damaged(main_.name() + ": page " + std::to_string(page) + " is not in the file");
    }
    if (Result<void, rpm::Error> read = main_.read(std::uint64_t{page} * pageSize_, out, pageSize_);
        !read) {
      return read;
    }
    if (u32(out + 8) != page) {
      return damaged(main_.name() + ": page " + std::to_string(page) + " holds another number");
    }
    return {};
  }

  // The bucket's first page, through the spare pages of its doubling.
  std::uint64_t bucketPage(std::uint32_t bucket) const {
    std::size_t bits = 0;
    for (std::uint32_t b = bucket; b != 0; b >>= 1) ++bits;
    // The table has 32 doublings; a bucket of the 33rd (only in a file of terabytes) has no
    // page, which the walk reports as past the last page.
    if (bits >= std::size(spares_)) return std::uint64_t{lastPage_} + 1;
    return std::uint64_t{bucket} + spares_[bits];
  }

  // Lists the records of every bucket chain, then sorts them by number.
  Result<void, Failure> listRecords() {
    try {
      for (std::uint64_t bucket = 0; bucket <= maxBucket_ && bucket <= lastPage_; ++bucket) {
        std::uint64_t page = bucketPage(static_cast<std::uint32_t>(bucket));
        while (page != 0) {
          if (page > lastPage_) {
            damage_.add(damaged(main_.name() + ": bucket " + std::to_string(bucket) +
                                " leads to page " + std::to_string(page) + ", past the last page"));
            break;
          }
          if (marks_.walk(page) != PageMarks::Visit::kFirst) {
            damage_.add(damaged(main_.name() + ": the chain of bucket " + std::to_string(bucket) +
                                " loops"));
            break;
          }
          if (Result<void, rpm::Error> items = listPage(static_cast<std::uint32_t>(page)); !items) {
            damage_.add(std::move(items).error());
            break;
          }
          page = u32(page_.data() + 16);
        }
      }
      std::sort(records_.begin(), records_.end(),
                [](const Location& a, const Location& b) { return a.number < b.number; });
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate memory for the list of records");
    }
    return {};
  }

  // The key/value pairs of one hash page.
  Result<void, rpm::Error> listPage(std::uint32_t page) {
    if (Result<void, rpm::Error> read = readPage(page, page_.data()); !read) return read;
    const std::uint8_t* bytes = page_.data();
    const std::string where = main_.name() + ": page " + std::to_string(page);
    if (bytes[25] != kHashPage && bytes[25] != kHashUnsortedPage) {
      return damaged(where + " is not a hash page");
    }
    const std::size_t items = u16(bytes + 20);
    if (kPageHeaderSize + 2 * items > pageSize_) return damaged(where + " claims too many items");
    for (std::size_t i = 0; i + 1 < items; i += 2) {
      const std::size_t keyAt = u16(bytes + kPageHeaderSize + 2 * i);
      const std::size_t valueAt = u16(bytes + kPageHeaderSize + 2 * i + 2);
      // An item ends where the one before it starts; the first ends with the page.
      const std::size_t keyEnd = i == 0 ? pageSize_ : u16(bytes + kPageHeaderSize + 2 * i - 2);
      if (keyAt >= keyEnd || keyEnd > pageSize_ || valueAt >= keyAt ||
          valueAt < kPageHeaderSize + 2 * items) {
        damage_.add(damaged(where + ": item " + std::to_string(i) + " lies outside its place"));
        continue;
      }
      if (bytes[keyAt] != kKeyData || keyEnd - keyAt != 5) {
        damage_.add(damaged(where + ": item " + std::to_string(i) + " is not a record number"));
        continue;
      }
      const std::uint32_t number = u32(bytes + keyAt + 1);
      if (number == 0) continue;
      Location location{number, page, 0, 0, false};
      if (bytes[valueAt] == kKeyData) {
        location.offset = static_cast<std::uint32_t>(valueAt + 1);
        location.length = static_cast<std::uint32_t>(keyAt - valueAt - 1);
      } else if (bytes[valueAt] == kOffPage && keyAt - valueAt == 12) {
        location.page = u32(bytes + valueAt + 4);
        location.length = u32(bytes + valueAt + 8);
        location.overflow = true;
      } else {
        damage_.add(damaged(main_.name() + "#" + std::to_string(number) +
                            ": the value is of an unknown kind"));
        continue;
      }
      records_.push_back(location);
    }
    return {};
  }

  Result<void, rpm::Error> readOverflow(const Location& location, const std::string& where) {
    if (Result<void, rpm::Error> room = overflowPage_.ensure(pageSize_); !room) return room;
    std::uint32_t page = location.page;
    for (std::uint32_t done = 0; done < location.length;) {
      if (page != 0 && page <= lastPage_) {
        if (const PageMarks::Visit visit = marks_.chain(page);
            visit == PageMarks::Visit::kNoMemory) {
          return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, "cannot allocate memory"};
        } else if (visit != PageMarks::Visit::kFirst) {
          return damaged(where + ": overflow pages are read twice (a cycle or a shared chain)");
        }
      }
      if (Result<void, rpm::Error> read = readPage(page, overflowPage_.data()); !read) {
        return rpm::Error{read.error().kind, read.error().systemError,
                          where + ": overflow: " + read.error().text};
      }
      const std::uint8_t* bytes = overflowPage_.data();
      const std::uint32_t piece = u16(bytes + 22);
      if (bytes[25] != kOverflowPage || piece == 0 || piece > pageSize_ - kPageHeaderSize ||
          piece > location.length - done) {
        return damaged(where + ": overflow page " + std::to_string(page) + " is not valid");
      }
      std::memcpy(value_.data() + done, bytes + kPageHeaderSize, piece);
      done += piece;
      page = u32(bytes + 16);
    }
    return {};
  }

  Storage main_;
  bool bigEndian_ = false;
  std::uint32_t pageSize_ = 0;
  std::uint32_t lastPage_ = 0;
  std::uint32_t maxBucket_ = 0;
  std::uint32_t spares_[32] = {};
  Buffer page_;
  Buffer overflowPage_;
  Buffer value_;
  std::vector<Location> records_;
  std::size_t nextRecord_ = 0;
  DamageList damage_;
  PageMarks marks_;
};

}  // namespace

SourceResult openBerkeleyDb(Storage main) {
  return startSource<BerkeleyDbSource>(std::move(main));
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
