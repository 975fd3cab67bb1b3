// URL inputs in a build without libcurl: each is answered with an error document.
#include "pkgpeek/remote.h"
#include "scan/remote_inputs.h"

namespace pkgpeek::scan {

struct RemoteFetch {};
class RemoteFetcher {};

RemoteInputs::RemoteInputs(const RemoteSettings& settings, InputSink& next)
    : settings_(settings), next_(next) {}

RemoteInputs::~RemoteInputs() = default;

bool RemoteInputs::add(ScanInput&& input) {
  // An input with a directory is left alone, even when its name looks like a URL.
  if (input.directory == nullptr && remote::isRemoteUrl(input.path)) {
    // Replaced before the message is built, so that both carry the display form.
    input.path = remote::urlForDisplay(input.path);
    input.listingFailure =
        "Could not open package file: fetch " + input.path + ": remote reading is not built in";
  }
  // Failed URLs are passed on too, so each keeps its place among the inputs.
  return next_.add(std::move(input));
}

Result<DocumentKind> RemoteLineFormer::formLine(const ScanInput& input, JsonSink& sink,
                                                rpm::MemoryGate& gate) {
  return local_.formLine(input, sink, gate);
}

}  // namespace pkgpeek::scan
