/*
 * Lays out the whole database image in one growing byte vector. The slot pages are sized and
 * zeroed first, then each record's blob is appended and its slot, whose place is already fixed, is
 * filled in. The next free record number goes into the header last, once all the numbers have been
 * seen.
 */
#include "kit/ndb_writer.h"

#include <algorithm>

namespace testkit {

namespace {

// Overwrites in place and never grows the vector, so the four bytes must already exist.
void putLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The first letter lands in the lowest byte, so putLe32 writes the letters in reading order.
std::uint32_t magic(const char (&text)[5]) {
  return static_cast<std::uint32_t>(text[0]) | static_cast<std::uint32_t>(text[1]) << 8 |
         static_cast<std::uint32_t>(text[2]) << 16 | static_cast<std::uint32_t>(text[3]) << 24;
}

std::uint32_t adler32(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t a = 1, b = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Reducing at every step keeps both sums below 65521, so each fits its 16-bit half of the
    // result.
    a = (a + bytes[i]) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace

std::vector<std::uint8_t> ndbImage(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& records) {
  const std::size_t slotsPerPage = 4096 / 16;
  // The header takes the room of two slots, hence the + 2 before rounding up: 254 records fill one
  // page exactly, 255 need two.
  const std::size_t slotPages = (records.size() + 2 + slotsPerPage - 1) / slotsPerPage;
  std::vector<std::uint8_t> out(slotPages * 4096, 0);
  putLe32(out, 0, magic("RpmP"));
  putLe32(out, 4, 0);
  putLe32(out, 8, 1);
  putLe32(out, 12, static_cast<std::uint32_t>(slotPages));
  std::uint32_t nextNumber = 1;
  for (std::size_t slot = 2; slot < slotPages * slotsPerPage; ++slot) {
    putLe32(out, slot * 16, magic("Slot"));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [number, blob] = records[i];
    nextNumber = std::max(nextNumber, number + 1);
    // Blocks are counted from the start of the file. The division is exact because pages and blobs
    // both end on 16-byte boundaries.
    const std::size_t block = out.size() / 16;
    // Head, blob and tail rounded up to whole blocks: a 5-byte blob needs 16 + 5 + 12 = 33 bytes,
    // so 3 blocks. Its tail then starts at byte 36, after 15 bytes of padding.
    const std::size_t blocks = (16 + blob.size() + 12 + 15) / 16;
    const std::size_t start = out.size();
    out.resize(start + blocks * 16, 0);
    putLe32(out, start, magic("BlbS"));
    putLe32(out, start + 4, number);
    putLe32(out, start + 8, 0);
    putLe32(out, start + 12, static_cast<std::uint32_t>(blob.size()));
    std::copy(blob.begin(), blob.end(), out.begin() + static_cast<std::ptrdiff_t>(start + 16));
    const std::size_t tail = start + blocks * 16 - 12;
    // The checksum covers head, blob and padding, so it must come after they are in place.
    putLe32(out, tail, adler32(out.data() + start, tail - start));
    putLe32(out, tail + 4, static_cast<std::uint32_t>(blob.size()));
    putLe32(out, tail + 8, magic("BlbE"));
    const std::size_t slotAt = (2 + i) * 16;
    putLe32(out, slotAt + 4, number);
    putLe32(out, slotAt + 8, static_cast<std::uint32_t>(block));
    putLe32(out, slotAt + 12, static_cast<std::uint32_t>(blocks));
  }
  putLe32(out, 16, nextNumber);
  return out;
}

}  // namespace testkit
