// The open over in-memory images: every failure text, the limits, and what is read.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kit/rpm_image_builder.h"
#include "kit/sanitizers.h"
#include "rpm/package_reader.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::ErrorKind;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;
using testkit::Bytes;
using testkit::HeaderBuilder;
using testkit::PackageBuilder;

// 32 MiB. A store of exactly this length opens and one byte more is refused, which
// StoreLimitIsInclusive pins down.
constexpr std::uint32_t kMaxStore = 33554432;
// An index record takes 16 bytes, so this many fill 2097152 * 16 = 33554432 bytes, the same 32 MiB
// as the largest store. The count must not be judged by a 32-bit product: 0x10000001 * 16 wraps to
// 16 and would look like a single record.
constexpr std::uint32_t kMaxEntries = 2097152;

// Folds success and failure into one string, so a test can compare either with a single EXPECT_EQ.
// The error kind is lost here; tests that care about it call readImage themselves.
std::string outcomeOf(Bytes image) {
  auto result = testkit::readImage(std::move(image));
  return result ? std::string("opened") : result.error().text;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A lead and a signature section that passes, ready for a header section.
PackageBuilder withHeader(void (*fill)(HeaderBuilder&)) {
  // The 16-byte store added below is a multiple of 8, so this signature section has no padding and
  // takes exactly three reads: record, index, store. The request numbers in the read-error tests
  // rest on that.
  PackageBuilder package;
  package.signature().addBytes(SignatureTag::kHeaderSignatures, DataType::kBin, Bytes(16, 0xAA));
  // `fill` is a plain function pointer, so the lambdas passed in cannot capture. They can still
  // use kMaxStore and kMaxEntries, which are namespace-scope constants.
  fill(package.header());
  return package;
}

// For cases that need only the header section changed. Those that also alter the padding call
// withHeader and go on with the builder before build().
Bytes withStructure(void (*fill)(HeaderBuilder&)) {
  return withHeader(fill).build();
}

// The store holds 8 bytes, so offsets 0 to 7 are in range and the tenth record's 8 is the first
// one outside. The second record's type 12 is unknown. Since the offset is the fault reported,
// offsets of all records must be checked before any data type is looked at.
Bytes tenRecordsSecondUnknownTenthOutOfRange() {
  PackageBuilder package;
  HeaderBuilder& header = package.header();
  header.appendStore("abcdefgh");
  for (int i = 0; i < 10; ++i) header.addRecord(static_cast<Tag>(1000 + i), 7, 0, 1);
  header.record(1).dataType = 12;
  header.record(9).offset = 8;
  return package.build();
}

// `expected` is the complete text including the version suffix, compared for equality and not as a
// substring.
struct FailureCase {
  const char* name;
  Bytes image;
  std::string expected;
  ErrorKind kind;
};

// The version suffix, such as (v3.0), appears only once the lead has been accepted: a bad lead
// magic or an unsupported major version is reported without it, while "lead only" already has it.
TEST(PackageFile, EveryFailureHasItsTextAndKind) {
  // The cases roughly follow the order of the read: lead, header record, limits, index, offsets,
  // store, entry values, padding. Part of a piece missing gives an "incorrect length" text, while
  // no byte of it at all gives "EOF".
  const std::vector<FailureCase> cases = {
      {"empty file", {}, "EOF", ErrorKind::kTruncated},
      {"50 bytes", Bytes(50, 0xED), "RPM lead section is incorrect length", ErrorKind::kTruncated},
      {"lead magic", PackageBuilder().leadByte(3, 0xDC).build(), "RPM file descriptor is invalid",
       ErrorKind::kMalformed},
      {"major 2", PackageBuilder().version(2, 0).build(), "unsupported RPM package version",
       ErrorKind::kMalformed},
      {"major 5", PackageBuilder().version(5, 0).build(), "unsupported RPM package version",
       ErrorKind::kMalformed},
      {"lead only", testkit::lead(3, 0), "EOF (v3.0)", ErrorKind::kTruncated},
      {"lead and 10 bytes", concat({testkit::lead(4, 255), Bytes(10, 0x8E)}),
       "RPM header section is incorrect length (v4.255)", ErrorKind::kTruncated},
      {"header magic",
       [] {
         // Changes the third byte of the 8E AD E8 magic. The unusual version 4.7 shows that the
         // suffix is taken from this package's lead.
         PackageBuilder package;
         package.version(4, 7).signature().headerRecordByte(2, 0xE9);
         return package.build();
       }(),
       "invalid RPM header descriptor (v4.7)", ErrorKind::kMalformed},
      {"store over 32 MiB", withStructure([](HeaderBuilder& h) { h.storeLength(kMaxStore + 1); }),
       "RPM header section is incorrect length (v3.0)", ErrorKind::kLimitExceeded},
      {"index count over limit",
       withStructure([](HeaderBuilder& h) { h.indexCount(kMaxEntries + 1); }),
       "index count exceeds header size (v3.0)", ErrorKind::kLimitExceeded},
      {"index count whose size wraps in 32 bits",
       withStructure([](HeaderBuilder& h) { h.indexCount(0x10000001); }),
       "index count exceeds header size (v3.0)", ErrorKind::kLimitExceeded},
      {"both limits exceeded: store first",
       withStructure([](HeaderBuilder& h) { h.indexCount(0xFFFFFFFF).storeLength(0xFFFFFFFF); }),
       "RPM header section is incorrect length (v3.0)", ErrorKind::kLimitExceeded},
      {"index short",
       [] {
         // Two records make an index of 32 bytes, and the one-byte store needs 7 bytes of padding.
         // After the cut below 16 of the 32 index bytes remain, hence a short index and not EOF.
         Bytes image = withStructure([](HeaderBuilder& h) {
           h.appendStore("x");
           h.addNull(Tag{1}, 0).addNull(Tag{2}, 0);
         });
         image.resize(image.size() - 7 - 1 - 16);  // padding, store, second record
         return image;
       }(),
       "index section is incorrect length (v3.0)", ErrorKind::kTruncated},
      {"index missing",
       [] {
         Bytes image =
             withStructure([](HeaderBuilder& h) { h.addRecord(Tag{1}, 0, 0, 0).storeLength(1); });
         // The single record is all there is of the index, so removing its 16 bytes leaves nothing
         // to read and the text becomes EOF.
         image.resize(image.size() - 16);
         return image;
       }(),
       "EOF (v3.0)", ErrorKind::kTruncated},
      {"offset equal to store length, NULL, count 0", withStructure([](HeaderBuilder& h) {
         // Valid offsets into a three-byte store are 0 to 2. Offset 3 is refused even though a
         // NULL entry with count 0 would read nothing from there.
         h.appendStore("abc");
         h.addRecord(Tag{1}, 0, 3, 0);
       }),
       "index is out of range (v3.0)", ErrorKind::kMalformed},
      {"offset equal to store length, INT8 count 0", withStructure([](HeaderBuilder& h) {
         h.appendStore("abc");
         h.addRecord(Tag{1}, 2, 3, 0);
       }),
       "index is out of range (v3.0)", ErrorKind::kMalformed},
      {"NULL entry in an empty store", withStructure([](HeaderBuilder& h) { h.addNull(Tag{1}); }),
       "index is out of range (v3.0)", ErrorKind::kMalformed},
      {"offset in tenth record beats data type in second", tenRecordsSecondUnknownTenthOutOfRange(),
       "index is out of range (v3.0)", ErrorKind::kMalformed},
      {"store short",
       [] {
         // "abcdefg" and its NUL fill 8 bytes, so no padding follows and cutting one byte shortens
         // the store itself. With a shorter name the cut would only reach the padding.
         Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "abcdefg"); });
         image.resize(image.size() - 1);
         return image;
       }(),
       "header value store is incorrect length (v3.0)", ErrorKind::kTruncated},
      {"store missing",
       [] {
         Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "abcdefg"); });
         image.resize(image.size() - 8);
         return image;
       }(),
       "EOF (v3.0)", ErrorKind::kTruncated},
      {"data type 10",
       withStructure([](HeaderBuilder& h) { h.addString(Tag{1}, "a").record(0).dataType = 10; }),
       "unknown index data type (v3.0)", ErrorKind::kMalformed},
      {"data type 0xFFFFFFFF", withStructure([](HeaderBuilder& h) {
         // In a signed comparison this type would be -1 and slip under an upper bound.
         h.addString(Tag{1}, "a").record(0).dataType = 0xFFFFFFFF;
       }),
       "unknown index data type (v3.0)", ErrorKind::kMalformed},
      {"CHAR count 4294967295", withStructure([](HeaderBuilder& h) {
         h.addBytes(Tag{1}, DataType::kChar, Bytes(100, 1)).record(0).count = 0xFFFFFFFF;
       }),
       "uint8 value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"INT8 one past", withStructure([](HeaderBuilder& h) {
         h.addIntegers(Tag{1}, DataType::kInt8, {1, 2}).record(0).count = 3;
       }),
       "int8 value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"INT16 one past", withStructure([](HeaderBuilder& h) {
         h.addIntegers(Tag{1}, DataType::kInt16, {1, 2}).record(0).count = 3;
       }),
       "int16 value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"INT32 count 2 four bytes before end", withStructure([](HeaderBuilder& h) {
         // One INT32 fills the 4-byte store; a count of 2 needs 8 bytes.
         h.addIntegers(Tag{1}, DataType::kInt32, {7}).record(0).count = 2;
       }),
       "int32 value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"INT64 count 2^32-1 (product past 32 bits)", withStructure([](HeaderBuilder& h) {
         // 4294967295 values of 8 bytes come to 34359738360, which no 32-bit product can hold.
         h.addIntegers(Tag{1}, DataType::kInt64, {7}).record(0).count = 0xFFFFFFFF;
       }),
       "int64 value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"BIN one past", withStructure([](HeaderBuilder& h) {
         h.addBytes(Tag{1}, DataType::kBin, Bytes(5, 1)).record(0).count = 6;
       }),
       "[]byte value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"string count above the bytes left", withStructure([](HeaderBuilder& h) {
         // Two empty strings take 2 bytes. Each string needs at least its NUL, so a count of 3
         // cannot fit in them, and the entry fails on the count alone with the "[]string" text.
         h.addStrings(Tag{1}, DataType::kStringArray, {"", ""}).record(0).count = 3;
       }),
       "[]string value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"string without NUL", withStructure([](HeaderBuilder& h) {
         h.appendStore("abc");
         h.addRecord(Tag{1}, 6, 0, 1);
       }),
       "string value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"second string without NUL", withStructure([](HeaderBuilder& h) {
         // The length is given because the view would otherwise end at the embedded NUL. "ab" is
         // terminated and "cd" runs into the end of the store.
         h.appendStore(std::string_view("ab\0cd", 5));
         h.addRecord(Tag{1}, 9, 0, 2);
       }),
       "string value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"array asks for one string more", withStructure([](HeaderBuilder& h) {
         // The store is 4 bytes, so a count of 3 passes the comparison with the bytes left. Only
         // two NULs are there, so the search for the third string fails, and the text says
         // "string" where the count check says "[]string".
         h.addStrings(Tag{1}, DataType::kStringArray, {"a", "b"}).record(0).count = 3;
       }),
       "string value for index 1 is out of range (v3.0)", ErrorKind::kMalformed},
      {"position counts in the header section", withStructure([](HeaderBuilder& h) {
         h.addString(Tag{1}, "a")
             .addString(Tag{2}, "b")
             .addIntegers(Tag{3}, DataType::kInt32, {1, 2});
         // record() counts from 0 while the text counts from 1, so record(2) is reported as index
         // 3. Nine INT32 values need 36 bytes.
         h.record(2).count = 9;
       }),
       "int32 value for index 3 is out of range (v3.0)", ErrorKind::kMalformed},
      {"fault in the signature section",
       [] {
         // The second string starts at offset 2 of a 4-byte store, leaving 2 bytes for a claimed 5
         // strings. The header section is valid, so the fault can only come from the signature.
         PackageBuilder package;
         package.signature().addString(Tag{1}, "a").addString(Tag{2}, "b").record(1).count = 5;
         package.header().addString(Tag::kName, "fine");
         return package.build();
       }(),
       "[]string value for index 2 is out of range (v3.0)", ErrorKind::kMalformed},
      {"first faulty entry wins", withStructure([](HeaderBuilder& h) {
         h.addString(Tag{1}, "a").addString(Tag{2}, "b").addString(Tag{3}, "c");
         // Entry 3 has an unknown type, but entry 2 is reported: its count of 5 exceeds the 4
         // bytes left from offset 2. Each entry is thus checked for type and value before the
         // next, unlike offsets, which are checked for the whole index first.
         h.record(2).dataType = 10;
         h.record(1).count = 5;
       }),
       "[]string value for index 2 is out of range (v3.0)", ErrorKind::kMalformed},
      {"header padding meets EOF",
       withHeader([](HeaderBuilder& h) { h.appendStore("12345"); }).headerPadding(0).build(),
       "Error seeking beyond header padding of 3 bytes: EOF (v3.0)", ErrorKind::kTruncated},
      {"header padding short",
       withHeader([](HeaderBuilder& h) { h.appendStore("12345"); }).headerPadding(2).build(),
       "Error seeking beyond header padding of 3 bytes: only 2 bytes returned (v3.0)",
       ErrorKind::kTruncated},
      {"signature padding short",
       [] {
         // A one-byte store calls for 7 bytes of padding and only 1 is written, so the reader
         // takes the missing 6 from the 16-byte header record.
         PackageBuilder package;
         package.signature().appendStore("1");
         package.signaturePadding(1).header().appendStore("12345678");
         return package.version(4, 0).build();
       }(),
       // The header record is read as padding and the rest falls out of step.
       "invalid RPM header descriptor (v4.0)", ErrorKind::kMalformed},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = testkit::readImage(c.image);
    // Has to be an ASSERT, since the lines below use error(), which needs a failed result. It also
    // ends the whole test at the first image that opens.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.expected);
    EXPECT_EQ(result.error().kind, c.kind);
    // Faults in the image carry no errno, truncation included; only failed system operations set
    // one.
    EXPECT_EQ(result.error().systemError, 0);
  }
}

TEST(PackageFile, ReadErrorsNameTheOperationAndCarryTheSuffixInsideStructures) {
  // "abcd" and its NUL make 5 bytes, so 3 bytes of padding follow and request 7 exists.
  const Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "abcd"); });
  // Requests: 0 lead, 1-3 signature record/index/store, 4-7 header record/index/store/padding.
  const struct {
    std::size_t request;
    // 1234 has no message of its own and comes out as "errno 1234".
    int error;
    std::string expected;
  } cases[] = {
      {0, EIO, "read image: input/output error"},
      {1, EISDIR, "read image: is a directory (v3.0)"},
      {5, EIO, "read image: input/output error (v3.0)"},
      {5, ENOMEM, "read image: cannot allocate memory (v3.0)"},
      {6, 1234, "read image: errno 1234 (v3.0)"},
      {7, EIO,
       "Error seeking beyond header padding of 3 bytes: read image: input/output error (v3.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testkit::MemorySource source(image);
    source.failRequest(c.request, c.error);
    auto result = pkgpeek::rpm::readPackage(source, "image");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.expected);
    // ENOMEM returned by a read is kSystem like any other errno. kOutOfMemory is for an allocation
    // that fails before the read, as the death test below shows.
    EXPECT_EQ(result.error().kind, ErrorKind::kSystem);
    EXPECT_EQ(result.error().systemError, c.error);
  }
}

TEST(PackageFile, InterruptedRequestIsAskedAgain) {
  const Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "name"); });
  testkit::MemorySource source(image);
  source.failRequest(0, EINTR).failRequest(1, EINTR).failRequest(4, EINTR);
  auto result = pkgpeek::rpm::readPackage(source, "image");
  ASSERT_TRUE(result) << result.error().text;
  // Three interrupted requests and eight that deliver: the lead, three for the signature and four
  // for the header, whose 5-byte store needs padding.
  EXPECT_EQ(source.requestCount(), 3u + 8u);
  EXPECT_EQ(*result->header().entry(0)->strings().begin(), "name");
}

TEST(PackageFile, EachPartIsOneRequestAndShortPiecesFail) {
  // A source that delivers at most 10 bytes at a time makes the lead's request short.
  const Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "name"); });
  testkit::MemorySource pieces(image, 10);
  auto result = pkgpeek::rpm::readPackage(pieces, "image");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "RPM lead section is incorrect length");
  // A short read is final: the rest of the lead is not asked for, in contrast to an interrupted
  // request, which is repeated.
  EXPECT_EQ(pieces.requestCount(), 1u);
}

TEST(PackageFile, EmptyStructuresReadOnlyTheirRecords) {
  testkit::MemorySource source(PackageBuilder().payload(Bytes(100, 7)).build());
  auto result = pkgpeek::rpm::readPackage(source, "image");
  ASSERT_TRUE(result) << result.error().text;
  // The lead and two header records. An index or store of length zero causes no request, and
  // neither does padding when none is due.
  EXPECT_EQ(source.requestCount(), 3u);
  // The 100 payload bytes after the header section are left unread.
  EXPECT_EQ(source.bytesServed(), 96u + 16u + 16u);
  EXPECT_EQ(result->signature().entryCount(), 0u);
  EXPECT_EQ(result->header().entryCount(), 0u);
}

TEST(PackageFile, StoreOfFiveReadsThreePaddingBytesAndNoMore) {
  PackageBuilder package;
  package.signature().appendStore("12345");
  package.header().appendStore("1234567");
  testkit::MemorySource source(package.payload(Bytes(50, 7)).build());
  auto result = pkgpeek::rpm::readPackage(source, "image");
  ASSERT_TRUE(result) << result.error().text;
  // Lead, then record, store and padding of each section: 5 bytes need 3 more to reach a multiple
  // of 8, 7 bytes need 1. The 50 payload bytes are not touched.
  EXPECT_EQ(source.bytesServed(), 96u + 16u + 5u + 3u + 16u + 7u + 1u);
}

TEST(PackageFile, PackageMayEndRightAfterAnAlignedHeaderSection) {
  // Eight store bytes need no padding, so nothing is requested at the end of the image, where a
  // read would meet EOF.
  EXPECT_EQ(
      outcomeOf(
          withHeader([](HeaderBuilder& h) { h.appendStore("12345678"); }).headerPadding(0).build()),
      "opened");
}

TEST(PackageFile, StoreLimitIsInclusive) {
  // A string entry whose NUL is the last byte of a store of exactly 32 MiB.
  PackageBuilder package;
  package.header().appendStore(Bytes(kMaxStore - 1, 'a'));
  package.header().addString(Tag::kName, "");
  // The entry's offset is kMaxStore - 1, the last valid one, so this covers the largest store and
  // the largest offset at once.
  EXPECT_EQ(outcomeOf(package.build()), "opened");
  package.header().storeLength(kMaxStore + 1);
  EXPECT_EQ(outcomeOf(package.build()), "RPM header section is incorrect length (v3.0)");
}

TEST(PackageFile, IndexLimitIsInclusive) {
  // Built by hand: 2097152 NULL records over a one-byte store.
  Bytes image = testkit::lead();
  // A builder with nothing added gives a bare 16-byte record with both counts zero, which serves
  // as the signature section.
  const Bytes empty = HeaderBuilder().bytes();
  image.insert(image.end(), empty.begin(), empty.end());
  // Both numbers are big-endian: 00 20 00 00 is 2097152 entries and 00 00 00 01 a one-byte store.
  // The store cannot be empty, because offset 0 would then be out of range even for NULL entries.
  const Bytes record = {0x8E, 0xAD, 0xE8, 1, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x00, 0, 0, 0, 1};
  image.insert(image.end(), record.begin(), record.end());
  // The zero fill supplies everything else: records with type NULL, offset 0 and count 0, then the
  // store byte and 7 bytes of padding.
  image.resize(image.size() + std::size_t{kMaxEntries} * 16 + 1 + 7, 0);
  auto result = testkit::readImage(image);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->header().entryCount(), kMaxEntries);
  EXPECT_EQ(result->header().entry(kMaxEntries - 1)->dataType(), DataType::kNull);
}

TEST(PackageFile, OverlappingStringEntriesWithHugeCountsOpenInLinearTime) {
  // Every entry claims nearly all 4 Mi empty strings of the store: walking them would take
  // 2^43 steps, counting takes one per entry.
  constexpr std::uint32_t kStore = 4 << 20;
  Bytes image = testkit::lead();
  const Bytes empty = HeaderBuilder().bytes();
  image.insert(image.end(), empty.begin(), empty.end());
  HeaderBuilder header;
  header.appendStore(Bytes(kStore - 1, 0));
  // The last byte is not a NUL, so the store has one string end fewer than it has bytes. The final
  // entry depends on that difference.
  header.appendStore("x");
  // Offsets run from 0 to 15. Even from 15 there are kStore - 16 NULs, exactly the count claimed,
  // so each entry is valid until the last one is changed.
  for (std::uint32_t i = 0; i < kMaxEntries; ++i)
    header.addRecord(static_cast<Tag>(i), 8, i % 16, kStore - 16);
  // From offset 15 there are kStore - 15 bytes, so this count passes the comparison with the bytes
  // left and fails only when NULs are counted.
  header.record(kMaxEntries - 1).count = kStore - 15;  // one more than there are from offset 15
  header.appendTo(image);
  auto result = testkit::readImage(image);
  ASSERT_FALSE(result);
  // The tag of this entry is 2097151, so the number in the text is the entry's position counted
  // from 1 and not its tag.
  EXPECT_EQ(result.error().text, "string value for index 2097152 is out of range (v3.0)");
}

// Limits this process's address space to what it maps now and `headroom` bytes more.
void limitAddressSpace(std::size_t headroom) {
  std::size_t pages = 0;
  // The first field of statm is the total mapped size in pages, which is what RLIMIT_AS limits
  // once converted to bytes.
  std::ifstream("/proc/self/statm") >> pages;
  const auto limit =
      static_cast<rlim_t>(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom);
  // Lowering the hard limit too means an unprivileged process cannot raise it again, so this
  // belongs only in a process about to exit.
  const rlimit both{limit, limit};
  // A status of its own, apart from the 0 and 1 of openShortOfMemory, so a limit that could not be
  // set fails the test.
  if (::setrlimit(RLIMIT_AS, &both) != 0) std::_Exit(3);
}

// Opens the image with room for 16 MiB more and none for a 32 MiB part; writes the outcome
// on standard error in brackets and exits 0 if the open failed for want of memory after
// `requests` reads.
[[noreturn]] void openShortOfMemory(const Bytes& image, std::size_t requests) {
  // Built before the limit is set, so whatever it allocates counts as already mapped and does not
  // use up the headroom.
  testkit::MemorySource source(image);
  limitAddressSpace(16 << 20);
  auto result = pkgpeek::rpm::readPackage(source, "image");
  std::fprintf(stderr, "[%s]\n", result ? "opened" : result.error().text.c_str());
  // The request count shows that the read of the part without memory was never made.
  const bool expected = !result && result.error().kind == ErrorKind::kOutOfMemory &&
                        result.error().systemError == ENOMEM && source.requestCount() == requests;
  // _Exit does not flush stdio buffers; the line above still gets out because stderr is
  // unbuffered.
  std::_Exit(expected ? 0 : 1);
}

// Memory for a part is set aside before its read; when there is none, the open ends there
// with the system-error text of that read and the errno of a failed allocation, and the read
// is not made.
TEST(PackageFileDeathTest, NoMemoryForAPartEndsTheOpenBeforeItsRead) {
#ifdef PKGPEEK_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer cannot run under a limit on address space";
#endif
  const struct {
    const char* name;
    PackageBuilder package;
    std::size_t requests;  // the lead, header records and parts read before the failure
  } cases[] = {
      {"signature index",
       [] {
         PackageBuilder p;
         // Only the declared count changes and no records are written. 2097152 records would need
         // 32 MiB, twice the headroom, after two reads: the lead and the signature record.
         p.signature().indexCount(kMaxEntries);
         return p;
       }(),
       2},
      {"header store",
       [] {
         PackageBuilder p;
         // The empty signature costs one read and the header's empty index none, so three reads
         // come before the 32 MiB store: the lead and two records.
         p.header().storeLength(kMaxStore);
         return p;
       }(),
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = c.package.build();
    // The statement runs in a child process, so the lowered limit and the exit do not affect the
    // tests that follow.
    EXPECT_EXIT(openShortOfMemory(image, c.requests), ::testing::ExitedWithCode(0),
                "\\[read image: cannot allocate memory \\(v3\\.0\\)\\]");
  }
}

TEST(PackageFile, BytesInMemoryArePackagesOfTheirOwn) {
  Bytes image = withStructure([](HeaderBuilder& h) { h.addString(Tag::kName, "in memory"); });
  auto opened = pkgpeek::rpm::openPackage(std::span<const std::uint8_t>(image));
  ASSERT_TRUE(opened) << opened.error().text;
  // The package holds a copy: the bytes may go.
  std::fill(image.begin(), image.end(), 0);
  EXPECT_EQ(opened->header().findFirst(Tag::kName)->strings().front(), "in memory");

  // The same buffer, now all zeros, fails at the lead magic, so the text has no version suffix.
  const auto failed = pkgpeek::rpm::openPackage(std::span<const std::uint8_t>(image));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "RPM file descriptor is invalid");
  EXPECT_EQ(failed.error().kind, ErrorKind::kMalformed);
}

}  // namespace
