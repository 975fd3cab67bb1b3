// readMetadata: the plain values that the tool's document is formed from, and the two values
// that only library users get. The rules field by field are pinned through the document in
// tests/document/package_document_test.cpp.
#include "pkgpeek/rpm/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/rpm_image_builder.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::Metadata;
using pkgpeek::rpm::Package;
using pkgpeek::rpm::StringRange;
using pkgpeek::rpm::Tag;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;

// Builds small package images in memory, opens them and checks what readMetadata makes of their
// header entries. Three of the tests run a table of cases, with a new builder for each case; the
// other two check one package field by field. The texts in a Metadata point into the Package they
// were read from, so a Package is kept in a variable wherever a text is looked at in a later
// statement.
Package open(const PackageBuilder& package) {
  // The built image is a temporary that ends with this statement, while callers go on using the
  // Package, so the result must not borrow from the image.
  auto result = testkit::readImage(package.build());
  // Not an ASSERT: those return without a value, which a function returning a Package cannot do.
  EXPECT_TRUE(result) << result.error().text;
  return std::move(result).value();
}

// Copies the views into strings, so that a whole range compares with a plain list. A range of no
// strings gives an empty vector.
std::vector<std::string> texts(const StringRange& strings) {
  return std::vector<std::string>(strings.begin(), strings.end());
}

TEST(Metadata, PlainValuesBorrowFromThePackage) {
  PackageBuilder package;
  package.header()
      .addString(Tag::kName, "hello")
      .addStrings(Tag::kVersion, DataType::kStringArray, {"2.12", "ignored"})
      .addStrings(Tag::kGroup, DataType::kI18nString, {"Applications/Text", "Texte"})
      .addIntegers(Tag::kSize, DataType::kInt32, {-1})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {-2147483648LL})
      .addStrings(Tag::kSummary, DataType::kI18nString, {"one", "two"})
      .addString(Tag::kSourceRpm, "hello-2.12-1.src.rpm");
  // Declared before the metadata and kept to the end of the test, because the texts compared below
  // lie in its memory.
  const Package opened = open(package);
  const Metadata metadata = pkgpeek::rpm::readMetadata(opened);

  EXPECT_EQ(metadata.name, "hello");
  // Only the first string of an array counts for a single-text field; "ignored" must not show up.
  EXPECT_EQ(metadata.version, "2.12");
  // No release entry was added: a missing text reads as empty, unlike the group, which is an
  // optional.
  EXPECT_EQ(metadata.release, "");
  ASSERT_TRUE(metadata.group);
  EXPECT_EQ(texts(*metadata.group), (std::vector<std::string>{"Applications/Text", "Texte"}));
  // The stored INT32 is sign-extended to 64 bits before it becomes unsigned: -1 gives 2^64 - 1,
  // not 4294967295.
  EXPECT_EQ(metadata.size, UINT64_MAX);
  EXPECT_EQ(metadata.buildTime, INT32_MIN);
  EXPECT_EQ(metadata.summary.joined(), "one\ntwo");
  EXPECT_EQ(metadata.description.joined(), "");
  EXPECT_EQ(metadata.sourceRpm, "hello-2.12-1.src.rpm");

  // The texts are the package's own bytes, not copies.
  const std::string_view store = [&] {
    const auto entry = opened.header().findFirst(Tag::kName);
    return entry->strings().front();
  }();
  // Compares addresses, not characters: a copy of "hello" would pass the check of the name above
  // but fail here.
  EXPECT_EQ(metadata.name.data(), store.data());
}

// Tells an absent group from an empty one: a missing, NULL or integer entry gives no value, while
// a string array of count 0 gives a range without strings.
TEST(Metadata, GroupIsAbsentUnlessAStringEntryHoldsIt) {
  const struct {
    const char* name;
    std::function<void(HeaderBuilder&)> header;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"missing", [](HeaderBuilder& h) { h.addString(Tag::kName, "n"); }, std::nullopt},
      {"NULL entry", [](HeaderBuilder& h) { h.addString(Tag::kName, "n").addNull(Tag::kGroup); },
       std::nullopt},
      {"integer entry", [](HeaderBuilder& h) { h.addIntegers(Tag::kGroup, DataType::kInt32, {1}); },
       std::nullopt},
      {"count 0",
       [](HeaderBuilder& h) {
         // The empty array adds no bytes, so the name is there to keep the store from being empty.
         h.addStrings(Tag::kGroup, DataType::kStringArray, {}).addString(Tag::kName, "n");
       },
       std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuilder package;
    c.header(package.header());
    const Package opened = open(package);
    const Metadata metadata = pkgpeek::rpm::readMetadata(opened);
    // Must end the test on a mismatch, since the next lines dereference the group whenever a value
    // is expected.
    ASSERT_EQ(metadata.group.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(texts(*metadata.group), *c.expected);
    }
  }
}

// The two values that the tool does not print: the epoch, absent unless an INT32 entry holds
// it, and the installed size, which falls back on the 64-bit size only when the 32-bit one is
// missing.
TEST(Metadata, EpochAndInstalledSize) {
  // 5368709120, more than 32 bits can hold: a size cut to 32 bits would come out as 1073741824 and
  // fail.
  constexpr std::int64_t kFiveGiB = 5LL << 30;
  const struct {
    const char* name;
    std::function<void(HeaderBuilder&)> header;
    std::optional<std::int32_t> epoch;
    std::uint64_t size;
    std::uint64_t installedSize;
  } cases[] = {
      {"neither", [](HeaderBuilder& h) { h.addString(Tag::kName, "n"); }, std::nullopt, 0, 0},
      {"epoch 0 and a 32-bit size",
       [](HeaderBuilder& h) {
         // Epoch 0 must come back as a value of 0, which differs from the nullopt of a header
         // without an epoch.
         h.addIntegers(Tag::kEpoch, DataType::kInt32, {0})
             .addIntegers(Tag::kSize, DataType::kInt32, {4096});
       },
       0, 4096, 4096},
      {"epoch 3, only the 64-bit size",
       [](HeaderBuilder& h) {
         h.addIntegers(Tag::kEpoch, DataType::kInt32, {3})
             .addIntegers(Tag::kLongSize, DataType::kInt64, {kFiveGiB});
       },
       3, 0, static_cast<std::uint64_t>(kFiveGiB)},
      {"the 32-bit size wins when both are there",
       [](HeaderBuilder& h) {
         // The 64-bit entry is added first, so the 32-bit size has to win by its tag and not by
         // its place.
         h.addIntegers(Tag::kLongSize, DataType::kInt64, {kFiveGiB})
             .addIntegers(Tag::kSize, DataType::kInt32, {10});
       },
       std::nullopt, 10, 10},
      {"a NULL 32-bit size is missing",
       [](HeaderBuilder& h) {
         h.addString(Tag::kName, "n")
             .addNull(Tag::kSize)
             .addIntegers(Tag::kLongSize, DataType::kInt64, {kFiveGiB});
       },
       std::nullopt, 0, static_cast<std::uint64_t>(kFiveGiB)},
      {"a 32-bit size of another type is there, and 0",
       [](HeaderBuilder& h) {
         // An entry that is there but unreadable as a number still blocks the fallback: both sizes
         // are 0, not 5 GiB.
         h.addString(Tag::kSize, "10").addIntegers(Tag::kLongSize, DataType::kInt64, {kFiveGiB});
       },
       std::nullopt, 0, 0},
      {"an epoch that is not INT32 is absent",
       [](HeaderBuilder& h) { h.addIntegers(Tag::kEpoch, DataType::kInt16, {1}); }, std::nullopt, 0,
       0},
      {"the first epoch counts",
       [](HeaderBuilder& h) {
         h.addIntegers(Tag::kEpoch, DataType::kInt32, {1})
             .addIntegers(Tag::kEpoch, DataType::kInt32, {2});
       },
       1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuilder package;
    c.header(package.header());
    // The Package is a temporary, gone after this line. That is enough here because only numbers
    // are checked; a text field of this metadata would point into freed memory.
    const Metadata metadata = pkgpeek::rpm::readMetadata(open(package));
    EXPECT_EQ(metadata.epoch, c.epoch);
    EXPECT_EQ(metadata.size, c.size);
    EXPECT_EQ(metadata.installedSize, c.installedSize);
  }
}

// Line feeds go between parts only, and empty parts count: "a", "" and "b\n" get two separators,
// and the last line feed of the result is the part's own.
TEST(Metadata, JoinedTextPutsALineFeedBetweenNeighbours) {
  const struct {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"only"}, "only"},
      {{"", ""}, "\n"},
      {{"a", "", "b\n"}, "a\n\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    PackageBuilder package;
    package.header().addStrings(Tag::kDescription, DataType::kI18nString, c.parts);
    package.header().addString(Tag::kName, "n");  // the store is never empty
    const Package opened = open(package);
    // The joined text is made while the metadata temporary and the opened package both still live.
    EXPECT_EQ(pkgpeek::rpm::readMetadata(opened).description.joined(), c.joined);
  }
}

// Every field is read from its own tag: each entry holds a value that only its field can
// show, and they come in the reverse order of the fields.
TEST(Metadata, EachFieldComesFromItsOwnTag) {
  PackageBuilder package;
  package
      .header()
      // The tags next to the first and the last that are read belong to no field.
      .addString(static_cast<Tag>(999), "before the first")
      .addString(static_cast<Tag>(5010), "past the last")
      .addIntegers(Tag::kLongSize, DataType::kInt64, {11})
      .addIntegers(Tag::kEpoch, DataType::kInt32, {7})
      .addStrings(Tag::kDescription, DataType::kI18nString, {"description"})
      .addStrings(Tag::kSummary, DataType::kI18nString, {"summary"})
      .addString(Tag::kUrl, "url")
      .addString(Tag::kVendor, "vendor")
      .addString(Tag::kPackager, "packager")
      .addString(Tag::kBuildHost, "build host")
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {5})
      .addString(Tag::kSourceRpm, "source rpm")
      .addString(Tag::kLicense, "license")
      .addIntegers(Tag::kSize, DataType::kInt32, {3})
      .addStrings(Tag::kGroup, DataType::kI18nString, {"group"})
      .addString(Tag::kArch, "architecture")
      .addString(Tag::kRelease, "release")
      .addString(Tag::kVersion, "version")
      .addString(Tag::kName, "name");
  const Package opened = open(package);
  const Metadata metadata = pkgpeek::rpm::readMetadata(opened);
  EXPECT_EQ(metadata.name, "name");
  EXPECT_EQ(metadata.version, "version");
  EXPECT_EQ(metadata.release, "release");
  EXPECT_EQ(metadata.architecture, "architecture");
  // Stops the test before the next line would dereference an absent group.
  ASSERT_TRUE(metadata.group);
  EXPECT_EQ(texts(*metadata.group), std::vector<std::string>{"group"});
  EXPECT_EQ(metadata.size, 3u);
  EXPECT_EQ(metadata.license, "license");
  EXPECT_EQ(metadata.sourceRpm, "source rpm");
  EXPECT_EQ(metadata.buildTime, 5);
  EXPECT_EQ(metadata.buildHost, "build host");
  EXPECT_EQ(metadata.packager, "packager");
  EXPECT_EQ(metadata.vendor, "vendor");
  EXPECT_EQ(metadata.url, "url");
  EXPECT_EQ(metadata.summary.joined(), "summary");
  EXPECT_EQ(metadata.description.joined(), "description");
  EXPECT_EQ(metadata.epoch, 7);
  // The 32-bit size again, although the 64-bit entry holding 11 comes earlier in the header.
  EXPECT_EQ(metadata.installedSize, 3u);
}

}  // namespace
