#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_descriptor.h"
#include "pkgpeek/remote.h"
#include "pkgpeek/rpm/reader.h"
#include "pkgpeek/version.h"
#include "remote/whole_file.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMaxRedirects = 10;
constexpr milliseconds kConnectTimeout{10000};
constexpr milliseconds kFirstPause{250};
// Fetched headers from this size on are opened from a memory file (openFetched).
constexpr std::size_t kMemoryFileFrom = std::size_t{1} << 20;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The header's value without the blanks around it and the line's end.
std::string_view headerValue(std::string_view line, std::size_t nameLength) {
  std::string_view value = line.substr(nameLength);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.remove_suffix(1);
  }
  return value;
}

// The bytes fetched, in room made beforehand. Grown with realloc, which moves a large block's
// pages (mremap) instead of copying them into a second block, so that a header growing to
// tens of MiB is never held twice.
class FetchedBytes {
 public:
  FetchedBytes() = default;
  FetchedBytes(const FetchedBytes&) = delete;
  FetchedBytes& operator=(const FetchedBytes&) = delete;
  ~FetchedBytes() { std::free(data_); }

  std::size_t size() const { return size_; }
  operator std::span<const std::uint8_t>() const { return {data_, size_}; }
  // Room for capacity bytes in all; false when the memory cannot be had.
  bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }
  // Within the room reserved.
  void append(const char* data, std::size_t length) {
    std::memcpy(data_ + size_, data, length);
    size_ += length;
  }
  void truncate(std::size_t size) { size_ = std::min(size_, size); }
  void clear() { size_ = 0; }
  // Frees the memory.
  void release() {
    std::free(std::exchange(data_, nullptr));
    size_ = capacity_ = 0;
  }
  // Fills `size` bytes of room with fill(room); false when either fails.
  template <class Fill>
  bool refill(std::size_t size, Fill fill) {
    if (!reserve(size) || !fill(std::span<std::uint8_t>(data_, size))) return false;
    size_ = size;
    return true;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Why a transfer is held back, waiting for its owner's allowance.
enum class Held {
  kNo,
  kStart,   // its next request is not started
  kAnswer,  // its answer is paused
  kOpen,    // its package is not opened
};

// What making room in a transfer's buffer came to.
enum class Room { kMade, kRefused, kNoMemory };

// One package: its requests, one after another, on one easy handle.
struct Transfer {
  std::string url;
  std::string shownUrl;
  std::uint64_t token = 0;
  std::uint64_t sequence = 0;  // the order in which transfers were added
  CURL* easy = nullptr;
  bool started = false;  // a request has been made: the deadline runs from the first
  bool inMulti = false;  // a request is under way
  // Runs from the first request; moved on by the time held back.
  Clock::time_point deadline;
  Clock::time_point startAt;  // a retry waits for its pause
  unsigned failures = 0;      // attempts that timed out or met a 5xx answer
  unsigned restarts = 0;      // reads started over because the file changed
  // The file's bytes from its start, and the request in flight: [requestStart, requestEnd).
  FetchedBytes bytes;
  std::uint64_t requestStart = 0;
  std::uint64_t requestEnd = 0;
  // The end of the first range: kFirstRangeBytes, or the extent its owner knows.
  std::uint64_t firstRangeEnd = kFirstRangeBytes;
  // What the answer from the file's first byte told of the file: a later range must come
  // from the same file. ETag is kept only when strong, as If-Range takes it.
  std::string etag;
  std::string lastModified;
  std::uint64_t fileLength = 0;  // 0: not told
  curl_slist* ifRange = nullptr;
  // Of the answer being received.
  long status = 0;
  long statusLine = 0;  // the code of the last status line, a redirect's or the final one's
  bool statusSeen = false;
  bool rangeSeen = false;
  std::uint64_t rangeStart = 0;
  std::uint64_t rangeTotal = 0;  // the file's length in Content-Range; 0: not told
  std::string answerEtag;
  std::string answerLastModified;
  bool enough = false;      // every byte the open can read is in
  bool unwanted = false;    // an answer whose body is not wanted (an error status)
  bool otherRange = false;  // a 206 answer for a range not asked for
  bool changed = false;     // a 206 answer from a file other than the first answer's
  bool downgrade = false;   // a redirect from https to http, refused
  bool outOfMemory = false;
  std::uint64_t dropped = 0;  // body bytes read and not kept
  // The memory of the transfer: the bytes of `bytes` granted (its capacity is at least as
  // much), and those granted for its Package.
  Session::Allowance* allowance = nullptr;  // nullptr: everything is granted
  std::size_t granted = 0;
  std::size_t packageGranted = 0;
  Held held = Held::kNo;
  Clock::time_point heldSince;
  std::size_t wanted = 0;  // kAnswer: the bytes the paused answer waits for

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(ifRange);
  }

  // Room in bytes for target bytes in all: what is not granted yet is asked for first.
  Room makeRoom(std::size_t target) {
    if (target <= granted) return Room::kMade;
    const std::size_t more = target - granted;
    if (allowance != nullptr && !allowance->grant(token, more)) return Room::kRefused;
    if (!bytes.reserve(target)) {
      if (allowance != nullptr) allowance->release(token, more);
      return Room::kNoMemory;
    }
    granted = target;
    return Room::kMade;
  }

  // The package's share of the allowance: as many bytes as were fetched, which the open copies.
  bool grantPackage() {
    const std::size_t more = bytes.size() > packageGranted ? bytes.size() - packageGranted : 0;
    if (more == 0) return true;
    if (allowance != nullptr && !allowance->grant(token, more)) return false;
    packageGranted += more;
    return true;
  }

  // Holds the transfer back from now, unless it is already.
  void holdBack(Held why) {
    if (held == Held::kNo) heldSince = Clock::now();
    held = why;
  }

  // Ends a hold: its time is not counted in the deadline.
  void endHold() {
    if (held == Held::kNo) return;
    deadline += Clock::now() - heldSince;
    held = Held::kNo;
  }

  void beginAnswer() {
    status = 0;
    statusSeen = false;
    rangeSeen = false;
    rangeTotal = 0;
    answerEtag.clear();
    answerLastModified.clear();
  }

  // The answer now starting from the file's first byte describes the file read; its
  // validators are moved, so that nothing is allocated.
  void keepValidators() {
    etag = answerEtag.starts_with("W/") ? std::string() : std::move(answerEtag);
    lastModified = std::move(answerLastModified);
    fileLength = rangeTotal;
  }

  // Whether the answer, for a later range, names another file than the first answer did.
  bool fromAnotherFile() const {
    return (!etag.empty() && !answerEtag.empty() && answerEtag != etag) ||
           (!lastModified.empty() && !answerLastModified.empty() &&
            answerLastModified != lastModified) ||
           (fileLength != 0 && rangeTotal != 0 && rangeTotal != fileLength);
  }

  // Back to the first range, forgetting what was read.
  void startOver() {
    bytes.clear();
    requestStart = 0;
    requestEnd = firstRangeEnd;
    etag.clear();
    lastModified.clear();
    fileLength = 0;
  }
};

// Content-Range: bytes <first>-<last>/<length or *>
void readContentRange(Transfer& transfer, std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (!startsWithNoCase(value, "bytes ")) return;
  value.remove_prefix(6);
  std::uint64_t first = 0;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), first);
  if (parsed.ec != std::errc() || parsed.ptr == value.data()) return;
  transfer.rangeSeen = true;
  transfer.rangeStart = first;
  const std::size_t slash = value.find('/');
  std::uint64_t total = 0;
  if (slash != std::string_view::npos &&
      std::from_chars(value.data() + slash + 1, value.data() + value.size(), total).ec ==
          std::errc()) {
    transfer.rangeTotal = total;
  }
}

// "HTTP/<version> <code> ...": the code, or 0.
long statusCode(std::string_view line) {
  const std::size_t space = line.find(' ');
  long code = 0;
  if (space == std::string_view::npos) return 0;
  std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
  return code;
}

// Whether a redirect answered to the request in transfer would leave https for http. A
// Location without a scheme keeps the request's.
bool leavesHttps(const Transfer& transfer, std::string_view location) {
  if (!startsWithNoCase(location, "http:")) return false;
  const char* current = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &current);
  return current != nullptr && startsWithNoCase(current, "https:");
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each answer (a redirect's, the last one's) starts with its status line.
  if (line.starts_with("HTTP/")) {
    transfer.beginAnswer();
    transfer.statusLine = statusCode(line);
  } else if (startsWithNoCase(line, "content-range:")) {
    readContentRange(transfer, line.substr(14));
  } else if (startsWithNoCase(line, "etag:") || startsWithNoCase(line, "last-modified:")) {
    const bool isEtag = startsWithNoCase(line, "etag:");
    try {
      (isEtag ? transfer.answerEtag : transfer.answerLastModified) =
          headerValue(line, isEtag ? 5 : 14);
    } catch (const std::bad_alloc&) {
      transfer.outOfMemory = true;
      return 0;
    }
  } else if (transfer.statusLine / 100 == 3 && startsWithNoCase(line, "location:") &&
             leavesHttps(transfer, headerValue(line, 9))) {
    // Refused before the redirect is followed: nothing is sent in clear.
    transfer.downgrade = true;
    return 0;
  }
  return size * count;
}

// The length of the answer's body that its Content-Length tells; 0 when it tells none.
std::uint64_t bodyLength(const Transfer& transfer) {
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

// The room to ask for when an answer needs `needed` bytes in all: the whole header once its
// extent is known, but never more than the server said the file holds.
std::size_t roomFor(const Transfer& transfer, const rpm::HeaderExtent& extent, std::size_t needed) {
  std::uint64_t room = std::max<std::uint64_t>(needed, extent.bytes);
  const std::uint64_t fileEnd = transfer.status == 200 ? bodyLength(transfer) : transfer.rangeTotal;
  if (fileEnd != 0) room = std::min(room, fileEnd);
  return static_cast<std::size_t>(std::max<std::uint64_t>(room, needed));
}

// Takes the answer's status with its first body bytes; false when the transfer must end here
// (a range other than the one asked for, or a range from another file).
bool takeStatus(Transfer& transfer) {
  transfer.statusSeen = true;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (transfer.status == 206) {
    if (!transfer.rangeSeen || transfer.rangeStart != transfer.requestStart) {
      transfer.otherRange = true;
      return false;
    }
    if (transfer.requestStart == 0) {
      transfer.keepValidators();
    } else if (transfer.fromAnotherFile()) {
      transfer.changed = true;
      return false;
    }
  } else if (transfer.status == 200) {
    // The server ignores Range, or the file changed since the first range (If-Range): the
    // whole file comes, from its first byte.
    transfer.bytes.clear();
    transfer.keepValidators();
    transfer.fileLength = bodyLength(transfer);
  } else {
    transfer.unwanted = true;
  }
  return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.statusSeen && !takeStatus(transfer)) return 0;
  // The body of an error answer is read and dropped, so that its connection can serve the
  // next request, unless it is long. So is the rest of a range once the header is in: the
  // range is short, and cutting it would close the connection.
  if (transfer.unwanted || transfer.enough) {
    transfer.dropped += length;
    return transfer.dropped > kFirstRangeBytes ? 0 : length;
  }
  // Only what the open can read is kept, in room granted before it arrives: an answer that
  // runs past it (from a server that ignores Range) waits until there is room.
  const rpm::HeaderExtent known = rpm::headerExtent(transfer.bytes);
  const std::size_t held = transfer.bytes.size();
  const std::size_t kept = known.known ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                             length, known.bytes > held ? known.bytes - held : 0))
                                       : length;
  if (held + kept > transfer.granted) {
    const std::size_t room = roomFor(transfer, known, held + kept);
    switch (transfer.makeRoom(room)) {
      case Room::kMade:
        break;
      case Room::kRefused:
        transfer.wanted = room;
        transfer.holdBack(Held::kAnswer);
        return CURL_WRITEFUNC_PAUSE;
      case Room::kNoMemory:
        transfer.outOfMemory = true;
        return 0;
    }
  }
  transfer.bytes.append(data, kept);
  // An extent known from the bytes before stays the same: only bytes after it come.
  const rpm::HeaderExtent extent = known.known ? known : rpm::headerExtent(transfer.bytes);
  if (extent.known && transfer.bytes.size() >= extent.bytes) {
    transfer.bytes.truncate(static_cast<std::size_t>(extent.bytes));
    transfer.enough = true;
    // A whole file that the server sends is cut here.
    if (transfer.status == 200) return 0;
  }
  return length;
}

// Whether all of bytes went to fd, from its start.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Whether fd's first bytes.size() bytes came back into bytes.
bool readAll(int fd, std::span<std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// Opens the package from the bytes fetched, as a local file of those bytes would open. A large
// header is first moved into a memory file and its buffer freed, and the open reads the file
// as it reads a local one: the process then maps the header once, in the Package, instead of
// twice while the open copies it, which halves the address space that a large header takes.
// The file's pages are memory all the same, still granted to the transfer. Where the file
// cannot be opened by its name in /proc, the bytes are read back and opened from memory.
Result<rpm::Package, rpm::Error> openFetched(Transfer& transfer) {
  const std::size_t size = transfer.bytes.size();
  const int fd = size >= kMemoryFileFrom ? ::memfd_create("pkgpeek-header", MFD_CLOEXEC) : -1;
  const FileDescriptor closer(fd);
  if (fd < 0 || !writeAll(fd, transfer.bytes)) {
    return rpm::openPackage(transfer.bytes, transfer.shownUrl);
  }
  transfer.bytes.release();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto package = rpm::Reader().openAt(AT_FDCWD, path, transfer.shownUrl);
  // A failure of a system call (no /proc, no descriptor left) is not the bytes' own.
  if (!package && package.error().kind == rpm::ErrorKind::kSystem &&
      transfer.bytes.refill(size,
                            [&](std::span<std::uint8_t> room) { return readAll(fd, room); })) {
    package = rpm::openPackage(transfer.bytes, transfer.shownUrl);
  }
  return package;
}

Error failure(ErrorKind kind, const Transfer& transfer, std::string_view reason) {
  Error error;
  error.kind = kind;
  error.text = "fetch " + transfer.shownUrl + ": " + std::string(reason);
  return error;
}

// libcurl's text with a lower-case first letter, as the other reasons read.
std::string curlReason(CURLcode code) {
  std::string text = curl_easy_strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error transferFailure(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The URL's own scheme was checked before: a redirect went to another scheme, or the
      // server answered with what is no HTTP status line (libcurl's HTTP/0.9).
      if (transfer.statusLine / 100 == 3) {
        return failure(ErrorKind::kUrl, transfer, "not an http or https URL");
      }
      return failure(ErrorKind::kNotHttp, transfer, "the server's answer is not HTTP");
    case CURLE_WEIRD_SERVER_REPLY:
      return failure(ErrorKind::kNotHttp, transfer, "the server's answer is not HTTP");
    case CURLE_URL_MALFORMAT:
      return failure(ErrorKind::kUrl, transfer, "not a valid URL");
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure(ErrorKind::kResolve, transfer, "cannot resolve the host name");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure(ErrorKind::kResolve, transfer, "cannot resolve the proxy's host name");
    case CURLE_COULDNT_CONNECT:
      return failure(ErrorKind::kConnect, transfer, "cannot connect to the server");
    case CURLE_PEER_FAILED_VERIFICATION:
      return failure(ErrorKind::kTls, transfer, "TLS: the server's certificate cannot be verified");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return failure(ErrorKind::kTls, transfer, "TLS: the secure connection failed");
    case CURLE_OPERATION_TIMEDOUT:
      return failure(ErrorKind::kTimeout, transfer, "timed out");
    case CURLE_PARTIAL_FILE:
      return failure(ErrorKind::kShortBody, transfer, "the body ended before the length announced");
    case CURLE_OUT_OF_MEMORY:
      return failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory");
    default:
      return failure(ErrorKind::kTransfer, transfer, curlReason(code));
  }
}

// The options of every request, a package's or a whole file's: the URL, the schemes, the
// redirects, the agent, the headers read by onHeader, the stall time-out.
void setRequestOptions(Transfer& transfer, const Options& options) {
  CURL* easy = transfer.easy;
  curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "pkgpeek/" PKGPEEK_VERSION);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(options.stallTimeout.count() / 1000)));
}

}  // namespace

struct Session::State {
  Options options;
  Allowance* allowance = nullptr;
  CURLM* multi = nullptr;
  std::uint64_t added = 0;  // transfers added so far
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  std::deque<Transfer*> waiting;  // in the order the transfers were added
  std::size_t active = 0;
  // Outcomes known before any transfer (a URL that is not http or https, no memory).
  std::vector<std::pair<std::uint64_t, Error>> early;
  // The outcome being handed over, for fileSize(): its token and its file's length.
  std::optional<std::uint64_t> receiving;
  std::uint64_t receivingLength = 0;

  State(const Options& given, Allowance* owner) : options(given), allowance(owner) {
    options.connections = std::max(options.connections, 1U);
    initialiseCurlOnce();
    multi = curl_multi_init();
    if (multi == nullptr) return;
    const long connections = options.connections;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (auto& [pointer, transfer] : transfers) {
      if (transfer->easy != nullptr && multi != nullptr) {
        curl_multi_remove_handle(multi, transfer->easy);
      }
    }
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // The easy handle's options for every request of a transfer.
  bool prepare(Transfer& transfer) {
    transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr) return false;
    CURL* easy = transfer.easy;
    setRequestOptions(transfer, options);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    return true;
  }

  // Whether a new transfer should wait for a connection that may carry several at once
  // rather than open its own: only over https, where HTTP/2 may be negotiated. Over http
  // there is no multiplexing, yet libcurl would make a transfer wait until the server's
  // first answer tells so, and forgets it with the server's last connection, which a server
  // that closes each connection (or ignores Range, whose answer is cut) ends at every
  // answer: every transfer would wait for the one before it. Over https the handshake tells.
  static bool waitForMultiplexing(const Transfer& transfer) {
    return startsWithNoCase(transfer.url, "https:");
  }

  enum class Started { kYes, kHeld, kEnded };

  // Starts the transfer's next request, once the bytes it asks for are granted; kHeld when
  // they are not (the caller keeps it waiting), kEnded when it is out of time or memory (the
  // outcome is given). The deadline runs from the first request, not from the wait for a
  // connection or for memory before it.
  Started start(Transfer& transfer, Receiver& done) {
    std::uint64_t end = transfer.requestEnd;
    if (transfer.fileLength != 0) end = std::min(end, transfer.fileLength);
    switch (transfer.makeRoom(
        static_cast<std::size_t>(std::max<std::uint64_t>(end, transfer.bytes.size())))) {
      case Room::kMade:
        break;
      case Room::kRefused:
        transfer.holdBack(Held::kStart);
        return Started::kHeld;
      case Room::kNoMemory:
        finish(transfer, failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory"),
               done);
        return Started::kEnded;
    }
    transfer.endHold();
    if (!transfer.started) {
      transfer.started = true;
      transfer.deadline = Clock::now() + options.timeout;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(transfer.deadline - Clock::now());
    if (left.count() <= 0) {
      finish(transfer, failure(ErrorKind::kTimeout, transfer, "timed out"), done);
      return Started::kEnded;
    }
    if (transfer.easy == nullptr && !prepare(transfer)) {
      finish(transfer, failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory"), done);
      return Started::kEnded;
    }
    const std::string range =
        std::to_string(transfer.requestStart) + "-" + std::to_string(transfer.requestEnd - 1);
    curl_easy_setopt(transfer.easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(transfer.easy, CURLOPT_PIPEWAIT, waitForMultiplexing(transfer) ? 1L : 0L);
    if (!askIfSameFile(transfer)) {
      finish(transfer, failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory"), done);
      return Started::kEnded;
    }
    // The deadline is kept here (expire), not by libcurl, which would count a pause.
    curl_easy_setopt(transfer.easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, kConnectTimeout).count()));
    transfer.beginAnswer();
    transfer.enough = transfer.unwanted = transfer.otherRange = transfer.outOfMemory = false;
    transfer.changed = transfer.downgrade = false;
    transfer.statusLine = 0;
    transfer.dropped = 0;
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
      finish(transfer, failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory"), done);
      return Started::kEnded;
    }
    transfer.inMulti = true;
    ++active;
    return Started::kYes;
  }

  // Starts the next request of a transfer between requests, or has it wait in its place.
  void startNext(Transfer& transfer, Receiver& done) {
    if (start(transfer, done) == Started::kHeld) wait(transfer);
  }

  // Puts the transfer among the waiting ones in the order they were added.
  void wait(Transfer& transfer) {
    const auto place = std::find_if(waiting.begin(), waiting.end(), [&](const Transfer* other) {
      return other->sequence > transfer.sequence;
    });
    waiting.insert(place, &transfer);
  }

  // A range after the first is asked for only from the file the first came from (If-Range
  // with its strong ETag, or else its Last-Modified): a file replaced since answers 200 and
  // the whole new file. False when there is no memory for the header.
  static bool askIfSameFile(Transfer& transfer) {
    curl_slist_free_all(transfer.ifRange);
    transfer.ifRange = nullptr;
    const std::string& validator = !transfer.etag.empty() ? transfer.etag : transfer.lastModified;
    if (transfer.requestStart != 0 && !validator.empty()) {
      try {
        transfer.ifRange = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (transfer.ifRange == nullptr) return false;
    }
    curl_easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, transfer.ifRange);
    return true;
  }

  // Starts waiting transfers whose time has come, in order, while connections are free and
  // the allowance grants their bytes.
  void startWaiting(Receiver& done) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < waiting.size() && active < options.connections;) {
      Transfer* transfer = waiting[i];
      if (transfer->startAt > now) {
        ++i;
        continue;
      }
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      if (start(*transfer, done) == Started::kHeld) {
        waiting.insert(waiting.begin() + static_cast<std::ptrdiff_t>(i), transfer);
        return;
      }
    }
  }

  // Asks again for what held transfers wait for, in the order they were added, until one is
  // refused: paused answers go on, packages are opened, requests start.
  void resumeHeld(Receiver& done) {
    if (allowance == nullptr) return startWaiting(done);
    std::vector<Transfer*> held;
    for (const auto& [pointer, transfer] : transfers) {
      if (transfer->held == Held::kAnswer || transfer->held == Held::kOpen) held.push_back(pointer);
    }
    std::sort(held.begin(), held.end(),
              [](const Transfer* a, const Transfer* b) { return a->sequence < b->sequence; });
    for (Transfer* transfer : held) {
      if (transfer->held == Held::kOpen) {
        if (!open(*transfer, done)) return;
        continue;
      }
      if (transfer->makeRoom(transfer->wanted) == Room::kRefused) return;
      transfer->endHold();
      // The answer goes on (libcurl may hand the data kept so far to onBody at once). Room that
      // could not be had fails in onBody, which asks for it again.
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
    startWaiting(done);
  }

  // Ends the requests whose transfer has run out of time, as libcurl's time-out would.
  void expire(Receiver& done) {
    const Clock::time_point now = Clock::now();
    std::vector<Transfer*> late;
    for (const auto& [pointer, transfer] : transfers) {
      if (transfer->inMulti && transfer->held == Held::kNo && transfer->deadline <= now) {
        late.push_back(pointer);
      }
    }
    for (Transfer* transfer : late) {
      curl_multi_remove_handle(multi, transfer->easy);
      transfer->inMulti = false;
      --active;
      afterRequest(*transfer, CURLE_OPERATION_TIMEDOUT, done);
    }
  }

  // How long until a waiting transfer may start, if one waits for its pause alone, or a
  // request runs out of time. A transfer held back for memory waits for wakeUp().
  milliseconds untilNextStart(milliseconds longest) const {
    milliseconds shortest = longest;
    const Clock::time_point now = Clock::now();
    const auto until = [&](Clock::time_point when) {
      const auto left = std::chrono::ceil<milliseconds>(when - now);
      shortest = std::min(shortest, std::max(left, milliseconds(0)));
    };
    for (const auto& [pointer, transfer] : transfers) {
      if (transfer->inMulti && transfer->held == Held::kNo) until(transfer->deadline);
    }
    if (active >= options.connections) return shortest;
    // Those after a transfer held back wait behind it.
    for (const Transfer* transfer : waiting) {
      if (transfer->held != Held::kNo) break;
      until(transfer->startAt);
    }
    return shortest;
  }

  // Hands the outcome over once the transfer's memory is given back: all of it, but what was
  // granted for a Package handed over.
  void finish(Transfer& transfer, Result<rpm::Package, Error> outcome, Receiver& done) {
    const std::uint64_t token = transfer.token;
    Allowance* const owner = transfer.allowance;
    const std::size_t granted = transfer.granted + (outcome ? 0 : transfer.packageGranted);
    const std::uint64_t length = transfer.fileLength;
    transfers.erase(&transfer);
    if (owner != nullptr && granted != 0) owner->release(token, granted);
    receiving = token;
    receivingLength = length;
    done.receive(token, std::move(outcome));
    receiving.reset();
  }

  // The bytes are in: the open reads them as it would read the file, once the allowance
  // grants the Package's memory; false when it is held back for it.
  bool open(Transfer& transfer, Receiver& done) {
    if (!transfer.grantPackage()) {
      transfer.holdBack(Held::kOpen);
      return false;
    }
    transfer.endHold();
    auto package = openFetched(transfer);
    if (package) {
      finish(transfer, std::move(*package), done);
      return true;
    }
    Error error;
    error.kind = ErrorKind::kPackage;
    error.text = package.error().text;
    error.package = std::move(package).error();
    finish(transfer, std::move(error), done);
    return true;
  }

  // Another attempt after a pause, when the retries and the time allow; it starts over.
  bool retry(Transfer& transfer) {
    if (transfer.failures >= options.retries) return false;
    const milliseconds pause = kFirstPause * (1U << std::min(transfer.failures, 16U));
    ++transfer.failures;
    transfer.startAt = Clock::now() + pause;
    if (transfer.startAt >= transfer.deadline) return false;
    transfer.bytes.clear();
    transfer.requestStart = 0;
    transfer.requestEnd = transfer.firstRangeEnd;
    wait(transfer);
    return true;
  }

  // What follows a request that ended with code.
  void afterRequest(Transfer& transfer, CURLcode code, Receiver& done) {
    if (transfer.enough) {
      open(transfer, done);
      return;
    }
    if (transfer.outOfMemory) {
      return finish(transfer, failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory"),
                    done);
    }
    if (transfer.otherRange) {
      return finish(
          transfer,
          failure(ErrorKind::kTransfer, transfer, "the server sent a range not asked for"), done);
    }
    if (transfer.downgrade) {
      return finish(
          transfer,
          failure(ErrorKind::kInsecureRedirect, transfer, "refused a redirect from https to http"),
          done);
    }
    if (transfer.changed) {
      // Read again from the start, once; a file that changes again is not read.
      if (transfer.restarts++ == 0) {
        transfer.startOver();
        startNext(transfer, done);
        return;
      }
      return finish(transfer,
                    failure(ErrorKind::kChanged, transfer, "the file changed while it was read"),
                    done);
    }
    if (code != CURLE_OK && !transfer.unwanted) {
      if (code == CURLE_OPERATION_TIMEDOUT && retry(transfer)) return;
      return finish(transfer, transferFailure(code, transfer), done);
    }
    afterAnswer(transfer, done);
  }

  // What follows a request that brought an answer: by its status, the header opened, the rest
  // asked for, a retry or the failure.
  void afterAnswer(Transfer& transfer, Receiver& done) {
    long status = transfer.status;
    if (!transfer.statusSeen) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    bool fileEnded = false;
    if (status == 206) {
      // A server may answer with less than was asked: the file's length in Content-Range
      // tells whether it ended. An answer that brought nothing ends it too.
      fileEnded = transfer.rangeTotal != 0 ? transfer.bytes.size() >= transfer.rangeTotal
                                           : transfer.bytes.size() < transfer.requestEnd;
      fileEnded = fileEnded || transfer.bytes.size() <= transfer.requestStart;
    } else if (status == 200 || status == 416) {
      // The whole file has come, or the range starts at or past its end.
      fileEnded = true;
    } else {
      if (status >= 500 && retry(transfer)) return;
      Error error =
          failure(ErrorKind::kHttpStatus, transfer, "HTTP status " + std::to_string(status));
      error.httpStatus = status;
      return finish(transfer, std::move(error), done);
    }
    const rpm::HeaderExtent extent = rpm::headerExtent(transfer.bytes);
    if (fileEnded || (extent.known && transfer.bytes.size() >= extent.bytes)) {
      open(transfer, done);
      return;
    }
    // The header runs on: exactly the rest when the records tell it, else the next part that
    // tells it and a first range's worth beyond.
    transfer.requestStart = transfer.bytes.size();
    transfer.requestEnd =
        extent.known
            ? extent.bytes
            : std::max<std::uint64_t>(extent.bytes, transfer.requestStart + kFirstRangeBytes);
    startNext(transfer, done);
  }

  // Hands on the requests that have ended; whether any did.
  bool collect(Receiver& done) {
    bool any = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      any = true;
      CURL* easy = message->easy_handle;
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      --active;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      transfer->inMulti = false;
      transfer->endHold();  // an answer paused may end so, when the server closes
      afterRequest(*transfer, code, done);
    }
    return any;
  }

  void deliverEarly(Receiver& done) {
    auto outcomes = std::move(early);
    early.clear();
    for (auto& [token, error] : outcomes) done.receive(token, std::move(error));
  }
};

Session::Session(const Options& options) : state_(std::make_unique<State>(options, nullptr)) {}

Session::Session(const Options& options, Allowance& allowance)
    : state_(std::make_unique<State>(options, &allowance)) {}

Session::~Session() = default;

void Session::add(std::string_view url, std::uint64_t token) {
  add(url, token, kFirstRangeBytes);
}

void Session::add(std::string_view url, std::uint64_t token, std::uint64_t firstRangeBytes) {
  auto transfer = std::make_unique<Transfer>();
  transfer->url = std::string(url);
  transfer->shownUrl = urlForDisplay(url);
  transfer->token = token;
  transfer->sequence = state_->added++;
  transfer->allowance = state_->allowance;
  if (!isRemoteUrl(url)) {
    state_->early.emplace_back(token,
                               failure(ErrorKind::kUrl, *transfer, "not an http or https URL"));
    return;
  }
  if (state_->multi == nullptr) {
    state_->early.emplace_back(
        token, failure(ErrorKind::kOutOfMemory, *transfer, "cannot allocate memory"));
    return;
  }
  transfer->startAt = Clock::now();
  transfer->firstRangeEnd = std::max<std::uint64_t>(firstRangeBytes, 1);
  transfer->requestEnd = transfer->firstRangeEnd;
  Transfer* pointer = transfer.get();
  state_->transfers.emplace(pointer, std::move(transfer));
  state_->waiting.push_back(pointer);
}

bool Session::busy() const {
  return !state_->transfers.empty() || !state_->early.empty();
}

void Session::run(std::chrono::milliseconds wait, Receiver& done) {
  State& state = *state_;
  state.deliverEarly(done);
  if (state.multi == nullptr) return;
  int running = 0;
  state.resumeHeld(done);
  curl_multi_perform(state.multi, &running);
  const bool ended = state.collect(done);
  state.expire(done);
  if (ended) {
    state.startWaiting(done);
    return;
  }
  const auto pause = state.untilNextStart(wait);
  curl_multi_poll(state.multi, nullptr, 0, static_cast<int>(pause.count()), nullptr);
  state.resumeHeld(done);
  curl_multi_perform(state.multi, &running);
  state.collect(done);
  state.expire(done);
  state.startWaiting(done);
}

void Session::wakeUp() {
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

std::uint64_t Session::fileSize(std::uint64_t token) const {
  return state_->receiving == token ? state_->receivingLength : 0;
}

Result<rpm::Package, Error> openRemotePackage(std::string_view url, const Options& options) {
  Options one = options;
  one.connections = 1;
  Session session(one);
  session.add(url, 0);
  struct Single final : Session::Receiver {
    std::optional<Result<rpm::Package, Error>> outcome;
    void receive(std::uint64_t, Result<rpm::Package, Error> finished) override {
      outcome.emplace(std::move(finished));
    }
  } single;
  while (!single.outcome) session.run(milliseconds(1000), single);
  return std::move(*single.outcome);
}

namespace {

// The state of one whole-file fetch, seen by libcurl's callbacks.
struct WholeFile {
  Transfer transfer;  // for the URL texts and the status line
  BodySink* sink = nullptr;
  bool refused = false;
  std::optional<std::uint64_t> announced;  // the Content-Length of the answer being received
};

// A whole file's answers are read as a package's; the last one's Content-Length is compared
// with what the sink takes once its headers end, before any of its body comes.
std::size_t onWholeHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& whole = *static_cast<WholeFile*>(user);
  const std::size_t length = size * count;
  if (onHeader(data, size, count, &whole.transfer) != length) return 0;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    whole.announced.reset();
  } else if (startsWithNoCase(line, "content-length:")) {
    const std::string_view value = headerValue(line, 15);
    std::uint64_t announced = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), announced);
    // Too large for 64 bits is larger than any limit.
    if (parsed.ec == std::errc::result_out_of_range) {
      announced = std::numeric_limits<std::uint64_t>::max();
    }
    if (parsed.ptr != value.data()) whole.announced = announced;
  } else if (whole.transfer.statusLine == 200 && (line == "\r\n" || line == "\n") &&
             whole.announced && *whole.announced > whole.sink->limit()) {
    whole.refused = true;
    return 0;
  }
  return length;
}

std::size_t onWholeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& whole = *static_cast<WholeFile*>(user);
  Transfer& transfer = whole.transfer;
  if (!transfer.statusSeen) {
    transfer.statusSeen = true;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status != 200) transfer.unwanted = true;
  }
  if (transfer.unwanted) return 0;
  const std::size_t length = size * count;
  if (!whole.sink->take({reinterpret_cast<const std::uint8_t*>(data), length})) {
    whole.refused = true;
    return 0;
  }
  return length;
}

// Runs one transfer to its end on its own multi handle: its result.
CURLcode performAlone(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  for (int running = 1; running != 0;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running != 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  return code;
}

}  // namespace

Result<void, Error> fetchWholeFile(std::string_view url, BodySink& sink, const Options& options) {
  WholeFile whole;
  Transfer& transfer = whole.transfer;
  whole.sink = &sink;
  transfer.url = std::string(url);
  transfer.shownUrl = urlForDisplay(url);
  if (!isRemoteUrl(url)) return failure(ErrorKind::kUrl, transfer, "not an http or https URL");
  initialiseCurlOnce();
  CURLM* multi = curl_multi_init();
  transfer.easy = curl_easy_init();
  if (multi == nullptr || transfer.easy == nullptr) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    return failure(ErrorKind::kOutOfMemory, transfer, "cannot allocate memory");
  }
  CURL* easy = transfer.easy;
  const bool secure = startsWithNoCase(url, "https:");
  setRequestOptions(transfer, options);
  // Redirects from https stay on https; the header callback refuses them for packages.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onWholeHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &whole);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWholeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &whole);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options.timeout, kConnectTimeout).count()));
  const CURLcode code = performAlone(multi, easy);
  curl_multi_cleanup(multi);
  long status = transfer.status;
  if (!transfer.statusSeen) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (whole.refused) return failure(ErrorKind::kTransfer, transfer, sink.refusal());
  if (transfer.downgrade) {
    return failure(ErrorKind::kInsecureRedirect, transfer, "refused a redirect from https to http");
  }
  if (transfer.unwanted || (code == CURLE_OK && status != 200)) {
    Error error =
        failure(ErrorKind::kHttpStatus, transfer, "HTTP status " + std::to_string(status));
    error.httpStatus = status;
    return error;
  }
  if (code != CURLE_OK) return transferFailure(code, transfer);
  return {};
}

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
