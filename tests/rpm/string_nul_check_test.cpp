// The check that string entries find their NUL bytes in the store: scanned block by block for
// ordinary entries, answered by counting tables once overlapping entries have scanned too much.
// Every outcome is compared with a plain count of the NULs at or after the entry's offset.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit/rpm_image_builder.h"
#include "pkgpeek/rpm/package.h"

namespace {

using pkgpeek::rpm::Tag;
using testkit::Bytes;
using testkit::PackageBuilder;

std::string outcomeOf(const PackageBuilder& package) {
  auto result = testkit::readImage(package.build());
  return result ? std::string("opened") : result.error().text;
}

// More entries scanning a whole store of up to 260 bytes than the scan budget can pay for.
constexpr std::uint32_t kBudgetSpenders = 600;

std::uint32_t nulsFrom(const Bytes& store, std::size_t offset) {
  std::uint32_t nuls = 0;
  for (std::size_t i = offset; i < store.size(); ++i) nuls += store[i] == 0;
  return nuls;
}

// A store of `length` bytes with a NUL at every position p where (p * 7 + seed) % 11 == 0,
// and always one as its last byte unless lastIsNul is false.
Bytes patternedStore(std::size_t length, std::size_t seed, bool lastIsNul) {
  Bytes store(length, 'x');
  for (std::size_t p = 0; p < length; ++p) {
    if ((p * 7 + seed) % 11 == 0) store[p] = 0;
  }
  if (length > 0) store[length - 1] = lastIsNul ? 0 : 'z';
  return store;
}

TEST(StringNulCheck, AgreesWithACountAcrossBlockBoundaries) {
  // Store lengths and offsets on both sides of 64-byte blocks, counts at and one past the NULs
  // there are.
  for (const std::size_t length : {1, 2, 63, 64, 65, 127, 128, 129, 191, 200, 257}) {
    for (const bool lastIsNul : {true, false}) {
      const Bytes store = patternedStore(length, length % 5, lastIsNul);
      for (std::size_t offset = 0; offset < length; offset += offset < 3 ? 1 : 29) {
        const std::uint32_t there = nulsFrom(store, offset);
        for (const std::uint32_t count : {there, there + 1}) {
          SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset) +
                       ", count " + std::to_string(count) + ", last NUL " +
                       std::to_string(lastIsNul));
          PackageBuilder package;
          package.header().appendStore(store);
          package.header().addRecord(Tag::kName, 8, static_cast<std::uint32_t>(offset), count);
          std::string expected = "opened";
          if (offset + count > length) {
            expected = "[]string value for index 1 is out of range (v3.0)";
          } else if (count > there) {
            expected = "string value for index 1 is out of range (v3.0)";
          }
          EXPECT_EQ(outcomeOf(package), expected);
        }
      }
    }
  }
}

TEST(StringNulCheck, EachStringTypeIsChecked) {
  for (const std::uint32_t type : {6u, 8u, 9u}) {
    SCOPED_TRACE("data type " + std::to_string(type));
    PackageBuilder package;
    package.header().appendStore(std::string(100, 'a') + std::string(1, '\0') + "bc");
    package.header().addRecord(Tag::kName, type, 0, 1).addRecord(Tag::kVersion, type, 101, 1);
    EXPECT_EQ(outcomeOf(package), "string value for index 2 is out of range (v3.0)");
  }
}

// `entries` string arrays over one store of 4096 bytes holding 512 NULs, each at offset 0 and
// claiming all 512 strings: each scan reads the whole store, so the scans run out after a few
// dozen entries and the counting tables take over.
PackageBuilder overlappingArrays(std::uint32_t entries) {
  Bytes store(4096, 'a');
  for (std::size_t p = 7; p < store.size(); p += 8) store[p] = 0;
  PackageBuilder package;
  package.header().appendStore(store);
  for (std::uint32_t i = 0; i < entries; ++i)
    package.header().addRecord(static_cast<Tag>(1000 + i), 8, 0, 512);
  return package;
}

TEST(StringNulCheck, OverlappingEntriesOpenPastTheScanBudget) {
  EXPECT_EQ(outcomeOf(overlappingArrays(200)), "opened");
}

TEST(StringNulCheck, FaultyEntryIsFoundBeforeAndAfterTheScanBudgetRunsOut) {
  // Positions 1 to 200: early ones are answered by scans, later ones by the tables.
  for (const std::uint32_t position : {1u, 2u, 16u, 17u, 18u, 19u, 40u, 200u}) {
    SCOPED_TRACE("faulty entry " + std::to_string(position));
    PackageBuilder package = overlappingArrays(200);
    package.header().record(position - 1).count = 513;
    EXPECT_EQ(outcomeOf(package),
              "string value for index " + std::to_string(position) + " is out of range (v3.0)");
    // The same entry asking for one string fewer than there are from a later offset.
    package.header().record(position - 1).count = 511;
    package.header().record(position - 1).offset = 8;
    EXPECT_EQ(outcomeOf(package), "opened");
    package.header().record(position - 1).count = 512;
    EXPECT_EQ(outcomeOf(package),
              "string value for index " + std::to_string(position) + " is out of range (v3.0)");
  }
}

// Entries at offset 0 of `store`, each claiming every NUL there is: together they scan far
// more than the budget, so every string entry added after them is answered by the table.
void spendScanBudget(PackageBuilder& package, const Bytes& store) {
  const std::uint32_t all = nulsFrom(store, 0);
  for (std::uint32_t i = 0; i < kBudgetSpenders; ++i) {
    package.header().addRecord(static_cast<Tag>(2000 + i), 8, 0, all);
  }
}

TEST(StringNulCheck, TableAgreesWithACountAtEveryOffset) {
  // Lengths with and without a partial last block; every offset, in whole and partial blocks,
  // with the exact count there (the bounds of the block table settle some, the bytes of the
  // offset's block the others) and one more.
  for (const std::size_t length : {192, 200, 255}) {
    for (const bool lastIsNul : {true, false}) {
      const Bytes store = patternedStore(length, length % 7, lastIsNul);
      SCOPED_TRACE("length " + std::to_string(length) + ", last NUL " + std::to_string(lastIsNul));
      PackageBuilder exact;
      exact.header().appendStore(store);
      spendScanBudget(exact, store);
      for (std::size_t offset = 0; offset < length; ++offset) {
        exact.header().addRecord(Tag::kName, 8, static_cast<std::uint32_t>(offset),
                                 nulsFrom(store, offset));
      }
      EXPECT_EQ(outcomeOf(exact), "opened");

      const std::string position = std::to_string(kBudgetSpenders + 1);
      for (std::size_t offset = 0; offset < length; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        const std::uint32_t count = nulsFrom(store, offset) + 1;
        PackageBuilder oneMore;
        oneMore.header().appendStore(store);
        spendScanBudget(oneMore, store);
        oneMore.header().addRecord(Tag::kName, 8, static_cast<std::uint32_t>(offset), count);
        EXPECT_EQ(outcomeOf(oneMore), std::string(offset + count > length ? "[]" : "") +
                                          "string value for index " + position +
                                          " is out of range (v3.0)");
      }
    }
  }
}

TEST(StringNulCheck, TableCountsRunsOfNulsExactly) {
  // 250 NUL bytes, then 10 others, as the largest hostile files have it (whole blocks of NULs):
  // entries claim all the strings from their offset, then one more than there are.
  Bytes store(250, 0);
  store.resize(260, 'x');
  for (std::uint32_t offset : {0u, 1u, 31u, 63u, 64u, 65u, 191u, 192u, 200u, 249u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    PackageBuilder package;
    package.header().appendStore(store);
    spendScanBudget(package, store);
    package.header().addRecord(Tag::kName, 8, offset, 250 - offset);
    EXPECT_EQ(outcomeOf(package), "opened");
    package.header().addRecord(Tag::kVersion, 6, offset, 251 - offset);
    EXPECT_EQ(outcomeOf(package), "string value for index " + std::to_string(kBudgetSpenders + 2) +
                                      " is out of range (v3.0)");
  }
}

TEST(StringNulCheck, SignatureAndHeaderEachHaveTheirOwnBudget) {
  // A signature section that spends its whole scan budget, then a header section whose first
  // faulty entry must still be found.
  PackageBuilder package = overlappingArrays(100);
  Bytes store(4096, 'a');
  for (std::size_t p = 7; p < store.size(); p += 8) store[p] = 0;
  package.signature().appendStore(store);
  for (std::uint32_t i = 0; i < 100; ++i)
    package.signature().addRecord(static_cast<Tag>(i), 8, 0, 512);
  EXPECT_EQ(outcomeOf(package), "opened");
  package.header().record(0).count = 513;
  EXPECT_EQ(outcomeOf(package), "string value for index 1 is out of range (v3.0)");
}

}  // namespace
