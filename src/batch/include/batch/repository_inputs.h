// The packages of yum/dnf repositories as inputs of a batch, in their primary file's order.
//
// A repository is a directory or an http(s) URL, the one that holds repodata/repomd.xml. Its
// listing reads repomd.xml, then the primary file it names, and checks the primary against
// repomd.xml's checksum before it hands out a single package: a repository whose index
// cannot be read or does not match gives one input carrying its failure, with the
// repository as its path, and no package. A primary that turns out damaged after some
// packages ends the repository's inputs with such a failure.
//
// A local repository's primary file is hashed, then parsed, in place: reading a local file
// twice costs less than copying it, and nothing stands between the two reads that a copy
// would guard against. A remote one is spooled, compressed, to an unlinked temporary file
// (O_TMPFILE under $TMPDIR, else /tmp) while it is hashed, then parsed from there: the bytes
// parsed are the bytes checked, and memory stays a few pieces whatever the primary's size.
// The spool holds no more than the size repomd.xml gives for the primary (its <size>), nor
// than kMaxPrimaryBytes: a longer primary is refused as soon as its Content-Length tells, or
// cut off when its bytes go past. repomd.xml and the primary are each fetched within the
// repository's time-out, from the request to the last byte.
//
// Each package becomes an input: for a local repository the file's path, read like any path;
// for a remote one (or a location that is a URL), the URL, fetched with one range request
// for its whole header when the primary gives its header range (Input::headerBytes), and
// probed like any URL otherwise. The input keeps the primary's entry, for comparing it with
// the package's header.
//
// A local repository's files are opened inside its directory, which the listing holds open
// (repo/inside.h): repomd.xml and the primary without waiting, and refused unless regular; a
// package's directory is handed with it (Input::directory), so that its worker opens it as a
// walked file, refusing one that is not regular without waiting. A location with "..", a
// symbolic link that leads out, or an xml:base other than an http(s) URL or the repository's
// own directory (a path or a file:// URL) gives a failure input in the package's place. A
// package's directory that cannot be opened gives it the failure the reader would give
// (Input::record). The reader follows a symbolic link that is the package's file itself, so
// such a link is checked to stay inside first: only one put in its place between the check and
// the open, by someone writing into the repository while it is read, could lead elsewhere. A
// remote repository's packages are never local files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "batch/input_list.h"
#include "pkgpeek/result.h"

namespace pkgpeek::batch {

// The failure input's text: "Could not read repository: " and what went wrong.
inline constexpr std::string_view kRepositoryFailurePrefix = "Could not read repository: ";

// The most bytes a remote primary file is spooled with, whatever repomd.xml says: far above
// any real repository's, compressed or not.
inline constexpr std::uint64_t kMaxPrimaryBytes = std::uint64_t{1} << 30;

// Where the bytes of an index file fetched from a server go.
class IndexSink {
 public:
  virtual ~IndexSink() = default;
  // False stops the fetch, with refusal() as its reason.
  virtual bool take(std::span<const std::uint8_t> bytes) = 0;
  // The most bytes take() accepts in all: a fetch whose answer announces more is refused
  // before its body, with refusal() as its reason.
  virtual std::uint64_t limit() const = 0;
  virtual std::string_view refusal() const = 0;
};

// Fetches the file at url into sink, within that time-out from the request to the body's last
// byte; the failure's text is pkgpeek::remote's ("fetch <url>: HTTP status 404", "fetch <url>:
// timed out"). Defined with the remote inputs, and failing as they do when remote reading is
// not built in or libcurl cannot be loaded.
Result<void> fetchIndexFile(const std::string& url, IndexSink& sink, unsigned timeoutSeconds);

// The inputs of one repository, one at a time.
class RepositoryListing {
 public:
  RepositoryListing(const RepositorySource& source, ListingHook& hook);
  RepositoryListing(const RepositoryListing&) = delete;
  RepositoryListing& operator=(const RepositoryListing&) = delete;
  ~RepositoryListing();

  // The next package, or the failure; nullopt at the end.
  std::optional<Input> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pkgpeek::batch
