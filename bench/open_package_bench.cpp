// Opening package images held in memory: the reader's checks and copies without the file
// system, for a typical package and for one with a 1 MiB header section, and the same opens
// followed by the result document. In header bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "document/package_document.h"
#include "json/json_writer.h"
#include "kit/rpm_image_builder.h"
#include "rpm/package_reader.h"

namespace {

using pkgpeek::rpm::DataType;
using pkgpeek::rpm::SignatureTag;
using pkgpeek::rpm::Tag;
using testkit::Bytes;

// Serves one image from memory without copying it, so that each open pays only for itself.
class ImageSource final : public pkgpeek::rpm::ByteSource {
 public:
  explicit ImageSource(const Bytes& image) : image_(image) {}
  // Hands out the next bytes of the image and moves position_ past them. A request beyond the end
  // is cut short: with 4 bytes left, asking for 16 gives 4, and the call after that gives 0.
  pkgpeek::rpm::ReadOutcome read(std::uint8_t* buffer, std::size_t size) override {
    // position_ grows only by what this minimum allows, so it never passes the image's size and
    // the unsigned subtraction cannot wrap.
    const std::size_t bytes = std::min(size, image_.size() - position_);
    std::memcpy(buffer, image_.data() + position_, bytes);
    position_ += bytes;
    return {bytes, 0};
  }

 private:
  // Held by reference, so the image must outlive the source; the benchmarks pass images that live
  // in function statics.
  const Bytes& image_;
  std::size_t position_ = 0;
};

// A binary package as rpmbuild makes them: the fifteen fields, dependencies, a change log and
// a file list of `files` entries (names, directories, sizes, modes, times, digests, owners).
Bytes package(std::size_t files, std::size_t descriptionBytes) {
  testkit::PackageBuilder builder;
  builder.version(3, 0);
  // The digests have the lengths of real ones (40 and 64 hex digits, 16 bytes) but are fixed, not
  // computed from the header. The cast is needed because a braced list does not accept a narrowing
  // from size_t.
  builder.signature()
      .addIntegers(SignatureTag::kSize, DataType::kInt32, {static_cast<std::int64_t>(files * 200)})
      .addString(SignatureTag::kSha1Header, "5f1c1d2a6b0c0a4e8e0f1f6d1e7c9a3b5d2e4f60")
      .addBytes(SignatureTag::kMd5, DataType::kBin, Bytes(16, 0xAB))
      .addString(SignatureTag::kSha256Header, std::string(64, 'e'));
  // A reference into the builder, so what is added through it is part of what builder.build()
  // returns at the end.
  testkit::HeaderBuilder& header = builder.header();
  // The description's first 24 characters give way to a text of 25, so 600 requested bytes become
  // 601. That text brings in <, > and a line feed, which plain filler would not.
  header.addStrings(Tag::kHeaderI18nTable, DataType::kStringArray, {"C"})
      .addString(Tag::kName, "pkgpeek-sample")
      .addString(Tag::kVersion, "1.2.3")
      .addString(Tag::kRelease, "4.fc40")
      .addStrings(Tag::kSummary, DataType::kI18nString, {"A sample package for benchmarks"})
      .addStrings(Tag::kDescription, DataType::kI18nString,
                  {std::string(descriptionBytes, 'd').replace(0, 24, "Benchmarks open this. <>\n")})
      .addIntegers(Tag::kBuildTime, DataType::kInt32, {1726000000})
      .addString(Tag::kBuildHost, "build.example.org")
      .addIntegers(Tag::kSize, DataType::kInt32, {static_cast<std::int64_t>(files * 4096)})
      .addString(Tag::kVendor, "Example Vendor")
      .addString(Tag::kLicense, "MIT AND (GPL-2.0-or-later OR BSD-3-Clause)")
      .addString(Tag::kPackager, "Packager <packager@example.org>")
      .addStrings(Tag::kGroup, DataType::kI18nString, {"Development/Tools"})
      .addString(Tag::kUrl, "https://example.org/pkgpeek")
      .addString(Tag::kOs, "linux")
      .addString(Tag::kArch, "x86_64")
      .addString(Tag::kSourceRpm, "pkgpeek-sample-1.2.3-4.fc40.src.rpm");
  // Parallel arrays: element i of each describes file i, so every pass of the loop must append to
  // all of them. Only directories is shorter, and is reached through directoryIndexes.
  std::vector<std::string> names, directories, digests, users, links;
  std::vector<std::int64_t> sizes, modes, times, directoryIndexes, flags;
  for (std::size_t i = 0; i < files; ++i) {
    names.push_back("file-" + std::to_string(i) + ".txt");
    // Cycles through the letters a to f, so that each digest is 64 valid hex digits; file 7 gets
    // all 'b'.
    digests.push_back(std::string(64, static_cast<char>('a' + i % 6)));
    users.push_back("root");
    links.push_back("");
    sizes.push_back(static_cast<std::int64_t>(1000 + i));
    // Octal for a regular file with mode rw-r--r--. It is 33188, which fits 16 bits only as an
    // unsigned number.
    modes.push_back(0100644);
    times.push_back(1726000000);
    // The remainder must stay below the number of directories made below: file 9 goes to directory
    // 1.
    directoryIndexes.push_back(static_cast<std::int64_t>(i % 8));
    flags.push_back(0);
  }
  for (std::size_t i = 0; i < 8; ++i)
    directories.push_back("/usr/share/sample/" + std::to_string(i) + "/");
  // The users list is written twice, as owner and as group, since both are root for each file.
  header.addIntegers(Tag::kFileSizes, DataType::kInt32, sizes)
      .addIntegers(Tag::kFileModes, DataType::kInt16, modes)
      .addIntegers(Tag::kFileMtimes, DataType::kInt32, times)
      .addStrings(Tag::kFileDigests, DataType::kStringArray, digests)
      .addStrings(Tag::kFileLinkTos, DataType::kStringArray, links)
      .addIntegers(Tag::kFileFlags, DataType::kInt32, flags)
      .addStrings(Tag::kFileUserName, DataType::kStringArray, users)
      .addStrings(Tag::kFileGroupName, DataType::kStringArray, users)
      .addIntegers(Tag::kDirIndexes, DataType::kInt32, directoryIndexes)
      .addStrings(Tag::kBaseNames, DataType::kStringArray, names)
      .addStrings(Tag::kDirNames, DataType::kStringArray, directories)
      .addStrings(Tag::kProvideName, DataType::kStringArray,
                  {"pkgpeek-sample", "pkgpeek-sample(x86-64)"})
      .addStrings(Tag::kRequireName, DataType::kStringArray,
                  {"libc.so.6()(64bit)", "libstdc++.so.6()(64bit)", "rtld(GNU_HASH)"})
      .addIntegers(Tag::kChangelogTime, DataType::kInt32, {1726000000, 1700000000})
      .addStrings(Tag::kChangelogName, DataType::kStringArray,
                  {"Packager <p@example.org> - 1.2.3-4", "Packager"})
      .addStrings(Tag::kChangelogText, DataType::kStringArray,
                  {"- New release", "- First release"});
  // Only 64 bytes, so the image's size is nearly all header.
  builder.payload(Bytes(64, 0));
  return builder.build();
}

const Bytes& typicalPackage() {
  // Built on the first call and kept until exit. The callers pass it as an argument, so that
  // building falls before the timed loop.
  static const Bytes image = package(60, 600);
  return image;
}

// About 1 MiB of header section, most of it the file list.
const Bytes& megabyteHeader() {
  // Each file adds about 108 bytes: 65 for the digest with its NUL, 10 for owner and group, 1 for
  // the empty link, 18 for the numbers and about 14 for the name. 9600 of them make some 1.04
  // million bytes.
  static const Bytes image = package(9600, 2000);
  return image;
}

void open(benchmark::State& state, const Bytes& image) {
  for (auto _ : state) {
    // A source can be read through only once, so each iteration needs a new one that starts at
    // position 0.
    ImageSource source(image);
    auto view = pkgpeek::rpm::readPackage(source, "image");
    if (!view) state.SkipWithError("the image does not open");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

// The open and the result document, with the build date in UTC (no zone file read).
void openAndDocument(benchmark::State& state, const Bytes& image) {
  for (auto _ : state) {
    ImageSource source(image);
    auto view = pkgpeek::rpm::readPackage(source, "image");
    if (!view) {
      state.SkipWithError("the image does not open");
      // Leaves before the document step, so a failed open is never timed as a document.
      break;
    }
    // Zone and sink are made anew in each iteration, so their set-up is part of the measured time.
    pkgpeek::SharedLocalZone utc(std::string_view("UTC"));
    pkgpeek::StringSink line;
    // The opened package is moved into the writer, so view must not be used after this call.
    auto kind = pkgpeek::writeOpenedPackageDocumentLine(std::move(view), utc, {}, line);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(line.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void openTypical(benchmark::State& state) {
  open(state, typicalPackage());
  state.counters["image_bytes"] = static_cast<double>(typicalPackage().size());
}
void openMegabyteHeader(benchmark::State& state) {
  open(state, megabyteHeader());
  state.counters["image_bytes"] = static_cast<double>(megabyteHeader().size());
}
// Uses the same image as openTypical, so the difference between the two times is the cost of the
// document.
void documentTypical(benchmark::State& state) {
  openAndDocument(state, typicalPackage());
}
void documentMegabyteHeader(benchmark::State& state) {
  openAndDocument(state, megabyteHeader());
}

}  // namespace

BENCHMARK(openTypical);
BENCHMARK(openMegabyteHeader);
BENCHMARK(documentTypical);
BENCHMARK(documentMegabyteHeader);

BENCHMARK_MAIN();
