#include "batch/input_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/system_error_text.h"
#include "batch/installed_inputs.h"
#include "batch/repository_inputs.h"
#include "pkgpeek/result.h"

namespace pkgpeek::batch {
namespace {

constexpr std::string_view kPackageSuffix = ".rpm";
constexpr std::string_view kDirectoryFailurePrefix = "Could not read directory: ";
constexpr std::size_t kListReadBytes = 65536;
// Far above any path the system takes; a list without separators must not fill the memory.
constexpr std::size_t kMaxListEntryBytes = 1 << 20;
// Ancestors of the directory being read whose handles stay open, so that shallow trees are
// walked without opening any directory twice.
constexpr std::size_t kKeptAncestors = 8;
constexpr std::size_t kMinHandleBudget = 32;
constexpr std::size_t kMaxHandleBudget = 4096;
constexpr std::chrono::seconds kHandlePatience{1};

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

// A directory that cannot be walked: the text after kDirectoryFailurePrefix, and its errno.
struct WalkFailure {
  std::string text;
  int error = 0;
};

WalkFailure systemFailure(const char* operation, const std::string& path, int error) {
  return {systemErrorText(operation, path, error), error};
}

// The subdirectories and package files of the directory open at fd, sorted, or the failure.
// The stream reads a duplicate of fd, which stays open.
Result<std::vector<DirectoryEntry>, WalkFailure> readDirectory(int fd, const std::string& path) {
  const int streamFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (streamFd < 0) return systemFailure("open", path, errno);
  const DirectoryStream stream(::fdopendir(streamFd));
  if (stream.get() == nullptr) {
    const int error = errno;
    ::close(streamFd);
    return systemFailure("open", path, error);
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return systemFailure("read", path, errno);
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

// The live directory handles, and the walk waiting for fewer.
struct HandleCount {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t live = 0;
  std::uint64_t releases = 0;
  bool walkWaiting = false;
};

HandleCount& handleCount() {
  static HandleCount count;
  return count;
}

// How many directory handles may live at once: a quarter of the open files allowed, the rest
// left to the packages being read and the output. Settled on the first walk.
std::size_t handleBudget() {
  static const std::size_t budget = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMinHandleBudget;
    if (limit.rlim_cur == RLIM_INFINITY) return kMaxHandleBudget;
    return std::clamp<std::size_t>(limit.rlim_cur / 4, kMinHandleBudget, kMaxHandleBudget);
  }();
  return budget;
}

}  // namespace

// The walk of one directory tree, an input at a time. Directories are opened relative to
// their parents; the path of the directory on top of the stack is built up in path_ as the
// walk goes down and cut back as it comes up.
class InputListing::Walk {
 public:
  Walk(const std::string& root, ListingHook& hook) : path_(root), hook_(hook) {}

  // The next package or failure of the walk; nullopt at its end.
  std::optional<Input> next() {
    if (!started_) {
      started_ = true;
      if (std::optional<Input> failure = enterRoot()) return failure;
    }
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.next == top.entries.size()) {
        if (std::optional<Input> failure = leaveTop()) return failure;
        continue;
      }
      DirectoryEntry& entry = top.entries[top.next++];
      if (!entry.isDirectory) return Input{joined(entry.key), std::nullopt, top.handle};
      entry.key.pop_back();
      if (std::optional<Input> failure = enterChild(entry.key)) return failure;
    }
    return std::nullopt;
  }

 private:
  // A directory being walked: its sorted entries and the next one to visit. The top frame's
  // handle is always open; those of the frames below are closed beyond the nearest few.
  struct Frame {
    std::string name;  // in its parent; empty for the walk's root
    std::size_t pathLength;
    dev_t device;
    ino_t inode;
    std::shared_ptr<const DirectoryHandle> handle;
    std::vector<DirectoryEntry> entries;
    std::size_t next = 0;
  };

  std::string joined(std::string_view name) const {
    std::string path = path_;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
  }

  // The failure of the directory at path, as an input.
  static Input fail(std::string path, WalkFailure failure) {
    return Input{std::move(path), SystemError{failure.error, std::string(kDirectoryFailurePrefix) +
                                                                 std::move(failure.text)}};
  }

  // Waits while the directory handles alive are as many as the budget allows. The walk holds
  // only a few of them, so the others belong to inputs whose lines are still to be formed. A
  // sink that has stopped may never let its inputs go: when none is let go for kHandlePatience
  // the walk goes on, and waits again only once one has been.
  void awaitHandleRoom() {
    HandleCount& count = handleCount();
    std::unique_lock lock(count.mutex);
    if (count.live < handleBudget() || count.releases == releasesWhenStalled_) return;
    lock.unlock();
    hook_.beforeWaiting();
    lock.lock();
    count.walkWaiting = true;
    while (count.live >= handleBudget()) {
      const std::uint64_t before = count.releases;
      const bool released = count.released.wait_for(lock, kHandlePatience, [&] {
        return count.live < handleBudget() || count.releases != before;
      });
      if (!released) {
        releasesWhenStalled_ = count.releases;
        break;
      }
    }
    count.walkWaiting = false;
  }

  // Opens a directory for the walk; the identity it is recorded under, or the errno.
  struct Opened {
    std::shared_ptr<const DirectoryHandle> handle;
    struct stat status;
    int error = 0;
  };
  Opened openDirectory(int parentFd, const char* name, int flags) {
    awaitHandleRoom();
    Opened opened{};
    int fd;
    do {
      fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      opened.error = errno;
      return opened;
    }
    opened.handle = std::make_shared<const DirectoryHandle>(fd);
    if (::fstat(fd, &opened.status) != 0) {
      opened.error = errno;
      opened.handle.reset();
    }
    return opened;
  }

  // Reads the directory opened as path onto the stack; its failure otherwise.
  std::optional<Input> push(Opened opened, std::string name, std::string path) {
    if (opened.error != 0) return fail(path, systemFailure("open", path, opened.error));
    auto entries = readDirectory(opened.handle->fd(), path);
    if (!entries) return fail(std::move(path), std::move(entries).error());
    frames_.push_back(Frame{std::move(name), path.size(), opened.status.st_dev,
                            opened.status.st_ino, std::move(opened.handle), std::move(*entries),
                            0});
    path_ = std::move(path);
    closeFarAncestor(frames_.size() - 1);
    return std::nullopt;
  }

  std::optional<Input> enterRoot() {
    hook_.beforeWaiting();
    Opened root = openDirectory(AT_FDCWD, path_.c_str(), 0);
    return push(std::move(root), {}, path_);
  }

  // Links to directories are not followed, also when one has just taken a directory's place.
  std::optional<Input> enterChild(const std::string& name) {
    hook_.beforeWaiting();
    Opened child = openDirectory(frames_.back().handle->fd(), name.c_str(), O_NOFOLLOW);
    return push(std::move(child), name, joined(name));
  }

  // Closes the handle of the frame kKeptAncestors below the one at index, unless it is the
  // root's, which stays open for finding moved ancestors again.
  void closeFarAncestor(std::size_t index) {
    if (index > kKeptAncestors) frames_[index - kKeptAncestors].handle.reset();
  }

  bool isListed(const Opened& opened, const Frame& frame) const {
    return opened.error == 0 && opened.status.st_dev == frame.device &&
           opened.status.st_ino == frame.inode;
  }

  // Pops the top frame and opens the new top again if its handle was closed: through "..",
  // or, when that is no longer the directory listed, by names from the nearest open ancestor.
  std::optional<Input> leaveTop() {
    const std::shared_ptr<const DirectoryHandle> below = std::move(frames_.back().handle);
    frames_.pop_back();
    if (frames_.empty()) return std::nullopt;
    Frame& top = frames_.back();
    path_.resize(top.pathLength);
    if (top.handle) return std::nullopt;
    hook_.beforeWaiting();
    Opened parent = openDirectory(below->fd(), "..", 0);
    if (isListed(parent, top)) {
      top.handle = std::move(parent.handle);
      return std::nullopt;
    }
    return reopenByNames(frames_.size() - 1);
  }

  // Opens the frames up to the one at index again, name by name from the nearest open one.
  // The first that is not the directory listed, with those above it, leaves the walk, its
  // failure handed on.
  std::optional<Input> reopenByNames(std::size_t index) {
    std::size_t open = index;
    while (!frames_[open].handle) --open;  // the root's handle is never closed
    for (std::size_t k = open + 1; k <= index; ++k) {
      Opened opened =
          openDirectory(frames_[k - 1].handle->fd(), frames_[k].name.c_str(), O_NOFOLLOW);
      if (!isListed(opened, frames_[k])) {
        std::string path = path_.substr(0, frames_[k].pathLength);
        WalkFailure failure = opened.error != 0
                                  ? systemFailure("open", path, opened.error)
                                  : WalkFailure{"open " + path + ": replaced during the walk", 0};
        frames_.resize(k);
        path_.resize(frames_.back().pathLength);
        return fail(std::move(path), std::move(failure));
      }
      frames_[k].handle = std::move(opened.handle);
      closeFarAncestor(k);
    }
    return std::nullopt;
  }

  std::string path_;
  ListingHook& hook_;
  bool started_ = false;
  std::vector<Frame> frames_;
  std::optional<std::uint64_t> releasesWhenStalled_;
};

DirectoryHandle::DirectoryHandle(int fd) : fd_(fd) {
  HandleCount& count = handleCount();
  const std::lock_guard lock(count.mutex);
  ++count.live;
}

DirectoryHandle::~DirectoryHandle() {
  ::close(fd_);
  HandleCount& count = handleCount();
  const std::lock_guard lock(count.mutex);
  --count.live;
  ++count.releases;
  if (count.walkWaiting) count.released.notify_all();
}

// A list of paths, an entry at a time.
class InputListing::ListReader {
 public:
  ListReader(int fd, char separator, ListingHook& hook)
      : fd_(fd), separator_(separator), hook_(hook), buffer_(kListReadBytes) {}

  // The next entry; nullopt at the end of the list or when it failed (error()).
  std::optional<Input> next() {
    for (;;) {
      while (position_ != end_) {
        const char* stop = std::find(position_, end_, separator_);
        entry_.append(position_, stop);
        if (entry_.size() > kMaxListEntryBytes) {
          error_ = ENAMETOOLONG;
          return std::nullopt;
        }
        position_ = stop == end_ ? end_ : stop + 1;
        if (stop != end_ && !entry_.empty()) return Input{std::exchange(entry_, std::string()), {}};
      }
      if (atEnd_) return std::nullopt;
      hook_.beforeWaiting();
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return std::nullopt;
      }
      if (got == 0) {
        atEnd_ = true;
        if (!entry_.empty()) return Input{std::exchange(entry_, std::string()), {}};
        return std::nullopt;
      }
      position_ = buffer_.data();
      end_ = position_ + got;
    }
  }

  // The errno of a failed read, ENAMETOOLONG for an entry of more than a mebibyte; 0 else.
  int error() const { return error_; }

 private:
  int fd_;
  char separator_;
  ListingHook& hook_;
  std::vector<char> buffer_;
  const char* position_ = nullptr;
  const char* end_ = nullptr;
  std::string entry_;
  bool atEnd_ = false;
  int error_ = 0;
};

InputListing::InputListing(std::vector<std::string> paths, std::vector<int> listFds, char separator,
                           ListingHook& hook, std::vector<RepositorySource> repositories,
                           std::vector<std::uint64_t> headerBytes,
                           std::vector<DatabaseSource> databases)
    : paths_(std::move(paths)),
      listFds_(std::move(listFds)),
      separator_(separator),
      hook_(hook),
      repositories_(std::move(repositories)),
      headerBytes_(std::move(headerBytes)),
      databases_(std::move(databases)) {}

InputListing::~InputListing() = default;

std::optional<Input> InputListing::next() {
  if (ended_) return std::nullopt;
  try {
    std::optional<Input> input = step();
    if (!input) ended_ = true;
    return input;
  } catch (const std::bad_alloc&) {
    end_.outOfMemory = true;
    ended_ = true;
    walk_.reset();
    list_.reset();
    repository_.reset();
    records_.reset();
    return std::nullopt;
  }
}

std::optional<Input> InputListing::step() {
  for (;;) {
    if (std::optional<Input> input = fromOpenSource()) return input;
    if (ended_) return std::nullopt;
    const bool repositoryDue = nextRepository_ < repositories_.size() &&
                               repositories_[nextRepository_].beforePath <= nextPath_;
    const bool databaseDue =
        nextDatabase_ < databases_.size() && databases_[nextDatabase_].beforePath <= nextPath_;
    if (repositoryDue &&
        (!databaseDue || repositories_[nextRepository_].order < databases_[nextDatabase_].order)) {
      repository_ = std::make_unique<RepositoryListing>(repositories_[nextRepository_++], hook_);
    } else if (databaseDue) {
      records_ =
          std::make_unique<DatabaseRecords>(std::move(databases_[nextDatabase_++].path), hook_);
    } else if (nextPath_ < paths_.size()) {
      if (std::optional<Input> input = openPath()) return input;
    } else if (nextList_ < listFds_.size()) {
      list_ = std::make_unique<ListReader>(listFds_[nextList_++], separator_, hook_);
    } else {
      return std::nullopt;
    }
  }
}

std::optional<Input> InputListing::fromOpenSource() {
  if (walk_) {
    if (std::optional<Input> input = walk_->next()) return input;
    walk_.reset();
  }
  if (repository_) {
    if (std::optional<Input> input = repository_->next()) return input;
    repository_.reset();
  }
  if (list_) {
    if (std::optional<Input> input = list_->next()) return input;
    const int error = list_->error();
    list_.reset();
    if (error != 0) {
      end_.listError = error;
      end_.failedList = nextList_ - 1;
      ended_ = true;
      return std::nullopt;
    }
  }
  if (records_) {
    if (std::optional<Input> input = records_->next()) return input;
    records_.reset();
  }
  return std::nullopt;
}

std::optional<Input> InputListing::openPath() {
  const std::string& path = paths_[nextPath_++];
  hook_.beforeWaiting();
  struct stat status {};
  const bool isDirectory = !path.empty() && path.find('\0') == std::string::npos &&
                           ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  if (isDirectory) {
    walk_ = std::make_unique<Walk>(path, hook_);
    return std::nullopt;
  }
  Input input{path, {}};
  if (nextPath_ <= headerBytes_.size()) input.headerBytes = headerBytes_[nextPath_ - 1];
  return input;
}

bool walkDirectory(const std::string& directory, InputSink& sink) {
  InputListing::Walk walk(directory, sink);
  while (std::optional<Input> input = walk.next()) {
    if (!sink.add(std::move(*input))) return false;
  }
  return true;
}

bool listPaths(std::span<const std::string> paths, InputSink& sink) {
  InputListing listing(std::vector<std::string>(paths.begin(), paths.end()), {}, '\n', sink);
  while (std::optional<Input> input = listing.next()) {
    if (!sink.add(std::move(*input))) return false;
  }
  if (listing.end().outOfMemory) throw std::bad_alloc();
  return true;
}

int listFromFile(int fd, char separator, InputSink& sink) {
  InputListing::ListReader list(fd, separator, sink);
  while (std::optional<Input> input = list.next()) {
    if (!sink.add(std::move(*input))) return 0;
  }
  return list.error();
}

}  // namespace pkgpeek::batch
