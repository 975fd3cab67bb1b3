// A yum/dnf repository's index: repodata/repomd.xml, and the primary file it names, read as a
// stream of package entries.
//
// repomd.xml is small and read whole (at most kMaxRepomdBytes). The primary file may be
// hundreds of megabytes once decompressed: it is decompressed (repo/decompress.h) and parsed
// with expat a piece at a time, handing out the entries of each piece, so memory stays a few
// pieces whatever its size. Before it is parsed, its checksum is compared with repomd.xml's:
// the caller hashes it (checksumOf, or while it spools a remote one) and checks it with
// checkPrimary.
//
// Everything in the XML is the repository's word, not the packages': numbers are checked
// (decimal digits, no more than 64 bits; anything else is absent), texts are bounded
// (kMaxText), and a single XML token (a tag with its attributes) longer than kMaxTokenBytes
// stops the parse, since expat holds a token whole and scans it again with each piece.
// Elements nested deeper than kMaxDepth stop the parse too: expat keeps every open element,
// so nesting alone would take memory in proportion to the file. External entities are never
// loaded; expat refuses entities that expand without bound.
//
// The primary file's decompressed bytes are bounded, so that a small file cannot make the
// parse run for minutes: by its <open-size> in repomd.xml when that is given (a file that
// opens to more is refused), and never more than kMaxPrimaryOpenBytes, some times what the
// largest real repositories open to (a few hundred MB).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "digest/digest.h"
#include "pkgpeek/result.h"
#include "repo/decompress.h"

namespace pkgpeek::repo {

inline constexpr std::size_t kMaxRepomdBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxText = 8192;
inline constexpr std::uint64_t kMaxTokenBytes = std::uint64_t{1} << 20;
// A real index nests its elements 5 deep at most.
inline constexpr int kMaxDepth = 256;
inline constexpr std::uint64_t kMaxPrimaryOpenBytes = std::uint64_t{2} << 30;

// The primary file as repomd.xml names it.
struct PrimaryFile {
  std::string href;          // relative to the repository's root (or absolute, with xml:base)
  std::string base;          // the location's xml:base, empty without one
  std::string checksumType;  // as written ("sha256")
  std::string checksum;      // as written, in hexadecimal
  std::optional<std::uint64_t> size;      // <size>: its length as stored (compressed), when given
  std::optional<std::uint64_t> openSize;  // <open-size>: its bytes once decompressed
};

// The primary file of a repomd.xml document; a failure when it names none, or names it
// without a location or a checksum.
Result<PrimaryFile> readRepomd(std::span<const std::uint8_t> document);

// The byte offsets of the header structure in the package, as createrepo_c writes them: from
// the header's first byte to the end of its store, without the padding after it.
struct HeaderRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The most bytes a header range may ask for: beyond this it is ignored, and the package is
// read as one without.
inline constexpr std::uint64_t kMaxHeaderRangeEnd = std::uint64_t{1} << 30;

// One <package> of the primary file: what locates its header and what its header should say.
struct PackageEntry {
  std::string name;
  std::string arch;
  std::string epoch;  // as written ("0" for none, as createrepo_c writes it)
  std::string version;
  std::string release;
  std::optional<std::uint64_t> buildTime;    // <time build=...>
  std::optional<std::uint64_t> packageSize;  // <size package=...>
  std::string href;                          // <location href=...>
  std::string base;                          // <location xml:base=...>, empty without one
  std::optional<HeaderRange> headerRange;    // <rpm:header-range>, when sound
};

// The bytes a request must fetch from the package's start so that its whole header, the
// padding after its store included, is in: the reader's headerExtent asks for that padding.
// The header starts at a multiple of 8 (the signature's store is padded), so the padding is
// what brings end - start to a multiple of 8: at most 7 bytes past end.
std::uint64_t headerFetchBytes(const HeaderRange& range);

// The path or URL of a package: href when it is a URL itself, else joined to base when there
// is one, else to root (the repository's directory or URL). Separators are not doubled. Joined
// to a URL, href is a file's path, written raw as createrepo_c writes it: each of its
// segments is percent-encoded (RFC 3986), so that a name with a space, "%", "#" or "?" names
// that file; joined to a directory, it stays as it is.
std::string packageLocation(std::string_view root, const PackageEntry& entry);

// text with every byte that a URL's path segment may not hold raw percent-encoded, "/" kept
// as the separator.
std::string encodedPath(std::string_view text);

// Whether href may be read under a local repository's directory: not absolute, no "..".
bool staysInside(std::string_view href);

// The hash of everything fd holds from its current offset, in hexadecimal; fd is read to
// its end.
Result<std::string> checksumOf(int fd, digest::Algorithm algorithm);

// Compares a digest in hexadecimal with the primary's checksum in repomd.xml; the failure's
// text tells which was expected.
Result<void> checkPrimary(const PrimaryFile& primary, std::string_view computedHex);

// The algorithm repomd.xml names for the primary, or the failure for a name that is none.
Result<digest::Algorithm> primaryAlgorithm(const PrimaryFile& primary);

// The entries of a primary file, in its order.
class PrimaryReader {
 public:
  // Reads fd (from its start, where the caller has put its offset; fd stays the caller's).
  // openSize: what repomd.xml says the file opens to, when it says it; more is a failure.
  static Result<std::unique_ptr<PrimaryReader>> open(
      int fd, std::optional<std::uint64_t> openSize = std::nullopt);
  ~PrimaryReader();
  PrimaryReader(const PrimaryReader&) = delete;
  PrimaryReader& operator=(const PrimaryReader&) = delete;

  // The next entry; nullopt at the end. A failure (damaged data, malformed XML, a text too
  // long) comes after the entries read before it, and every call after it fails the same way.
  Result<std::optional<PackageEntry>> next();

  struct State;

 private:
  explicit PrimaryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pkgpeek::repo
