#include "scan/input_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkgpeek/result.h"
#include "rpm/system_error.h"

namespace pkgpeek::scan {
namespace {

constexpr std::string_view kPackageSuffix = ".rpm";
constexpr std::string_view kDirectoryFailurePrefix = "Could not read directory: ";
constexpr std::size_t kListReadBytes = 65536;
// Far above any path the system takes; a list without separators must not fill the memory.
constexpr std::size_t kMaxListEntryBytes = 1 << 20;

struct DirectoryEntry {
  // The name, with a "/" after a directory's: sorting these keys sorts the full paths.
  std::string key;
  bool isDirectory;
};

// What a directory entry is, following a symbolic link only to a file: a directory (never
// through a link), a package file (a regular file named *.rpm, also through a link), or
// something the walk leaves out.
enum class EntryKind { kDirectory, kPackage, kOther };

EntryKind classify(int directoryFd, const dirent& entry) {
  const std::string_view name = entry.d_name;
  const bool packageName = name.ends_with(kPackageSuffix);
  unsigned char type = entry.d_type;
  struct stat status {};
  if (type == DT_UNKNOWN) {
    if (::fstatat(directoryFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return EntryKind::kOther;
    }
    type = S_ISDIR(status.st_mode)   ? DT_DIR
           : S_ISREG(status.st_mode) ? DT_REG
           : S_ISLNK(status.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
  }
  if (type == DT_DIR) return EntryKind::kDirectory;
  if (!packageName) return EntryKind::kOther;
  if (type == DT_REG) return EntryKind::kPackage;
  if (type == DT_LNK && ::fstatat(directoryFd, entry.d_name, &status, 0) == 0 &&
      S_ISREG(status.st_mode)) {
    return EntryKind::kPackage;
  }
  return EntryKind::kOther;
}

// Closes the directory stream however the read ends.
class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* stream) : stream_(stream) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (stream_ != nullptr) ::closedir(stream_);
  }
  DIR* get() const { return stream_; }

 private:
  DIR* stream_;
};

// The directory's subdirectories and package files, sorted, or the failure's text.
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Failure{rpm::systemErrorText("open", path, errno)};
  const DirectoryStream stream(::fdopendir(fd));
  if (stream.get() == nullptr) {
    const int error = errno;
    ::close(fd);
    return Failure{rpm::systemErrorText("open", path, error)};
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Failure{rpm::systemErrorText("read", path, errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    switch (classify(fd, *entry)) {
      case EntryKind::kDirectory:
        entries.push_back({std::string(name) + "/", true});
        break;
      case EntryKind::kPackage:
        entries.push_back({std::string(name), false});
        break;
      case EntryKind::kOther:
        break;
    }
  }
  // std::string compares as unsigned bytes.
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.key < b.key; });
  return entries;
}

std::string joinPath(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// A directory being walked: its sorted entries and the next one to visit.
struct OpenDirectory {
  std::string path;
  std::vector<DirectoryEntry> entries;
  std::size_t next = 0;
};

// Reads the directory onto the stack, or hands on its failure.
bool enter(std::string path, std::vector<OpenDirectory>& stack, InputSink& sink) {
  sink.beforeWaiting();
  auto entries = readDirectory(path);
  if (!entries) {
    return sink.take(ScanInput{std::move(path),
                               std::string(kDirectoryFailurePrefix) + std::move(entries).error()});
  }
  stack.push_back(OpenDirectory{std::move(path), std::move(*entries), 0});
  return true;
}

}  // namespace

bool walkDirectory(const std::string& directory, InputSink& sink) {
  // Depth first without recursion, each directory closed before its children are opened, so
  // neither the stack nor the open descriptors grow with the depth of the tree.
  std::vector<OpenDirectory> stack;
  if (!enter(directory, stack, sink)) return false;
  while (!stack.empty()) {
    OpenDirectory& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    DirectoryEntry& entry = top.entries[top.next++];
    if (entry.isDirectory) {
      entry.key.pop_back();
      std::string path = joinPath(top.path, entry.key);
      if (!enter(std::move(path), stack, sink)) return false;
    } else if (!sink.take(ScanInput{joinPath(top.path, entry.key), {}})) {
      return false;
    }
  }
  return true;
}

bool listPaths(std::span<const std::string> paths, InputSink& sink) {
  for (const std::string& path : paths) {
    sink.beforeWaiting();
    struct stat status {};
    const bool isDirectory = !path.empty() && path.find('\0') == std::string::npos &&
                             ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    if (isDirectory ? !walkDirectory(path, sink) : !sink.take(ScanInput{path, {}})) {
      return false;
    }
  }
  return true;
}

int listFromFile(int fd, char separator, InputSink& sink) {
  std::vector<char> buffer(kListReadBytes);
  std::string entry;
  for (;;) {
    sink.beforeWaiting();
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    const char* position = buffer.data();
    const char* const end = position + got;
    while (position != end) {
      const char* stop = std::find(position, end, separator);
      entry.append(position, stop);
      if (entry.size() > kMaxListEntryBytes) return ENAMETOOLONG;
      if (stop == end) break;
      position = stop + 1;
      if (!entry.empty() && !sink.take(ScanInput{std::move(entry), {}})) return 0;
      entry.clear();
    }
  }
  if (!entry.empty()) sink.take(ScanInput{std::move(entry), {}});
  return 0;
}

}  // namespace pkgpeek::scan
