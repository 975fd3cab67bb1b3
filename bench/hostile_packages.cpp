// Writes RPM packages at the reader's limits, for measuring what an open costs on hostile
// input (see hostile.sh). Usage: hostile_packages DIRECTORY
//
// Every file is valid, or fails only at its last entry, so the reader does all its work:
//   max-index.rpm            2,097,152 NULL records over an 8-byte store
//   max-store.rpm            one string filling a 32 MiB store
//   overlapping-strings.rpm  2,097,152 string arrays, each claiming ~32 Mi strings of a
//                            32 MiB store of NUL bytes
//   overlapping-integers.rpm 2,097,152 INT64 entries, each claiming the whole 32 MiB store
//   empty-strings.rpm        one string array of 33,554,432 empty strings
//   both-max.rpm             signature and header both as overlapping-strings.rpm
//   amplification.rpm        thirteen text fields all pointing at one 32 MiB string of
//                            0x01 bytes, each written as six: a document of 2.6 GB
// Apart from amplification.rpm, large entries carry tags that the tool does not print, so
// that the figures are the reader's and not the output's. Each file is listed on standard
// output as "NAME BYTES", with " output" after the files whose time follows the output.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMaxEntries = 2097152;
constexpr std::uint32_t kMaxStore = 33554432;

struct Record {
  std::uint32_t tag;
  std::uint32_t dataType;
  std::uint32_t offset;
  std::uint32_t count;
};

using Bytes = std::vector<std::uint8_t>;

void putBigEndian(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Header record, index and store, padded to a multiple of 8.
template <class RecordAt>
void appendStructure(Bytes& out, std::uint32_t entries, RecordAt recordAt, const Bytes& store) {
  out.insert(out.end(), {0x8E, 0xAD, 0xE8, 0x01, 0, 0, 0, 0});
  putBigEndian(out, entries);
  putBigEndian(out, static_cast<std::uint32_t>(store.size()));
  out.reserve(out.size() + std::size_t{entries} * 16 + store.size() + 8);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const Record record = recordAt(i);
    putBigEndian(out, record.tag);
    putBigEndian(out, record.dataType);
    putBigEndian(out, record.offset);
    putBigEndian(out, record.count);
  }
  out.insert(out.end(), store.begin(), store.end());
  out.resize(out.size() + (8 - store.size() % 8) % 8, 0);
}

Bytes lead() {
  Bytes out(96, 0);
  out[0] = 0xED;
  out[1] = 0xAB;
  out[2] = 0xEE;
  out[3] = 0xDB;
  out[4] = 3;
  return out;
}

Record overlappingStrings(std::uint32_t i) {
  return {5000 + i % 1000, 8, i % 64, kMaxStore - 64};
}

template <class RecordAt>
Bytes package(std::uint32_t entries, RecordAt recordAt, const Bytes& store,
              bool maxSignature = false) {
  Bytes out = lead();
  if (maxSignature) {
    appendStructure(out, entries, recordAt, store);
  } else {
    appendStructure(out, 0, overlappingStrings, Bytes());
  }
  appendStructure(out, entries, recordAt, store);
  return out;
}

bool write(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argc > 0 ? argv[0] : "hostile_packages");
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes nulStore(kMaxStore, 0);
  Bytes textStore(kMaxStore, 'a');
  textStore.back() = 0;
  Bytes controlStore(kMaxStore, 0x01);
  controlStore.back() = 0;
  // name, version, release, arch, group, license, source rpm, build host, packager, vendor,
  // url, summary, description
  constexpr std::uint32_t kTextTags[] = {1000, 1001, 1002, 1022, 1016, 1014, 1044,
                                         1007, 1015, 1011, 1020, 1004, 1005};

  const struct {
    const char* name;
    Bytes bytes;
    bool outputBound = false;
  } files[] = {
      {"max-index.rpm", package(
                            kMaxEntries,
                            [](std::uint32_t i) {
                              return Record{5000 + i % 1000, 0, 0, 1};
                            },
                            Bytes(8, 0))},
      {"max-store.rpm", package(
                            1,
                            [](std::uint32_t) {
                              return Record{5000, 6, 0, 1};
                            },
                            textStore)},
      {"overlapping-strings.rpm", package(kMaxEntries, overlappingStrings, nulStore)},
      {"overlapping-integers.rpm", package(
                                       kMaxEntries,
                                       [](std::uint32_t i) {
                                         return Record{5000 + i % 1000, 5, 0, kMaxStore / 8};
                                       },
                                       nulStore)},
      {"empty-strings.rpm", package(
                                1,
                                [](std::uint32_t) {
                                  return Record{5000, 8, 0, kMaxStore};
                                },
                                nulStore)},
      {"both-max.rpm", package(kMaxEntries, overlappingStrings, nulStore, true)},
      {"amplification.rpm",
       package(
           static_cast<std::uint32_t>(std::size(kTextTags)),
           [&](std::uint32_t i) {
             return Record{kTextTags[i], 6, 0, 1};
           },
           controlStore),
       true},
  };
  for (const auto& file : files) {
    const std::string path = dir + "/" + file.name;
    if (!write(path, file.bytes)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s %zu%s\n", file.name, file.bytes.size(), file.outputBound ? " output" : "");
  }
  return 0;
}
