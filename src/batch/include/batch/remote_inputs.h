// The URL inputs of a batch (http:// and https://, among the paths or in a list).
//
// prepare() turns a listed URL into an input of its own: its path becomes the URL without
// user and password, and it carries the fetch. Once the input is in the engine's window,
// submit() hands it to one fetcher thread, which drives a pkgpeek::remote Session for the
// whole batch; take() waits for the outcome on the worker that forms the input's outcome.
// A URL's outcome is the Package, or the remote::Error, that pkgpeek::remote gives for it,
// with the file's length as the server told it (for a repository's package_size).
//
// Memory: every byte that a transfer holds comes out of the engine's budget, asked for before
// it is held (remote::Session::Allowance): the range a request asks for before it starts, more
// as an answer from a server that ignores Range runs past it, and the Package's copy before it
// is opened. The input next in line is never refused; another waits, holding what it has,
// until there is room (its request not started, its answer paused, its package not opened),
// and the time it waits does not count in its time-out. A package's bytes stay charged until
// the input's outcome is pulled. Memory so does not grow with the number of URLs. At most
// `connections` transfers are under way or queued in the session at once, so that a transfer's
// time-out counts from when it could start. stop() ends every transfer at once.
//
// libcurl is opened at run time, with the first URL (pkgpeek_remote_on_demand). When it
// cannot be, every URL fails with "fetch <url>: cannot load libcurl.so.4: <reason>"; built
// without libcurl's headers, with "fetch <url>: remote reading is not built in".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "batch/defaults.h"
#include "batch/input_list.h"
#include "pkgpeek/remote.h"
#include "pkgpeek/result.h"
#include "pkgpeek/rpm/package.h"

namespace pkgpeek::batch {

struct RemoteSettings {
  unsigned connections = kDefaultConnections;
  unsigned timeoutSeconds = kDefaultTimeoutSeconds;
};

// What the fetcher asks of the engine's memory budget; called on the fetcher's thread.
class RemoteBudget {
 public:
  virtual ~RemoteBudget() = default;
  // Charges bytes for the input at index unless they do not fit; the input next in line
  // always gets them. Does not wait.
  virtual bool tryCharge(std::uint64_t index, std::size_t bytes) = 0;
  virtual void uncharge(std::size_t bytes) = 0;
};

// A URL's outcome, and the bytes of the budget it holds until the input's outcome is pulled.
struct Fetched {
  Result<rpm::Package, remote::Error> outcome;
  std::size_t charge = 0;
  // The file's length as the server told it (remote::Session::fileSize); absent when untold.
  std::optional<std::uint64_t> fileSize = std::nullopt;
};

class RemoteFetcher;

class RemoteInputs {
 public:
  RemoteInputs(const RemoteSettings& settings, RemoteBudget& budget)
      : settings_(settings), budget_(budget) {}
  RemoteInputs(const RemoteInputs&) = delete;
  RemoteInputs& operator=(const RemoteInputs&) = delete;
  // Stops the transfers still in flight and waits for the fetcher.
  ~RemoteInputs();

  // Makes a URL input of input when it is one; other inputs are left alone.
  void prepare(Input& input);
  // Hands the URL input at index to the fetcher; inputs must come in order.
  void submit(const Input& input, std::uint64_t index);
  // The budget has room again, or the input next in line changed.
  void budgetChanged();
  // Ends every transfer; take() answers at once from now on.
  void stop();
  // stop(), and waits for the fetcher's thread to end.
  void finish();
  // The outcome of a URL input, waiting for it (or fetching it now, without a fetcher).
  Fetched take(const Input& input);
  // The outcome of a URL input prepared by any RemoteInputs, fetched now with the default
  // settings.
  static Fetched fetchAlone(const Input& input);

 private:
  // A path given as a URL, not an entry found by a walk nor a failure of the listing.
  static bool isUrl(const Input& input) {
    return input.directory == nullptr && !input.listingFailure && remote::isRemoteUrl(input.path);
  }

  [[maybe_unused]] RemoteSettings settings_;  // unused without libcurl
  [[maybe_unused]] RemoteBudget& budget_;
  std::mutex mutex_;                        // guards fetcher_ and stopped_
  std::shared_ptr<RemoteFetcher> fetcher_;  // started with the first URL
  std::atomic<RemoteFetcher*> active_{nullptr};
  [[maybe_unused]] bool stopped_ = false;  // unused without libcurl
};

}  // namespace pkgpeek::batch
