#include "python/package_record.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "batch/defaults.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "tool/date_time.h"

namespace pkgpeek::python {
namespace {

// The date-time's text without its quotes, or the failure that the JSON writer reports for it,
// word for word what follows "Could not convert data to JSON: " in the tool's error document.
Result<std::string> dateText(const DateTime& dateTime) {
  auto quoted = dateTime.marshalJson();
  if (!quoted) {
    auto written = writeJson(JsonValue::ownJson(dateTime));
    return Failure{written ? std::move(quoted).error().text : std::move(written).error().text};
  }
  return quoted->substr(1, quoted->size() - 2);
}

// Grants every buffer at once: a single open is bounded by the reader's own limits.
class UnboundedGate final : public rpm::MemoryGate {
 public:
  bool acquire(std::size_t /*bytes*/) override { return true; }
  void release(std::size_t /*bytes*/) override {}
};

}  // namespace

std::span<std::uint8_t> readAheadBuffer() {
  thread_local std::vector<std::uint8_t> buffer;
  // Without the memory, a byte at a time still reads the package, one request per part.
  thread_local std::array<std::uint8_t, 1> byte;
  if (buffer.empty()) {
    try {
      buffer.resize(batch::kReadAheadBytes);
    } catch (const std::bad_alloc&) {
      return byte;
    }
  }
  return buffer;
}

Result<rpm::Package, rpm::Error> openPackageFile(const std::string& path) {
  static UnboundedGate gate;
  // A thread that reads large packages one after another reads each into the memory of the
  // one before, already backed; mapping and faulting in megabytes anew costs more than the read.
  thread_local const bool keeping = [] {
    rpm::keepFreedBuffers(kKeptBufferBytes);
    return true;
  }();
  static_cast<void>(keeping);
  return rpm::openPackage(path, gate, readAheadBuffer());
}

PackageRecord makeRecord(rpm::Package package, SharedLocalZone& localZone) {
  const rpm::Metadata metadata = rpm::readMetadata(package);
  const DateTime builtAt =
      metadata.buildTime
          ? DateTime::at(*metadata.buildTime, localZone.zone().offsetAt(*metadata.buildTime))
          : DateTime::zero();
  return {std::move(package), metadata, dateText(builtAt)};
}

SharedLocalZone& currentLocalZone() {
  // Each zone keeps its own copy of the value, which it refers to.
  struct Zone {
    std::optional<std::string> tzValue;
    std::unique_ptr<SharedLocalZone> zone;
  };
  static auto& zones = *new std::map<std::optional<std::string>, Zone>();
  static Zone* last = nullptr;

  const char* tz = std::getenv("TZ");
  std::optional<std::string> value;
  if (tz != nullptr) value.emplace(tz);
  if (last != nullptr && last->tzValue == value) return *last->zone;
  auto [place, added] = zones.try_emplace(value);
  Zone& zone = place->second;
  if (added) {
    zone.tzValue = value;
    zone.zone = std::make_unique<SharedLocalZone>(
        zone.tzValue ? std::optional<std::string_view>(*zone.tzValue) : std::nullopt);
  }
  last = &zone;
  return *zone.zone;
}

}  // namespace pkgpeek::python
