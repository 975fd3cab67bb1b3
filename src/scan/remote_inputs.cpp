// URL inputs with pkgpeek::remote: a fetcher thread drives one Session for the whole scan.
#include "scan/remote_inputs.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "document/package_document.h"
#include "pkgpeek/remote.h"

namespace pkgpeek::scan {

using Outcome = Result<rpm::Package, remote::Error>;

// One URL's hand-over from the side that fetches to the worker that forms its line. RemoteInputs
// and, while the fetch is under way, the fetcher share it by shared_ptr, so it outlives whichever
// lets go first.
struct RemoteFetch {
  std::string url;  // as given, user and password included
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Outcome> outcome;
  bool queued = false;  // a fetcher has it; otherwise the line's worker fetches it itself

  // Setting the outcome under the mutex means that take() either sees it on its first test or is
  // already waiting when the notification comes.
  void deliver(Outcome finished) {
    const std::lock_guard lock(mutex);
    outcome.emplace(std::move(finished));
    arrived.notify_all();
  }

  // The outcome, once: waits for the fetcher, or fetches now when none has it.
  Outcome take(const remote::Options& options) {
    std::unique_lock lock(mutex);
    // With no fetcher the calling worker fetches here, and the wait below then finds its condition
    // already true.
    if (!queued && !outcome) outcome.emplace(remote::openRemotePackage(url, options));
    arrived.wait(lock, [&] { return outcome.has_value(); });
    Outcome taken = std::move(*outcome);
    // A moved-from optional still counts as filled, so it is emptied here.
    outcome.reset();
    return taken;
  }
};

namespace {

remote::Options optionsFor(const RemoteSettings& settings) {
  remote::Options options;
  options.connections = settings.connections;
  options.timeout = std::chrono::seconds(settings.timeoutSeconds);
  // The stall limit never exceeds the whole time allowed: a timeout of 5 seconds brings a longer
  // default down to 5.
  options.stallTimeout = std::min(options.stallTimeout, options.timeout);
  return options;
}

}  // namespace

class RemoteFetcher {
 public:
  // The thread starts in the body, when every member that loop() uses has been constructed.
  explicit RemoteFetcher(const RemoteSettings& settings) : session_(optionsFor(settings)) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread: every line's worker fetches its own URL.
    }
  }
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;
  // stopping_ is set before the wake-up, so that the loop finds it true when it next takes the
  // lock. The join comes before the members are destroyed, since loop() uses them until it
  // returns.
  ~RemoteFetcher() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    session_.wakeUp();
    thread_.join();
  }

  void submit(const std::shared_ptr<RemoteFetch>& fetch) {
    if (!thread_.joinable()) return;
    // Set before the fetch is pushed, and before RemoteInputs::add() passes it on with its line,
    // so take() cannot mistake a queued fetch for one it must do itself.
    fetch->queued = true;
    {
      const std::lock_guard lock(mutex_);
      incoming_.push_back(fetch);
    }
    session_.wakeUp();
  }

 private:
  void loop() {
    std::vector<std::shared_ptr<RemoteFetch>> arrivals;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        // Only the swap happens under the lock, so submit() is not held up while the session adds
        // URLs or runs.
        arrivals.swap(incoming_);
      }
      for (std::shared_ptr<RemoteFetch>& fetch : arrivals) {
        const std::uint64_t token = nextToken_++;
        session_.add(fetch->url, token);
        // The move leaves the pointer null, so the URL is handed to the session first.
        delivery_.inFlight.emplace(token, std::move(fetch));
      }
      // The elements are null by now. Left in place, the next swap would put them into incoming_,
      // and a later round would dereference them.
      arrivals.clear();
      session_.run(std::chrono::milliseconds(1000), delivery_);
    }
  }

  // Hands each outcome to the fetch waiting for it.
  struct Delivery final : remote::Session::Receiver {
    std::unordered_map<std::uint64_t, std::shared_ptr<RemoteFetch>> inFlight;
    void receive(std::uint64_t token, Outcome outcome) override {
      const auto found = inFlight.find(token);
      found->second->deliver(std::move(outcome));
      // The entry goes after delivery, since its pointer may be the last one that keeps the fetch
      // alive.
      inFlight.erase(found);
    }
  };

  remote::Session session_;
  Delivery delivery_;
  // Guards incoming_ and stopping_; nextToken_ needs no lock, as loop() alone touches it.
  std::mutex mutex_;
  std::vector<std::shared_ptr<RemoteFetch>> incoming_;
  bool stopping_ = false;
  std::uint64_t nextToken_ = 0;
  std::thread thread_;
};

RemoteInputs::RemoteInputs(const RemoteSettings& settings, InputSink& next)
    : settings_(settings), next_(next) {}

RemoteInputs::~RemoteInputs() = default;

// The line keeps only the display form of the URL, while the fetch holds the URL as given.
bool RemoteInputs::add(ScanInput&& input) {
  if (input.directory == nullptr && remote::isRemoteUrl(input.path)) {
    // libcurl is opened with the first URL; without it, each URL gets an error line.
    const Result<void> loaded = remote::available();
    if (!loaded) {
      input.path = remote::urlForDisplay(input.path);
      input.listingFailure =
          "Could not open package file: fetch " + input.path + ": " + loaded.error().text;
      return next_.add(std::move(input));
    }
    // Made for the first URL, so a scan without URLs starts no thread.
    if (!fetcher_) fetcher_ = std::make_unique<RemoteFetcher>(settings_);
    auto fetch = std::make_shared<RemoteFetch>();
    fetch->url = std::move(input.path);
    input.path = remote::urlForDisplay(fetch->url);
    // Comes after the URL is set, since the loop may read it at once.
    fetcher_->submit(fetch);
    input.remote = std::move(fetch);
  }
  return next_.add(std::move(input));
}

// Inputs without a fetch, among them URLs already marked with a listing failure, go to the local
// former. For the others the worker blocks until its own URL has an outcome.
Result<DocumentKind> RemoteLineFormer::formLine(const ScanInput& input, JsonSink& sink,
                                                rpm::MemoryGate& gate) {
  if (!input.remote) return local_.formLine(input, sink, gate);
  Outcome outcome = input.remote->take(optionsFor(settings_));
  const JsonMember path[] = {{"path", JsonValue::text(input.path)}};
  if (outcome) return writeOpenedPackageDocumentLine(std::move(*outcome), localZone_, path, sink);
  remote::Error failure = std::move(outcome).error();
  // This kind carries a package error of its own, which is written the way a local package's would
  // be; other kinds have only a text.
  if (failure.kind == remote::ErrorKind::kPackage) {
    return writeOpenedPackageDocumentLine(std::move(failure.package), localZone_, path, sink);
  }
  return writeErrorDocumentLine("Could not open package file: " + failure.text, path, sink);
}

}  // namespace pkgpeek::scan
