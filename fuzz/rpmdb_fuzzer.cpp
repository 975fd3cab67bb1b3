// The database library over any bytes: a sqlite, Berkeley DB hash or ndb file, and for sqlite
// a WAL beside it.
//
// Input: byte 0 says whether a WAL follows (bit 0); with one, bytes 1-4 (little-endian) are
// the main file's length, capped at what is left, and the rest after it is the WAL. Without,
// bytes 1 on are the main file.
//
// Properties: opening either fails with a text or lists records; the walk ends (libFuzzer's
// time limit catches a hang) after no more records than the input has bytes; the numbers
// other than 0 rise strictly; every Package that opened yields its metadata; every
// failure has a text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpmdb.h"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  std::span<const std::uint8_t> main = input;
  std::span<const std::uint8_t> wal;
  if ((data[0] & 1) != 0) {
    if (input.size() < 4) return 0;
    std::size_t length = std::size_t{input[0]} | std::size_t{input[1]} << 8 |
                         std::size_t{input[2]} << 16 | std::size_t{input[3]} << 24;
    input = input.subspan(4);
    if (length > input.size()) length = input.size();
    main = input.first(length);
    wal = input.subspan(length);
  }
  auto database = pkgpeek::rpmdb::Database::fromBytes(main, wal, "fuzz");
  if (!database) {
    require(!database.error().text.empty());
    return 0;
  }
  std::size_t records = 0;
  std::uint32_t last = 0;
  while (auto record = database->next()) {
    ++records;
    require(records <= size);
    if (record->number != 0) {
      require(record->number > last);
      last = record->number;
    }
    if (record->package) {
      const pkgpeek::rpm::Metadata metadata = pkgpeek::rpm::readMetadata(*record->package);
      (void)metadata;
    } else {
      require(!record->package.error().text.empty());
    }
  }
  return 0;
}
