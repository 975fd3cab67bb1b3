// Throughput of the JSON writer on one long string, in input bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "json/json_writer.h"

namespace {

constexpr std::size_t kTextSize = 1 << 20;

std::string repeated(std::string_view piece) {
  std::string text;
  text.reserve(kTextSize + piece.size());
  while (text.size() < kTextSize) text += piece;
  return text;
}

void writeText(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto document = pkgpeek::writeJson(pkgpeek::JsonValue::text(text));
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void plainAscii(benchmark::State& state) {
  static const std::string text =
      repeated("The quick brown fox jumps over the lazy dog; pkgpeek-1.0-1.x86_64 (GPLv2+). ");
  writeText(state, text);
}

// German, Greek, Japanese and an emoji between ASCII words, with the odd line feed.
void mixedUtf8(benchmark::State& state) {
  static const std::string text = repeated(
      "Gr\xc3\xbc\xc3\x9f"
      "e aus M\xc3\xbcnchen, \xce\xba\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad"
      "\xcf\x81\xce\xb1, \xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf "
      "\xf0\x9f\x98\x80 a \"quoted\" word\n");
  writeText(state, text);
}

// Every byte escaped: controls, HTML characters and malformed UTF-8.
void worstCase(benchmark::State& state) {
  static const std::string text = repeated("\x01\x1b<>&\xff\xc0\x80\xed\xa0\x80\xe2\x82");
  writeText(state, text);
}

// A list of many short strings in packed form, as a package's file lists are stored.
void packedTextList(benchmark::State& state) {
  static const std::string packed =
      repeated(std::string_view("/usr/share/doc/pkgpeek/README\0", 30));
  const pkgpeek::PackedTexts texts{packed, static_cast<std::uint32_t>(packed.size() / 30)};
  for (auto _ : state) {
    auto document = pkgpeek::writeJson(pkgpeek::JsonValue::textList(texts));
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packed.size()));
}

}  // namespace

BENCHMARK(plainAscii);
BENCHMARK(mixedUtf8);
BENCHMARK(worstCase);
BENCHMARK(packedTextList);

BENCHMARK_MAIN();
