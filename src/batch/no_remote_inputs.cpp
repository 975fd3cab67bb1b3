// URL inputs in a build without libcurl: each fails with the same text.
#include "batch/remote_inputs.h"

#include "batch/repository_inputs.h"

namespace pkgpeek::batch {

struct RemoteFetch {
  remote::Error failure;
};
class RemoteFetcher {};

RemoteInputs::~RemoteInputs() = default;

void RemoteInputs::prepare(Input& input) {
  if (!isUrl(input)) return;
  auto fetch = std::make_shared<RemoteFetch>();
  // The path is replaced before the text is built from it, so neither shows the URL's user or
  // password.
  input.path = remote::urlForDisplay(input.path);
  fetch->failure.kind = remote::ErrorKind::kTransfer;
  fetch->failure.text = "fetch " + input.path + ": remote reading is not built in";
  input.remote = std::move(fetch);
}

// prepare() has already stored the answer, so there is nothing to queue, wake or wait for.
void RemoteInputs::submit(const Input& /*input*/, std::uint64_t /*index*/) {}
void RemoteInputs::budgetChanged() {}
void RemoteInputs::stop() {}
void RemoteInputs::finish() {}

Fetched RemoteInputs::take(const Input& input) {
  return fetchAlone(input);
}

Fetched RemoteInputs::fetchAlone(const Input& input) {
  // Needs an input that prepare() saw as a URL, since remote is dereferenced unchecked; the 0
  // means no budget bytes are held.
  return {input.remote->failure, 0};
}

Result<void> fetchIndexFile(const std::string& url, IndexSink& /*sink*/,
                            unsigned /*timeoutSeconds*/) {
  // The sink is left untouched: no piece reaches it.
  return Failure{"fetch " + remote::urlForDisplay(url) + ": remote reading is not built in"};
}

}  // namespace pkgpeek::batch
