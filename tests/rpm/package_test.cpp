// What a Package hands out: entries in index order with their typed values.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "kit/rpm_image_builder.h"
#include "pkgpeek/rpm/package.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::HeaderStructure;
using pkgpeek::rpm::IndexEntry;
using pkgpeek::rpm::Package;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;
using testkit::Bytes;
using testkit::PackageBuilder;

// Copies each string out of the entry, because strings() hands out std::string_view and the
// expectations compare whole vectors of std::string.
std::vector<std::string> stringsOf(const IndexEntry& entry) {
  std::vector<std::string> texts;
  for (std::string_view text : entry.strings()) texts.emplace_back(text);
  return texts;
}

// Builds the image and reads it back. The check is EXPECT rather than ASSERT because gtest's fatal
// assertions can't be used in a function that returns a value.
Package open(const PackageBuilder& package) {
  auto result = testkit::readImage(package.build());
  EXPECT_TRUE(result) << result.error().text;
  return std::move(result).value();
}

TEST(Package, IntegersAreSignedBigEndianOfTheirWidthAtAnyOffset) {
  PackageBuilder package;
  auto& header = package.header();
  header.addBytes(Tag{1}, DataType::kChar, Bytes{0x00, 0x80, 0xFF});
  header.addIntegers(Tag{2}, DataType::kInt8, {-128, 127, -1});
  // addRecord takes type, offset and count, and adds an index record with no store bytes of its
  // own. Offset 1 covers 0x80 0xFF, which read big-endian is 0x80FF, and as a signed 16-bit value
  // 0x80FF - 0x10000 = -0x7F01.
  header.addRecord(Tag{3}, 3, 1,
                   1);  // INT16 at an odd offset, over the CHAR entry's last two bytes
  header.addIntegers(Tag{4}, DataType::kInt32, {-2147483648LL, 0x7FFFFFFF});
  header.addIntegers(Tag{5}, DataType::kInt64, {INT64_MIN, 0x0102030405060708LL});
  header.addBytes(Tag{6}, DataType::kBin, Bytes{0xDE, 0xAD});
  const Package view = open(package);
  const auto& h = view.header();
  ASSERT_EQ(h.entryCount(), 6u);

  // CHAR and BIN bytes are expected as unsigned values (0x80 gives 128), while INT8 is signed
  // (-128).
  const struct {
    std::size_t entry;
    DataType type;
    std::vector<std::int64_t> values;
  } cases[] = {
      {0, DataType::kChar, {0, 128, 255}},
      {1, DataType::kInt8, {-128, 127, -1}},
      {2, DataType::kInt16, {-0x7F01}},
      {3, DataType::kInt32, {-2147483648LL, 0x7FFFFFFF}},
      {4, DataType::kInt64, {INT64_MIN, 0x0102030405060708LL}},
      {5, DataType::kBin, {0xDE, 0xAD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const IndexEntry entry = h.entry(c.entry).value();
    // The tags were numbered from 1 in the order they were added, so an entry's tag is its
    // position plus one.
    EXPECT_EQ(entry.tag(), static_cast<Tag>(c.entry + 1));
    EXPECT_EQ(entry.dataType(), c.type);
    // Fatal on a mismatch, since the loop below uses the entry's own count to index c.values.
    ASSERT_EQ(entry.count(), c.values.size());
    for (std::uint32_t i = 0; i < entry.count(); ++i) EXPECT_EQ(entry.integerAt(i), c.values[i]);
    // The position just past the last value gives 0 instead of reading on into the next entry's
    // bytes.
    EXPECT_EQ(entry.integerAt(entry.count()), 0);
    // The span covers exactly the values: two INT64 values make 2 * 8 = 16 bytes.
    EXPECT_EQ(entry.bytes().size(), c.values.size() * pkgpeek::rpm::valueWidth(c.type));
    EXPECT_TRUE(entry.strings().empty());
    EXPECT_EQ(entry.strings().packed(), "");
  }
  EXPECT_EQ(h.entry(5)->bytes()[1], 0xAD);
}

TEST(Package, StringEntriesHoldCountStringsWhateverTheirType) {
  PackageBuilder package;
  auto& header = package.header();
  header.addStrings(Tag{1}, DataType::kString, {"first", "second"});
  // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
  // followed.
  header.addStrings(Tag{2}, DataType::kStringArray, {"", "", "\xFF\x01 raw"});
  header.addStrings(Tag{3}, DataType::kI18nString, {"C", "de"});
  header.addStrings(Tag{4}, DataType::kStringArray, {});
  header.record(3).offset = 0;       // count 0 at an offset inside the store
  header.addString(Tag{5}, "last");  // its NUL is the store's last byte
  const Package view = open(package);
  const auto& h = view.header();

  // The packed texts are given with explicit lengths because a string_view made from a plain
  // literal would stop at its first NUL. "first" and "second" with a NUL each take 5 + 1 + 6 + 1 =
  // 13 bytes.
  const struct {
    std::size_t entry;
    std::vector<std::string> texts;
    std::string_view packed;
  } cases[] = {
      {0, {"first", "second"}, std::string_view("first\0second\0", 13)},
      {1, {"", "", "\xFF\x01 raw"}, std::string_view("\0\0\xFF\x01 raw\0", 9)},
      {2, {"C", "de"}, std::string_view("C\0de\0", 5)},
      {3, {}, ""},
      {4, {"last"}, std::string_view("last\0", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const IndexEntry entry = h.entry(c.entry).value();
    EXPECT_EQ(stringsOf(entry), c.texts);
    EXPECT_EQ(entry.strings().packed(), c.packed);
    // size() counts strings, not bytes: 2 for the first case, whose packed form has 13 bytes.
    EXPECT_EQ(entry.strings().size(), c.texts.size());
    EXPECT_TRUE(entry.bytes().empty());
    EXPECT_EQ(entry.integerAt(0), 0);
  }
}

TEST(Package, NullEntriesHoldNothingWhateverTheirCount) {
  PackageBuilder package;
  package.header().addString(Tag{1}, "abc").addNull(Tag{2}, 0xFFFFFFFF);
  const Package view = open(package);
  const IndexEntry entry = view.header().entry(1).value();
  EXPECT_EQ(entry.dataType(), DataType::kNull);
  // The count is reported as the index states it, although no data stands behind it, so it must
  // not be used as a loop bound for a NULL entry.
  EXPECT_EQ(entry.count(), 0xFFFFFFFFu);
  EXPECT_TRUE(entry.bytes().empty());
  EXPECT_TRUE(entry.strings().empty());
  EXPECT_EQ(entry.integerAt(0), 0);
}

TEST(Package, SectionsKeepIndexOrderAndTheFirstOfATagIsFound) {
  PackageBuilder package;
  package.version(4, 200);
  package.signature().addString(SignatureTag::kSha1Header, "from signature");
  package.header()
      .addString(Tag::kSummary, "b")
      .addString(Tag::kName, "first")
      .addString(Tag::kName, "second");
  const Package view = open(package);
  EXPECT_EQ(view.majorVersion(), 4);
  // 200 does not fit a signed byte, so a version byte read as signed would show up here as -56.
  EXPECT_EQ(view.minorVersion(), 200);

  std::vector<Tag> tags;
  for (const IndexEntry& entry : view.header()) tags.push_back(entry.tag());
  // Summary has a higher tag number than Name, so sorting by tag would change this order, and both
  // Name entries must stay. The parentheses keep the macro from splitting its argument at the
  // commas in the braces.
  EXPECT_EQ(tags, (std::vector<Tag>{Tag::kSummary, Tag::kName, Tag::kName}));

  auto found = view.header().findFirst(Tag::kName);
  ASSERT_TRUE(found);
  EXPECT_EQ(stringsOf(*found), std::vector<std::string>{"first"});
  EXPECT_FALSE(view.header().findFirst(Tag::kVersion));
  // Each section is searched by its own names: the signature entry is not the header's.
  const IndexEntry digest = view.signature().findFirst(SignatureTag::kSha1Header).value();
  EXPECT_EQ(digest.signatureTag(), SignatureTag::kSha1Header);
  EXPECT_EQ(stringsOf(digest), std::vector<std::string>{"from signature"});
  EXPECT_FALSE(view.signature().findFirst(SignatureTag::kSize));
}

TEST(Package, ViewsOutliveAMoveOfTheirPackageAndBadPositionsGiveNoEntry) {
  PackageBuilder package;
  package.version(4, 1);
  package.header().addString(Tag::kName, "kept").addString(Tag::kVersion, "1");
  Package view = open(package);
  // The entry, the reference and the iterator are all taken before the move, so the checks after
  // it use views that were made from the old Package object.
  const IndexEntry entry = view.header().entry(0).value();
  const HeaderStructure& header = view.header();
  HeaderStructure::Iterator second = std::next(header.begin());
  Package moved = std::move(view);
  EXPECT_EQ(stringsOf(entry), std::vector<std::string>{"kept"});
  // The structures live with the bytes, so references and iterators survive too.
  EXPECT_EQ(&moved.header(), &header);
  EXPECT_EQ(stringsOf(*second), std::vector<std::string>{"1"});
  EXPECT_EQ(moved.minorVersion(), 1);

  // A move assignment gives up the package assigned to and takes the other's parts.
  PackageBuilder other;
  other.header().addString(Tag::kName, "other");
  Package assigned = open(other);
  assigned = std::move(moved);
  // The address is still that of the first package's header, now after two moves, and not that of
  // the structure "assigned" held before.
  EXPECT_EQ(&assigned.header(), &header);
  EXPECT_EQ(stringsOf(entry), std::vector<std::string>{"kept"});

  // With two entries, 1 is the last valid position and 2 the first refused. SIZE_MAX catches a
  // bounds check that adds to the position and wraps to 0.
  EXPECT_TRUE(assigned.header().entry(1));
  EXPECT_FALSE(assigned.header().entry(2));
  EXPECT_FALSE(assigned.header().entry(SIZE_MAX));
  // No signature entry was added, so even position 0 is out of range.
  EXPECT_FALSE(assigned.signature().entry(0));
}

}  // namespace

namespace {

// The header section's bytes as read, record, index and store, for the header digests; a
// header blob has no record.
TEST(Package, HandsOutTheHeaderSectionAsRead) {
  PackageBuilder package;
  package.header().addString(Tag::kName, "bytes").headerRecordByte(5, 0x7f);
  package.signature().addString(SignatureTag::kSha1Header, "abc");  // a store of 4: padded
  // Includes the altered byte 5, so the comparison below fails if the record is rebuilt from
  // parsed fields instead of handed out as it was read.
  const Bytes built = package.header().bytes();
  const Package view = open(package);
  Bytes read(view.headerRecord().begin(), view.headerRecord().end());
  read.insert(read.end(), view.header().indexBytes().begin(), view.header().indexBytes().end());
  read.insert(read.end(), view.header().storeBytes().begin(), view.header().storeBytes().end());
  // Equality also shows that the three parts adjoin without gap or overlap, and that the padding
  // after the signature's store is not taken for the start of the header.
  EXPECT_EQ(read, built);

  // A blob lacks the section's first 8 bytes (magic, version and reserved) and starts at the entry
  // count and store size.
  const Bytes blob(built.begin() + 8, built.end());
  auto opened = pkgpeek::rpm::openHeader(blob);
  ASSERT_TRUE(opened) << opened.error().text;
  // Empty even though the blob still begins with those two counts, so a caller that needs the
  // whole section can't get its leading bytes from here.
  EXPECT_TRUE(opened->headerRecord().empty());
  EXPECT_EQ(opened->header().storeBytes().size(), package.header().storeSize());
}

}  // namespace
