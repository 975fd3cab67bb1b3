// What a Package is made of, for the reader that makes one and the code that walks one.
//
// The reader fills PackageParts while it checks each part; PackageAccess turns checked parts
// into a Package and gives the library's own code the raw records behind a structure.
// Entries trust the open's checks: every record has a data type of 0 to 9 and values that
// lie inside its store, every string with its NUL byte.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "pkgpeek/rpm/package.h"
#include "pkgpeek/rpm/reader.h"
#include "rpm/byte_buffer.h"
#include "rpm/index_record.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpm::detail {

// One header structure's index and store, as read.
struct StructureBytes {
  ByteBuffer index;
  std::size_t entryCount = 0;
  ByteBuffer store;
  std::uint32_t storeLength = 0;
};

// The bytes granted by an open's memory gate, given back when the parts are gone: declared
// first in PackageParts, it is destroyed after the buffers.
struct GateCharge {
  MemoryGate* gate = nullptr;
  std::size_t bytes = 0;
  GateCharge() = default;
  GateCharge(const GateCharge&) = delete;
  GateCharge& operator=(const GateCharge&) = delete;
  ~GateCharge() {
    if (gate != nullptr && bytes != 0) gate->release(bytes);
  }
};

// Everything a Package holds, behind its one pointer: the bytes of both structures, the
// HeaderStructure objects that Package hands out references to (here, so that the
// references outlive moves of the Package), and the lead's version numbers. Destroyed in
// reverse order: the buffers first, then the charge, then the keeper.
struct PackageParts {
  // The keeper that the large buffers go back to, destroyed after them; null when the Reader
  // keeps none.
  KeeperReference keeper;
  GateCharge charge;
  StructureBytes signature;
  StructureBytes header;
  HeaderStructure signatureStructure{nullptr, 0, nullptr, 0};
  HeaderStructure headerStructure{nullptr, 0, nullptr, 0};
  std::uint8_t majorVersion = 0;
  std::uint8_t minorVersion = 0;
};

struct PackageAccess {
  // parts must have passed every check of the open.
  static Package makePackage(std::unique_ptr<PackageParts> parts) {
    parts->signatureStructure = structure(parts->signature);
    parts->headerStructure = structure(parts->header);
    return Package(std::move(parts));
  }

  static HeaderStructure structure(const StructureBytes& bytes) {
    return HeaderStructure(bytes.index.data(), bytes.entryCount, bytes.store.data(),
                           bytes.storeLength);
  }

  // The decoded record at position i, below the structure's entry count.
  static IndexRecord record(const HeaderStructure& structure, std::size_t i) {
    assert(i < structure.entryCount_);
    return recordAt(structure.index_, i);
  }

  static IndexEntry entry(const HeaderStructure& structure, const IndexRecord& record) {
    return IndexEntry(static_cast<Tag>(record.tag), static_cast<DataType>(record.dataType),
                      record.offset, record.count, structure.store_, structure.storeLength_);
  }
};

}  // namespace rpm::detail
}  // namespace v0
}  // namespace pkgpeek
