#include "zoneinfo/time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/file_descriptor.h"
#include "refused_allocation.h"

namespace pkgpeek {
namespace {

using pkgpeek::Failure;
using pkgpeek::Result;

// The whole content of a regular file of at most kMaxZoneFileBytes. The type is looked at by
// path before anything is opened: opening a FIFO would release a writer waiting on it, and
// opening a device can act on the device. Whatever the path names by the time of the open,
// O_NONBLOCK keeps a FIFO from waiting for a writer and O_NOCTTY keeps a terminal from
// becoming the controlling one, and the descriptor is checked again. The size check before
// allocating trusts st_size only as an upper bound: a file that grows meanwhile is read no
// further than the limit.
Result<std::string> readRegularFile(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
    return Failure{"zone file is not a regular file"};
  }
  FileDescriptor file(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Failure{"cannot open zone file"};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Failure{"zone file is not a regular file"};
  }
  if (status.st_size < 0 || status.st_size > kMaxZoneFileBytes) {
    return Failure{"zone file is too large"};
  }
  std::string content(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > static_cast<std::size_t>(kMaxZoneFileBytes)) {
        return Failure{"zone file is too large"};
      }
      content.resize(std::min(content.size() * 2, static_cast<std::size_t>(kMaxZoneFileBytes) + 1));
    }
    const ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure{"cannot read zone file"};
    }
    filled += static_cast<std::size_t>(got);
    // Exactly the size the status gave, short of the request: the end of an ordinary file,
    // which asking again would only confirm. (Files of the kernel's own file systems may
    // state another size; they are read to the end.)
    if (filled == static_cast<std::size_t>(status.st_size) && filled < content.size()) break;
  }
  content.resize(filled);
  return content;
}

// directory "/" name, with no doubled "/" when the directory already ends in one.
std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

Result<TimeZone> loadTimeZoneFile(const char* path) {
  return failOnRefusedAllocation<TimeZone>([path]() -> Result<TimeZone> {
    auto content = readRegularFile(path);
    if (!content) return Failure{std::move(content).error().text};
    auto zone = TzifZone::parse(*content);
    if (!zone) return Failure{std::move(zone).error().text};
    return TimeZone(std::move(*zone));
  });
}

const TimeZone& LocalTimeZone::zone() {
  if (!zone_) {
    // The paths that settling builds can be refused memory too; the zone is then UTC.
    try {
      zone_ = settle();
    } catch (const std::bad_alloc&) {
      zone_.emplace();
    }
  }
  return *zone_;
}

TimeZone LocalTimeZone::settle() const {
  const auto loadOrUtc = [](const std::string& path) {
    auto zone = loadTimeZoneFile(path.c_str());
    return zone ? std::move(*zone) : TimeZone();
  };
  if (!tzValue_) return loadOrUtc(std::string(sources_.localTimeFile));
  std::string_view value = *tzValue_;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty() || value == "UTC") return TimeZone();
  if (value.starts_with('/')) return loadOrUtc(std::string(value));
  for (const std::string_view directory : sources_.zoneDirectories) {
    if (auto zone = loadTimeZoneFile(joinPath(directory, value).c_str())) return std::move(*zone);
  }
  return TimeZone();
}

std::optional<std::string_view> findTzValue(const char* const* envp) {
  if (envp == nullptr) return std::nullopt;
  for (; *envp != nullptr; ++envp) {
    const std::string_view entry(*envp);
    if (entry.starts_with("TZ=")) return entry.substr(3);
  }
  return std::nullopt;
}

const TimeZone& SharedLocalZone::zone() {
  std::call_once(settleOnce_, [this] {
    zone_.zone();
    settled_.store(true, std::memory_order_release);
  });
  return zone_.zone();
}

}  // namespace pkgpeek
