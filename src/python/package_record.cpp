#include "python/package_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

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

// Closes a descriptor when it goes out of scope.
struct ClosingFd {
  int fd;
  ~ClosingFd() { ::close(fd); }
};

// The first bytes of the regular file at path, up to kFirstReadBytes, and its size; nullopt
// when it is not a regular file or a call fails, so that the reader takes over.
std::optional<std::uint64_t> readFirstBytes(const std::string& path,
                                            std::vector<std::uint8_t>& buffer) {
  // Without waiting: a named pipe is left to the reader, which waits for its writer.
  const ClosingFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFirstReadBytes)));
  ssize_t got;
  do {
    got = ::read(file.fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0 || static_cast<std::size_t>(got) != buffer.size()) return std::nullopt;
  return size;
}

}  // namespace

Result<rpm::Package, rpm::Error> openPackageFile(const std::string& path) {
  thread_local std::vector<std::uint8_t> buffer;
  const std::optional<std::uint64_t> size = readFirstBytes(path, buffer);
  if (!size) return rpm::openPackage(path);
  auto opened = rpm::openPackage(buffer, path);
  // A failure in the bytes read is the file's own, but for the end of those bytes.
  if (!opened && opened.error().kind == rpm::ErrorKind::kTruncated && *size > buffer.size()) {
    return rpm::openPackage(path);
  }
  return opened;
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
  static std::map<std::optional<std::string>, Zone> zones;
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
