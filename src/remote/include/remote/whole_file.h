// A whole file fetched over http or https, streamed into its owner's sink: a repository's
// index files, which are read from their first byte to their last, unlike packages.
//
// The transfer follows the library's rules for packages (pkgpeek/remote.h): http and https
// only, redirects followed but never from https to http, the user and password of the URL
// never in a text, the same failure kinds and texts. It has one total time-out, from the
// request to the body's last byte, and no retry: a retried index would have to be read again
// by the sink from its start. The sink bounds the body: an answer whose Content-Length is
// larger than the sink's limit is refused before its body comes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkgpeek/remote.h"
#include "pkgpeek/result.h"

namespace pkgpeek {
inline namespace v0 {
namespace remote {

// Where the body goes, piece by piece, as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // False stops the transfer: the fetch then fails with kTransfer and the sink's reason, as it
  // does when the answer announces more than limit() bytes.
  virtual bool take(std::span<const std::uint8_t> bytes) = 0;
  // The most bytes take() accepts in all.
  virtual std::uint64_t limit() const = 0;
  virtual std::string_view refusal() const = 0;
};

// Fetches url into sink; any answer but 200 is a failure (kHttpStatus).
Result<void, Error> fetchWholeFile(std::string_view url, BodySink& sink, const Options& options);

}  // namespace remote
}  // namespace v0
}  // namespace pkgpeek
