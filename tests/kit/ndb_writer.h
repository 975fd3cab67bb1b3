// Writes ndb package files (Packages.db) as rpm lays them out, for tests and fuzzers: no tool
// of the distribution writes one. Little-endian throughout: the 32-byte header, slot pages of
// 4096 bytes with 16-byte slots, then each blob in whole 16-byte blocks with its head, zero
// padding and tail (Adler-32, length, magic).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace testkit {

// The records as (record number, header blob), written in the given order after the slots.
std::vector<std::uint8_t> ndbImage(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& records);

}  // namespace testkit
