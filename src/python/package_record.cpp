#include "python/package_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/date_time.h"
#include "json/json_value.h"
#include "json/json_writer.h"
#include "pkgpeek/rpm/reader.h"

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

}  // namespace

Result<rpm::Package, rpm::Error> openPackageFile(const std::string& path,
                                                 rpm::Interruption& interruption) {
  // A thread that reads large packages one after another reads each into the memory of the
  // one before, already backed; mapping and faulting in megabytes anew costs more than the read.
  thread_local rpm::Reader reader(
      {.readAheadBytes = rpm::kDefaultReadAheadBytes, .keepFreedBytes = kKeptBufferBytes});
  return reader.open(path, interruption);
}

PackageRecord makeRecord(rpm::Package package, SharedLocalZone& localZone, bool check) {
  const rpm::Metadata metadata = rpm::readMetadata(package);
  const DateTime builtAt =
      metadata.buildTime
          ? DateTime::at(*metadata.buildTime, localZone.zone().offsetAt(*metadata.buildTime))
          : DateTime::zero();
  std::optional<CheckRecord> checked;
  if (check) {
    checked.emplace(CheckRecord{check::checkPackage(package), std::nullopt, {}, std::nullopt});
    const auto createdText = [&localZone](const check::Signature& signature) {
      std::optional<Result<std::string>> text;
      if (signature.facts) {
        const std::uint32_t created = signature.facts->created;
        text = dateText(DateTime::at(created, localZone.zone().offsetAt(created)));
      }
      return text;
    };
    if (checked->facts.signature) checked->created = createdText(*checked->facts.signature);
    if (checked->facts.signatures) {
      for (const check::Signature& signature : *checked->facts.signatures) {
        checked->signaturesCreated.push_back(createdText(signature));
      }
    }
  }
  return {std::move(package), metadata, dateText(builtAt), std::move(checked)};
}

std::shared_ptr<SharedLocalZone> currentLocalZone() {
  // A zone with its own copy of the value of TZ, which it refers to.
  struct Zone {
    explicit Zone(const char* value)
        : tzValue(value != nullptr ? std::optional<std::string>(value) : std::nullopt),
          zone(tzValue ? std::optional<std::string_view>(*tzValue) : std::nullopt) {}
    std::optional<std::string> tzValue;
    SharedLocalZone zone;
  };
  // The zones of the last values seen, the latest first. Never destroyed: a thread that the
  // interpreter lets go at its exit may still ask for its zone.
  static auto& kept = *new std::array<std::shared_ptr<Zone>, kKeptZones>;

  const char* tz = std::getenv("TZ");
  const auto same = [tz](const std::shared_ptr<Zone>& zone) {
    return zone != nullptr && (tz == nullptr ? !zone->tzValue : zone->tzValue == tz);
  };
  auto found = std::find_if(kept.begin(), kept.end(), same);
  if (found == kept.end()) {
    found = kept.end() - 1;
    *found = std::make_shared<Zone>(tz);
  }
  std::rotate(kept.begin(), found, found + 1);
  return {kept.front(), &kept.front()->zone};
}

}  // namespace pkgpeek::python
