// What --check costs per package: the header digest (SHA-256 over the header section) and the
// parse of the signature packet, alone and as part of the line pkgpeek-scan writes. The package
// is a real one with a header section of 12.8 KB, signed (v4 RSA/SHA256) by its distribution,
// opened from memory; the CPU time per line with the check minus without is the check's share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "check/check_member.h"
#include "check/package_check.h"
#include "digest/digest.h"
#include "document/package_document.h"
#include "pkgpeek/rpm/package.h"

namespace {

const char* const kPackage = PKGPEEK_SOURCE_DIR
    "/tests/data/packages/rpm-rs-history/cd60415abacd/test_assets/"
    "rpm-sign-4.15.1-1.fc31.x86_64.rpm";

const std::vector<std::uint8_t>& packageBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(kPackage, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
  }();
  return bytes;
}

pkgpeek::rpm::Package openedPackage() {
  auto package = pkgpeek::rpm::openPackage(packageBytes());
  if (!package) std::abort();
  return std::move(*package);
}

void checkAlone(benchmark::State& state) {
  const pkgpeek::rpm::Package package = openedPackage();
  if (pkgpeek::check::checkHeaderDigest(package) != pkgpeek::check::HeaderDigest::kOk) {
    state.SkipWithError("the package's header digest does not match");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pkgpeek::check::checkPackage(package));
}
BENCHMARK(checkAlone);

// The floor: SHA-256 of the same header section's bytes, in one piece.
void sha256Floor(benchmark::State& state) {
  const pkgpeek::rpm::Package package = openedPackage();
  std::vector<std::uint8_t> header(package.headerRecord().begin(), package.headerRecord().end());
  header.insert(header.end(), package.header().indexBytes().begin(),
                package.header().indexBytes().end());
  header.insert(header.end(), package.header().storeBytes().begin(),
                package.header().storeBytes().end());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pkgpeek::digest::hexDigest(pkgpeek::digest::Algorithm::kSha256, header));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(header.size()));
}
BENCHMARK(sha256Floor);

// The line of the opened package, as pkgpeek-scan forms it, with or without its check.
void line(benchmark::State& state, bool check) {
  pkgpeek::SharedLocalZone zone(std::string_view("UTC"));
  const pkgpeek::JsonMember path[] = {{"path", pkgpeek::JsonValue::text(kPackage)}};
  pkgpeek::StringSink sink;
  for (auto _ : state) {
    sink.bytes.clear();
    auto opened = pkgpeek::rpm::openPackage(packageBytes());
    if (check) {
      pkgpeek::check::CheckMembers members;
      benchmark::DoNotOptimize(pkgpeek::writeOpenedPackageDocumentLine(
          opened, zone, path, sink, pkgpeek::ResultOptions{.members = &members}));
    } else {
      benchmark::DoNotOptimize(pkgpeek::writeOpenedPackageDocumentLine(opened, zone, path, sink));
    }
  }
}
void lineWithoutCheck(benchmark::State& state) {
  line(state, false);
}
void lineWithCheck(benchmark::State& state) {
  line(state, true);
}
BENCHMARK(lineWithoutCheck);
BENCHMARK(lineWithCheck);

}  // namespace

BENCHMARK_MAIN();
