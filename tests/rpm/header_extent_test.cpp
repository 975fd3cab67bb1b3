// The extent of a package's header: exact on every package of the corpus (its bytes open as the
// whole file does, one byte fewer does not), and told from prefixes that stop at each part.
#include "pkgpeek/rpm/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pkgpeek::rpm::HeaderExtent;
using pkgpeek::rpm::headerExtent;

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The outcome of an open as one text: the failure's, or the sizes of what was read.
std::string outcome(std::span<const std::uint8_t> bytes) {
  auto package = pkgpeek::rpm::openPackage(bytes, "p");
  if (!package) return package.error().text;
  return "ok " + std::to_string(package->signature().storeLength()) + " " +
         std::to_string(package->header().entryCount()) + " " +
         std::to_string(package->header().storeLength());
}

TEST(HeaderExtent, CorpusPackagesOpenFromTheirExtentAlone) {
  std::size_t opened = 0;
  for (const auto& entry : fs::recursive_directory_iterator("tests/data/packages")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".rpm") continue;
    SCOPED_TRACE(entry.path().string());
    const std::vector<std::uint8_t> file = readFile(entry.path());
    const HeaderExtent extent = headerExtent(file);
    if (!extent.known) {
      // Only a file that ends before the part that tells its size.
      EXPECT_GT(extent.bytes, file.size());
      continue;
    }
    const std::span<const std::uint8_t> whole(file);
    const std::string expected = outcome(whole);
    EXPECT_EQ(outcome(whole.first(std::min<std::size_t>(extent.bytes, file.size()))), expected);
    if (expected.starts_with("ok") && extent.bytes <= file.size()) {
      ++opened;
      EXPECT_NE(outcome(whole.first(extent.bytes - 1)), expected);
    }
  }
  EXPECT_GT(opened, 700U);
}

// A lead (magic, then the major version) and header records (magic, index count, store
// length), each as few bytes as show the case.
std::vector<std::uint8_t> lead(std::uint8_t major = 3) {
  std::vector<std::uint8_t> bytes(96, 0);
  bytes[0] = 0xED, bytes[1] = 0xAB, bytes[2] = 0xEE, bytes[3] = 0xDB, bytes[4] = major;
  return bytes;
}

void appendRecord(std::vector<std::uint8_t>& bytes, std::uint32_t count, std::uint32_t store,
                  std::uint8_t magic = 0x8E) {
  const std::uint8_t record[16] = {magic,
                                   0xAD,
                                   0xE8,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(count >> 24),
                                   static_cast<std::uint8_t>(count >> 16),
                                   static_cast<std::uint8_t>(count >> 8),
                                   static_cast<std::uint8_t>(count),
                                   static_cast<std::uint8_t>(store >> 24),
                                   static_cast<std::uint8_t>(store >> 16),
                                   static_cast<std::uint8_t>(store >> 8),
                                   static_cast<std::uint8_t>(store)};
  bytes.insert(bytes.end(), std::begin(record), std::end(record));
}

TEST(HeaderExtent, Prefixes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> prefix;
    std::uint64_t bytes;
    bool known;
  };
  auto withRecord = [](std::vector<std::uint8_t> bytes, std::uint32_t count, std::uint32_t store,
                       std::uint8_t magic = 0x8E) {
    appendRecord(bytes, count, store, magic);
    return bytes;
  };
  // A signature of 2 entries and 5 store bytes ends at 96 + 16 + 32 + 8 = 152.
  const std::vector<std::uint8_t> signature = withRecord(lead(), 2, 5);
  std::vector<std::uint8_t> signatureWhole = signature;
  signatureWhole.resize(152);
  const Case cases[] = {
      {"nothing", {}, 112, false},
      {"part of a lead", std::vector<std::uint8_t>(50, 0xED), 112, false},
      {"a lead that is not one", std::vector<std::uint8_t>(96, 0), 96, true},
      {"a lead of version 5", lead(5), 96, true},
      {"a lead alone", lead(4), 112, false},
      {"a signature record with a wrong magic", withRecord(lead(), 1, 8, 0x8F), 112, true},
      {"a signature store over the limit", withRecord(lead(), 1, 33554433), 112, true},
      {"a store at the limit", withRecord(lead(), 0, 33554432), 112 + 33554432 + 16, false},
      {"a signature index over the limit", withRecord(lead(), 2097153, 8), 112, true},
      {"a signature record, its index and store not yet in", signature, 152 + 16, false},
      {"a whole signature", signatureWhole, 152 + 16, false},
      {"both records: the header's padding counts", withRecord(signatureWhole, 1, 9),
       152 + 16 + 16 + 16, true},
      {"a header record with a wrong magic", withRecord(signatureWhole, 1, 9, 0), 168, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderExtent extent = headerExtent(c.prefix);
    EXPECT_EQ(extent.bytes, c.bytes);
    EXPECT_EQ(extent.known, c.known);
  }
}

}  // namespace
