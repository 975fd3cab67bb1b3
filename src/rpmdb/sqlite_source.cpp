// rpm's sqlite database, read from sqlite's documented file format: the database header, the
// table b-trees of sqlite_schema and of Packages, overflow pages, the record format, and the
// WAL, whose committed frames replace the main file's pages.
//
// Bounds: the database has no more pages than its file and its WAL hold, whatever the WAL's
// commit frame claims. Each page of a tree is walked once (PageMarks): a child page walked
// before (a cycle, or a page shared between parents) or a tree deeper than kMaxDepth is a
// failure of its parent. A page's first failure is an error record, and the others of the
// same page are counted and come as one when the walk leaves it, so that a page of thousands
// of damaged children gives two records, not thousands. Each record's overflow chain is
// bounded on its own (PageMarks): a cycle in it is the damage of that record alone, which
// gets an error record with its own number. The WAL is read once, front to back, and stops
// at its first frame that is not valid.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "rpmdb/page_marks.h"
#include "rpmdb/record_source.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

namespace {

constexpr std::uint8_t kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                     'o', 'r', 'm', 'a', 't', ' ', '3', 0};
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
constexpr std::size_t kMaxDepth = 40;
constexpr std::uint8_t kInteriorTable = 0x05;
constexpr std::uint8_t kLeafTable = 0x0d;

// sqlite's checksum of the WAL: pairs of 32-bit words in the byte order the magic names.
void walChecksum(bool bigEndian, const std::uint8_t* bytes, std::size_t size, std::uint32_t& s0,
                 std::uint32_t& s1) {
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const std::uint32_t x0 = bigEndian ? be32(bytes + at) : le32(bytes + at);
    const std::uint32_t x1 = bigEndian ? be32(bytes + at + 4) : le32(bytes + at + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

// A varint of 1 to 9 bytes at bytes[at], below end; false when it runs past end.
bool readVarint(const std::uint8_t* bytes, std::size_t& at, std::size_t end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end) return false;
    const std::uint8_t byte = bytes[at++];
    if (i == 8) {
      value = value << 8 | byte;
      return true;
    }
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// The bytes of a value of this serial type; false for the reserved types 10 and 11.
bool serialSize(std::uint64_t type, std::uint64_t& size) {
  static constexpr std::uint8_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (type < 10) {
    size = kSizes[type];
    return true;
  }
  if (type < 12) return false;
  size = (type - 12) / 2;
  return true;
}

// One value of a record: where it lies in the payload and its serial type.
struct Column {
  std::uint64_t type = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The columns of a record payload, at most `wanted` of them.
bool readColumns(const std::uint8_t* payload, std::size_t size, std::vector<Column>& columns,
                 std::size_t wanted) {
  columns.clear();
  std::size_t at = 0;
  std::uint64_t headerSize;
  if (!readVarint(payload, at, size, headerSize) || headerSize > size || headerSize < at) {
    return false;
  }
  std::uint64_t valueAt = headerSize;
  while (at < headerSize && columns.size() < wanted) {
    Column column;
    std::uint64_t valueSize;
    if (!readVarint(payload, at, static_cast<std::size_t>(headerSize), column.type) ||
        !serialSize(column.type, valueSize) || valueSize > size - valueAt) {
      return false;
    }
    column.offset = static_cast<std::size_t>(valueAt);
    column.size = static_cast<std::size_t>(valueSize);
    valueAt += valueSize;
    columns.push_back(column);
  }
  return true;
}

std::int64_t integerColumn(const std::uint8_t* payload, const Column& column) {
  if (column.type == 8) return 0;
  if (column.type == 9) return 1;
  std::int64_t value = (payload[column.offset] & 0x80) ? -1 : 0;
  for (std::size_t i = 0; i < column.size; ++i) value = value << 8 | payload[column.offset + i];
  return value;
}

class SqliteSource;

// An in-order walk over the leaf cells of one table b-tree, yielding each cell's rowid and
// payload, or the failure of a page (then the walk goes on with the next sibling).
class TreeWalk {
 public:
  struct Cell {
    std::int64_t rowid = 0;
    std::size_t payloadSize = 0;
    // Why the payload of the cell, whose rowid is known, could not be read.
    std::optional<rpm::Error> failure;
  };

  TreeWalk(SqliteSource& source, std::uint32_t root) : source_(source) { pending_ = root; }

  // The next cell, its payload in payload(); nullopt at the end.
  std::optional<Result<Cell, rpm::Error>> next();
  const std::uint8_t* payload() const { return payload_.data(); }

  // A failure that loses part of the page the walk is in (a child, a cell): the page's first
  // is given back to be reported; the others are counted, and reported as one when the walk
  // leaves the page.
  std::optional<rpm::Error> pageDamage(rpm::Error error);

 private:
  struct Level {
    Buffer page;
    std::uint32_t number = 0;
    std::size_t headerAt = 0;
    std::size_t cells = 0;
    std::size_t nextCell = 0;
    std::size_t failures = 0;
    bool leaf = false;
  };

  Result<void, rpm::Error> descend(std::uint32_t page);
  Result<Cell, rpm::Error> leafCell(Level& level, std::size_t i);
  // The payload of size bytes after the local ones, from the overflow chain that starts at
  // page first, into `into`.
  Result<void, rpm::Error> readOverflow(std::uint8_t* into, std::size_t size, std::size_t local,
                                        std::uint32_t first, const std::string& where);
  Result<std::size_t, rpm::Error> cellOffset(const Level& level, std::size_t i) const;
  // An interior level's next child: its page number waits in pending_; a damaged pointer is
  // the page's damage.
  std::optional<rpm::Error> nextChild(Level& level);
  // Leaves the innermost level; a page with more than one failure ends with a line that
  // counts the others.
  std::optional<rpm::Error> leave(const Level& level);

  SqliteSource& source_;
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::uint32_t pending_ = 0;
  Buffer payload_;
};

class SqliteSource final : public RecordSource {
 public:
  SqliteSource(Storage main, Storage wal) : main_(std::move(main)), wal_(std::move(wal)) {}

  Result<void, Failure> start() {
    std::uint8_t header[kHeaderSize] = {};
    const bool mainHasHeader = main_.size() >= kHeaderSize;
    if (mainHasHeader) {
      if (Result<void, rpm::Error> read = main_.read(0, header, kHeaderSize); !read) {
        return Failure{read.error().text};
      }
      if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return fail("not an sqlite database");
      const std::uint32_t size = be16(header + 16);
      pageSize_ = size == 1 ? 65536 : size;
      if (pageSize_ < 512 || (pageSize_ & (pageSize_ - 1)) != 0) {
        return fail("page size " + std::to_string(size) + " is not valid");
      }
      pageCount_ = main_.size() / pageSize_;
      if (be32(header + 24) == be32(header + 92) && be32(header + 28) != 0) {
        pageCount_ = std::min<std::uint64_t>(pageCount_, be32(header + 28));
      }
    }
    if (Result<void, Failure> wal = readWal(mainHasHeader); !wal) return wal;
    if (pageSize_ == 0) return fail("not an sqlite database");
    if (Result<void, Failure> first = checkFirstPage(); !first) return first;
    // Marks for the pages of the main file, then for the WAL's frames of pages past it.
    mainPages_ = std::min<std::uint64_t>(pageCount_, main_.size() / pageSize_);
    if (Result<void, rpm::Error> marks = marks_.reset(mainPages_ + walFrameCount_); !marks) {
      return Failure{marks.error().text};
    }
    return findPackagesTable();
  }

  std::optional<Record> next() override {
    if (!walk_) return std::nullopt;
    for (;;) {
      std::optional<Result<TreeWalk::Cell, rpm::Error>> cell = walk_->next();
      if (!cell) return std::nullopt;
      if (!*cell) return failedRecord(0, std::move(*cell).error());
      TreeWalk::Cell found = std::move(**cell);
      if (found.rowid < 1 || found.rowid > 0xffffffff || found.rowid <= lastRowid_) {
        const std::string number = std::to_string(found.rowid);
        rpm::Error error =
            found.failure
                ? std::move(*found.failure)
                : damaged(main_.name() + ": record number " + number +
                          (found.rowid <= lastRowid_ && found.rowid >= 1 ? " is out of order"
                                                                         : " is out of range"));
        if (std::optional<rpm::Error> reported = walk_->pageDamage(std::move(error))) {
          return failedRecord(0, std::move(*reported));
        }
        continue;
      }
      lastRowid_ = found.rowid;
      const auto number = static_cast<std::uint32_t>(found.rowid);
      if (found.failure) return failedRecord(number, std::move(*found.failure));
      if (!readColumns(walk_->payload(), found.payloadSize, columns_, 2) || columns_.size() < 2 ||
          columns_[1].type < 12 || columns_[1].type % 2 != 0) {
        return failedRecord(number, damaged(main_.name() + "#" + std::to_string(number) +
                                            ": the record holds no header blob"));
      }
      return headerRecord(number, {walk_->payload() + columns_[1].offset, columns_[1].size},
                          main_.name());
    }
  }

  std::uint32_t usable() const { return usable_; }
  std::uint32_t pageSize() const { return pageSize_; }
  const std::string& name() const { return main_.name(); }

  // Reads page number `page` into out (pageSize bytes), from the WAL when a committed frame
  // holds it.
  Result<void, rpm::Error> readPage(std::uint32_t page, std::uint8_t* out) {
    return readPagePart(page, 0, out, pageSize_);
  }

  // The same for `size` bytes from `offset` in the page, so that an overflow page's data goes
  // straight into the record's buffer.
  Result<void, rpm::Error> readPagePart(std::uint32_t page, std::size_t offset, std::uint8_t* out,
                                        std::size_t size) {
    if (Result<void, rpm::Error> in = inDatabase(page); !in) return in;
    if (auto frame = walFrames_.find(page); frame != walFrames_.end()) {
      return wal_.read(frame->second + offset, out, size);
    }
    return main_.read(std::uint64_t{page - 1} * pageSize_ + offset, out, size);
  }

  // A tree's walk enters page: a failure when it is not in the database or was walked before.
  Result<void, rpm::Error> enterTreePage(std::uint32_t page) {
    if (Result<void, rpm::Error> in = inDatabase(page); !in) return in;
    const std::uint64_t mark = markOf(page);
    return mark == kNoMark ? Result<void, rpm::Error>() : visited(page, marks_.walk(mark));
  }

  // A record's overflow chain goes on to page: a failure when it is not in the database, the
  // chain came to it before, or other chains read it already and their budget is spent.
  Result<void, rpm::Error> enterChainPage(std::uint32_t page) {
    if (Result<void, rpm::Error> in = inDatabase(page); !in) return in;
    const std::uint64_t mark = markOf(page);
    return mark == kNoMark ? Result<void, rpm::Error>() : visited(page, marks_.chain(mark));
  }
  void endChain() { marks_.endChain(); }

 private:
  Failure fail(const std::string& reason) const { return Failure{main_.name() + ": " + reason}; }

  static constexpr std::uint64_t kNoMark = UINT64_MAX;

  Result<void, rpm::Error> inDatabase(std::uint32_t page) const {
    if (page == 0 || page > pageCount_) {
      return damaged(main_.name() + ": page " + std::to_string(page) + " is not in the database");
    }
    return {};
  }

  // The index of the page's mark: a page of the main file by its number, a page past it by
  // its frame in the WAL; kNoMark for a page that is in neither, whose read fails.
  std::uint64_t markOf(std::uint32_t page) const {
    if (page <= mainPages_) return page - 1;
    if (auto frame = walFrames_.find(page); frame != walFrames_.end()) {
      return mainPages_ + (frame->second - kWalHeaderSize - kFrameHeaderSize) /
                              (kFrameHeaderSize + std::uint64_t{pageSize_});
    }
    return kNoMark;
  }

  Result<void, rpm::Error> visited(std::uint32_t page, PageMarks::Visit visit) const {
    switch (visit) {
      case PageMarks::Visit::kFirst:
        return {};
      case PageMarks::Visit::kNoMemory:
        return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, "cannot allocate memory"};
      case PageMarks::Visit::kAgain:
      case PageMarks::Visit::kSpent:
        break;
    }
    return damaged(main_.name() + ": page " + std::to_string(page) +
                   " is read twice (a cycle or a shared page)");
  }

  // The WAL's committed frames, as sqlite's recovery finds them: a valid header, then frames
  // whose salts match it and whose running checksum holds, up to the last commit frame.
  Result<void, Failure> readWal(bool mainHasHeader) {
    if (wal_.size() < kWalHeaderSize) return {};
    std::uint8_t header[kWalHeaderSize];
    if (Result<void, rpm::Error> read = wal_.read(0, header, sizeof header); !read) {
      return Failure{read.error().text};
    }
    const std::uint32_t magic = be32(header);
    if ((magic & 0xfffffffe) != 0x377f0682 || be32(header + 4) != 3007000) return {};
    const bool bigEndian = (magic & 1) != 0;
    const std::uint32_t walPageSize = be32(header + 8);
    if (walPageSize < 512 || walPageSize > 65536 || (walPageSize & (walPageSize - 1)) != 0) {
      return {};
    }
    if (mainHasHeader && walPageSize != pageSize_) return {};
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    walChecksum(bigEndian, header, 24, s0, s1);
    if (s0 != be32(header + 24) || s1 != be32(header + 28)) return {};
    Result<std::uint64_t, Failure> committedPages =
        readFrames(header, bigEndian, walPageSize, s0, s1);
    if (!committedPages) return std::move(committedPages).error();
    if (*committedPages == 0) return {};
    pageSize_ = walPageSize;
    // The commit frame's size, but no more pages than the file and the WAL hold.
    pageCount_ = std::min(*committedPages,
                          std::max<std::uint64_t>(main_.size() / pageSize_, walHighestPage_));
    return {};
  }

  // The frames after the WAL's header, while their salts match it and the running checksum
  // (s0, s1, from the header's) holds: the pages of each committed transaction go into
  // walFrames_. The database's size in pages after the last commit, 0 without one.
  Result<std::uint64_t, Failure> readFrames(const std::uint8_t* header, bool bigEndian,
                                            std::uint32_t walPageSize, std::uint32_t s0,
                                            std::uint32_t s1) {
    Buffer frame;
    if (Result<void, rpm::Error> room = frame.ensure(kFrameHeaderSize + walPageSize); !room) {
      return Failure{room.error().text};
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pending;
    std::uint64_t committedPages = 0;
    const std::uint64_t frameSize = kFrameHeaderSize + walPageSize;
    try {
      for (std::uint64_t at = kWalHeaderSize; wal_.size() - at >= frameSize; at += frameSize) {
        if (Result<void, rpm::Error> read = wal_.read(at, frame.data(), frameSize); !read) {
          return Failure{read.error().text};
        }
        const std::uint8_t* f = frame.data();
        if (std::memcmp(f + 8, header + 16, 8) != 0) break;
        walChecksum(bigEndian, f, 8, s0, s1);
        walChecksum(bigEndian, f + kFrameHeaderSize, walPageSize, s0, s1);
        if (s0 != be32(f + 16) || s1 != be32(f + 20) || be32(f) == 0) break;
        pending.emplace_back(be32(f), at + kFrameHeaderSize);
        if (const std::uint32_t commitSize = be32(f + 4); commitSize != 0) {
          for (const auto& [number, offset] : pending) {
            walFrames_[number] = offset;
            walHighestPage_ = std::max(walHighestPage_, number);
          }
          pending.clear();
          committedPages = commitSize;
          walFrameCount_ = (at - kWalHeaderSize) / frameSize + 1;
        }
      }
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate memory for the WAL's index");
    }
    return committedPages;
  }

  // Page 1 as the database has it now (perhaps from the WAL): its header, for the usable size
  // and the text encoding.
  Result<void, Failure> checkFirstPage() {
    Buffer first;
    if (Result<void, rpm::Error> room = first.ensure(pageSize_); !room) {
      return Failure{room.error().text};
    }
    if (Result<void, rpm::Error> read = readPage(1, first.data()); !read) {
      return Failure{read.error().text};
    }
    const std::uint8_t* header = first.data();
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return fail("not an sqlite database");
    const std::uint32_t reserved = header[20];
    if (pageSize_ - reserved < 480) return fail("the reserved space leaves too little of a page");
    usable_ = pageSize_ - reserved;
    if (const std::uint32_t encoding = be32(header + 56); encoding > 1) {
      return fail("text encoding " + std::to_string(encoding) + " is not UTF-8");
    }
    return {};
  }

  // The root page of the table Packages, from sqlite_schema.
  Result<void, Failure> findPackagesTable() {
    TreeWalk schema(*this, 1);
    std::vector<Column> columns;
    while (auto cell = schema.next()) {
      if (!*cell) return Failure{cell->error().text};
      if ((*cell)->failure) return Failure{(*cell)->failure->text};
      const std::uint8_t* payload = schema.payload();
      if (!readColumns(payload, (*cell)->payloadSize, columns, 4) || columns.size() < 4) continue;
      auto text = [&](const Column& column) {
        return column.type >= 13 && column.type % 2 == 1
                   ? std::string_view(reinterpret_cast<const char*>(payload + column.offset),
                                      column.size)
                   : std::string_view();
      };
      if (text(columns[0]) != "table" || text(columns[1]) != "Packages") continue;
      if (columns[3].type < 1 || columns[3].type > 6) break;
      const std::int64_t root = integerColumn(payload, columns[3]);
      if (root < 1 || root > 0xffffffff) break;
      walk_.emplace(*this, static_cast<std::uint32_t>(root));
      return {};
    }
    return fail("no table Packages");
  }

  Storage main_;
  Storage wal_;
  std::uint32_t pageSize_ = 0;
  std::uint32_t usable_ = 0;
  std::uint64_t pageCount_ = 0;
  // The pages of the main file that the database has; marks_ has one byte for each and one
  // for each frame of the WAL up to its last commit.
  std::uint64_t mainPages_ = 0;
  PageMarks marks_;
  std::unordered_map<std::uint32_t, std::uint64_t> walFrames_;
  std::uint32_t walHighestPage_ = 0;
  std::uint64_t walFrameCount_ = 0;
  std::optional<TreeWalk> walk_;
  std::vector<Column> columns_;
  std::int64_t lastRowid_ = 0;
};

std::optional<rpm::Error> TreeWalk::pageDamage(rpm::Error error) {
  if (depth_ == 0 || levels_[depth_ - 1].failures++ == 0) return error;
  return std::nullopt;
}

std::optional<Result<TreeWalk::Cell, rpm::Error>> TreeWalk::next() {
  for (;;) {
    std::optional<rpm::Error> failure;
    if (pending_ != 0) {
      const std::uint32_t page = std::exchange(pending_, 0);
      if (Result<void, rpm::Error> entered = descend(page); !entered) {
        failure = pageDamage(std::move(entered).error());
      }
      if (failure) return Result<Cell, rpm::Error>(std::move(*failure));
      continue;
    }
    if (depth_ == 0) return std::nullopt;
    Level& level = levels_[depth_ - 1];
    const std::uint8_t* page = level.page.data();
    if (level.nextCell < level.cells && level.leaf) {
      Result<Cell, rpm::Error> cell = leafCell(level, level.nextCell++);
      if (cell) return cell;
      failure = pageDamage(std::move(cell).error());
    } else if (level.nextCell < level.cells) {
      failure = nextChild(level);
    } else if (!level.leaf && level.nextCell == level.cells) {
      ++level.nextCell;
      pending_ = be32(page + level.headerAt + 8);
    } else {
      failure = leave(level);
    }
    if (failure) return Result<Cell, rpm::Error>(std::move(*failure));
  }
}

std::optional<rpm::Error> TreeWalk::nextChild(Level& level) {
  Result<std::size_t, rpm::Error> offset = cellOffset(level, level.nextCell++);
  if (!offset) return pageDamage(std::move(offset).error());
  if (*offset + 4 > source_.usable()) {
    return pageDamage(damaged(source_.name() + ": a cell runs past its page"));
  }
  pending_ = be32(level.page.data() + *offset);
  return std::nullopt;
}

std::optional<rpm::Error> TreeWalk::leave(const Level& level) {
  --depth_;
  if (level.failures <= 1) return std::nullopt;
  return damaged(source_.name() + ": page " + std::to_string(level.number) + ": " +
                 std::to_string(level.failures - 1) + " more damaged items");
}

Result<void, rpm::Error> TreeWalk::descend(std::uint32_t page) {
  if (depth_ >= kMaxDepth) {
    return damaged(source_.name() + ": the tree is deeper than " + std::to_string(kMaxDepth));
  }
  if (levels_.size() <= depth_) {
    try {
      levels_.emplace_back();
    } catch (const std::bad_alloc&) {
      return rpm::Error{rpm::ErrorKind::kOutOfMemory, ENOMEM, "cannot allocate memory"};
    }
  }
  Level& level = levels_[depth_];
  if (Result<void, rpm::Error> room = level.page.ensure(source_.pageSize()); !room) return room;
  if (Result<void, rpm::Error> entered = source_.enterTreePage(page); !entered) return entered;
  if (Result<void, rpm::Error> read = source_.readPage(page, level.page.data()); !read) {
    return read;
  }
  const std::uint8_t* bytes = level.page.data();
  level.headerAt = page == 1 ? kHeaderSize : 0;
  const std::uint8_t type = bytes[level.headerAt];
  if (type != kLeafTable && type != kInteriorTable) {
    return damaged(source_.name() + ": page " + std::to_string(page) +
                   " is not a page of a table's tree");
  }
  level.number = page;
  level.failures = 0;
  level.leaf = type == kLeafTable;
  level.cells = be16(bytes + level.headerAt + 3);
  level.nextCell = 0;
  const std::size_t pointersEnd = level.headerAt + (level.leaf ? 8 : 12) + 2 * level.cells;
  if (pointersEnd > source_.usable()) {
    return damaged(source_.name() + ": page " + std::to_string(page) + " claims " +
                   std::to_string(level.cells) + " cells");
  }
  ++depth_;
  return {};
}

Result<std::size_t, rpm::Error> TreeWalk::cellOffset(const Level& level, std::size_t i) const {
  const std::size_t offset =
      be16(level.page.data() + level.headerAt + (level.leaf ? 8 : 12) + 2 * i);
  if (offset >= source_.usable()) {
    return damaged(source_.name() + ": a cell lies past its page");
  }
  return offset;
}

Result<TreeWalk::Cell, rpm::Error> TreeWalk::leafCell(Level& level, std::size_t i) {
  Result<std::size_t, rpm::Error> offset = cellOffset(level, i);
  if (!offset) return std::move(offset).error();
  const std::uint8_t* page = level.page.data();
  const std::size_t usable = source_.usable();
  std::size_t at = *offset;
  std::uint64_t payloadSize;
  std::uint64_t rowid;
  if (!readVarint(page, at, usable, payloadSize) || !readVarint(page, at, usable, rowid)) {
    return damaged(source_.name() + ": a cell runs past its page");
  }
  Cell cell{static_cast<std::int64_t>(rowid), 0, std::nullopt};
  const std::string where = source_.name() + "#" + std::to_string(cell.rowid);
  if (payloadSize > kMaxBlobBytes + 64) {
    cell.failure = rpm::Error{rpm::ErrorKind::kLimitExceeded, 0,
                              where + ": the record's " + std::to_string(payloadSize) +
                                  " bytes are more than a header can have"};
    return cell;
  }
  cell.payloadSize = static_cast<std::size_t>(payloadSize);
  // The bytes kept on the page, by sqlite's rule for table leaves.
  const std::size_t maxLocal = usable - 35;
  const std::size_t minLocal = (usable - 12) * 32 / 255 - 23;
  std::size_t local = cell.payloadSize;
  if (cell.payloadSize > maxLocal) {
    local = minLocal + (cell.payloadSize - minLocal) % (usable - 4);
    if (local > maxLocal) local = minLocal;
  }
  if (local > usable - at || (local < cell.payloadSize && usable - at - local < 4)) {
    cell.failure = damaged(where + ": the record runs past its page");
    return cell;
  }
  if (Result<void, rpm::Error> room = payload_.ensure(cell.payloadSize + 1); !room) {
    cell.failure = std::move(room).error();
    return cell;
  }
  std::memcpy(payload_.data(), page + at, local);
  if (local == cell.payloadSize) return cell;
  Result<void, rpm::Error> read =
      readOverflow(payload_.data(), cell.payloadSize, local, be32(page + at + local), where);
  source_.endChain();
  if (!read) cell.failure = std::move(read).error();
  return cell;
}

Result<void, rpm::Error> TreeWalk::readOverflow(std::uint8_t* into, std::size_t size,
                                                std::size_t local, std::uint32_t first,
                                                const std::string& where) {
  const std::size_t usable = source_.usable();
  std::uint32_t next = first;
  for (std::size_t done = local; done < size;) {
    // Each overflow page: the next page's number, then its share of the payload, read after
    // what is there already (the number is read over the byte before, and put back).
    const std::size_t piece = std::min(size - done, usable - 4);
    std::uint8_t* at = into + done - 4;
    std::uint8_t kept[4];
    std::memcpy(kept, at, 4);
    Result<void, rpm::Error> read = source_.enterChainPage(next);
    if (read) read = source_.readPagePart(next, 0, at, piece + 4);
    if (!read) {
      return rpm::Error{read.error().kind, read.error().systemError,
                        where + ": overflow: " + read.error().text};
    }
    next = be32(at);
    std::memcpy(at, kept, 4);
    done += piece;
  }
  return {};
}

}  // namespace

SourceResult openSqlite(Storage main, Storage wal) {
  return startSource<SqliteSource>(std::move(main), std::move(wal));
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
