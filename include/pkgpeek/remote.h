// Reading packages on a web server: only their lead and header structures, with HTTP range
// requests (library pkgpeek::remote, which needs libcurl; pkgpeek::rpm has no network part).
//
// A package at an http:// or https:// URL opens to the same Package, or the same rpm::Error,
// as a local file of the same bytes: the bytes are handed to rpm::openPackage(bytes, name)
// with the URL, without its user and password, as the name. The first request asks for the
// first kFirstRangeBytes (64 KiB: the whole header of about 98 % of real packages); when the
// header runs past them, one more request asks for exactly the rest, which the header records
// tell. A server that answers a range with less than asked is asked for the rest, up to the
// file's length that its Content-Range tells. A server that ignores Range and answers 200 is
// read as a stream until the header ends, and the transfer is then cut. The payload is never
// asked for. A range after the first is asked for with If-Range (the first answer's strong
// ETag, or its Last-Modified), and its answer's validators and length are compared with the
// first's: a file replaced between the two is read again from its start, once.
//
//   auto package = pkgpeek::remote::openRemotePackage("https://example.org/x-1.0-1.noarch.rpm");
//   if (!package) return fail(package.error().text);   // .error().kind says which kind
//
// Transfers verify TLS against the system's certificates; nothing here turns that off. The
// proxy variables (http_proxy, https_proxy, no_proxy, all_proxy) are honoured. Redirects are
// followed, to http and https only, and never from https to http. Time-outs and 5xx answers
// are retried a few times with growing pauses, within one total time-out per package that
// runs from its first request (not while it waits for a free connection). A URL's user and
// password are used for the request and never appear in a text.
//
// Failures of the transfer have these kinds and texts, <url> being the URL without its user
// and password:
//   kUrl          "fetch <url>: not an http or https URL" (also a redirect to another
//                 scheme), or "fetch <url>: not a valid URL"
//   kHttpStatus   "fetch <url>: HTTP status <code>"         (any answer but 200, 206 and 416)
//   kResolve      "fetch <url>: cannot resolve the host name" (or "the proxy's host name")
//   kConnect      "fetch <url>: cannot connect to the server"
//   kTls          "fetch <url>: TLS: the server's certificate cannot be verified", or
//                 "fetch <url>: TLS: the secure connection failed"
//   kTimeout      "fetch <url>: timed out"
//   kShortBody    "fetch <url>: the body ended before the length announced"
//   kTransfer     "fetch <url>: " and libcurl's text for any other failure
//   kOutOfMemory  "fetch <url>: cannot allocate memory"
//   kNotHttp      "fetch <url>: the server's answer is not HTTP"
//   kInsecureRedirect  "fetch <url>: refused a redirect from https to http"
//   kChanged      "fetch <url>: the file changed while it was read" (it changed again when
//                 read from the start once more)
// A package whose bytes arrived but do not open is kPackage, with the rpm::Error in package
// and its text, unchanged, in text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/error.h"
#include "pkgpeek/rpm/package.h"

#if defined(__GNUC__) || defined(__clang__)
#define PKGPEEK_REMOTE_EXPORT __attribute__((visibility("default")))
#else
#define PKGPEEK_REMOTE_EXPORT
#endif

namespace pkgpeek {
inline namespace v0 {
namespace remote {

enum class ErrorKind {
  kPackage,
  kUrl,
  kHttpStatus,
  kResolve,
  kConnect,
  kTls,
  kTimeout,
  kShortBody,
  kTransfer,
  kOutOfMemory,
  kNotHttp,
  kInsecureRedirect,
  kChanged,
};

struct Error {
  ErrorKind kind = ErrorKind::kTransfer;
  long httpStatus = 0;  // kHttpStatus: the status of the last answer
  rpm::Error package;   // kPackage: the open's failure
  std::string text;
};

// The first range asked for.
inline constexpr std::size_t kFirstRangeBytes = 65536;

struct Options {
  // All the time one package may take from its first request, retries and pauses included,
  // but not the time it is held back for memory (Session::Allowance).
  std::chrono::milliseconds timeout{60000};
  // An attempt that receives nothing for this long has timed out (and may be retried).
  std::chrono::milliseconds stallTimeout{15000};
  // Further attempts after a time-out or a 5xx answer; pauses of 250 ms, 500 ms, 1 s, ...
  unsigned retries = 3;
  // Transfers in flight at once in a Session: over HTTP/1.1 each on a connection of its own,
  // over HTTP/2 as streams of shared connections. Connections are kept and reused.
  unsigned connections = 16;
};

// Whether transfers can be made: always when the library is linked with libcurl. Where libcurl
// is opened at run time instead (pkgpeek-scan's way of linking it), the first call opens it,
// once in the process, and a failure's text is "cannot load libcurl.so.4: <the reason>";
// every transfer of such a process then fails.
PKGPEEK_REMOTE_EXPORT Result<void> available();

// Whether text is an http:// or https:// URL (the scheme in any case).
PKGPEEK_REMOTE_EXPORT bool isRemoteUrl(std::string_view text);

// The URL without the user and password of its authority, as every text shows it.
PKGPEEK_REMOTE_EXPORT std::string urlForDisplay(std::string_view url);

// Reads the package at url, waiting until it is read or has failed.
PKGPEEK_REMOTE_EXPORT Result<rpm::Package, Error> openRemotePackage(std::string_view url,
                                                                    const Options& options = {});

// Many packages read at once over shared connections, driven by its owner's thread. The
// bytes of a header are held once: the buffer they arrive in grows in place, and a large one is
// moved into a memory file, from which the open reads it as from a local file, before the
// Package is made.
class PKGPEEK_REMOTE_EXPORT Session {
 public:
  // What run() hands each finished package to, implemented by the session's owner.
  class PKGPEEK_REMOTE_EXPORT Receiver {
   public:
    virtual void receive(std::uint64_t token, Result<rpm::Package, Error> outcome) = 0;

   protected:
    ~Receiver() = default;
  };

  // What a session asks before a transfer holds more memory, implemented by its owner, so
  // that the bytes in flight come out of the owner's budget; called on the session's thread,
  // within run(). A transfer asks for the bytes of a request before it is started (the first
  // range, or the rest of the header), for more as an answer that runs past them arrives (a
  // server that ignores Range), and, before its package is opened from the bytes fetched, for
  // as many again (the Package holds a copy). A refusal holds the transfer back: its request
  // is not started, its answer is paused, or its package is not opened, until a later run()
  // asks again, in the order the transfers were added; the time held back does not count in
  // its time-out. Every byte granted to a transfer is released before its outcome is handed
  // over, but those granted for its Package, which stay with the owner until it is done with
  // the Package. A session destroyed with transfers under way releases nothing.
  class PKGPEEK_REMOTE_EXPORT Allowance {
   public:
    // Whether the transfer of token may hold `bytes` more.
    virtual bool grant(std::uint64_t token, std::size_t bytes) = 0;
    // The transfer of token holds `bytes` fewer.
    virtual void release(std::uint64_t token, std::size_t bytes) = 0;

   protected:
    ~Allowance() = default;
  };

  explicit Session(const Options& options = {});
  // A session whose transfers ask allowance for their memory; allowance must outlive it.
  Session(const Options& options, Allowance& allowance);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Queues the package at url; run() hands its outcome over under token.
  void add(std::string_view url, std::uint64_t token);
  // The same, with a first range of firstRangeBytes instead of kFirstRangeBytes: for a package
  // whose header's extent is known beforehand (a repository's index tells it), so that one
  // request fetches the whole header. A header that runs on past it is fetched as ever.
  void add(std::string_view url, std::uint64_t token, std::uint64_t firstRangeBytes);
  // Whether a package is queued or in transfer.
  bool busy() const;
  // Moves the transfers on, waiting at most `wait` for the network when nothing is ready,
  // and hands each package finished to receiver.
  void run(std::chrono::milliseconds wait, Receiver& receiver);
  // Ends a wait of run() early; the one call that may come from another thread.
  void wakeUp();
  // Within Receiver::receive of token's outcome, the length of its file as the server told
  // it: the total of a 206 answer's Content-Range, or the Content-Length of a 200 answer (the
  // whole file). 0 when the server did not tell it, or outside that call.
  std::uint64_t fileSize(std::uint64_t token) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
