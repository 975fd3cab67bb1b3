// URL inputs with pkgpeek::remote: a fetcher thread drives one Session for the whole batch.
#include "batch/remote_inputs.h"

#include "batch/repository_inputs.h"
#include "remote/whole_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pkgpeek::batch {

using Outcome = Result<rpm::Package, remote::Error>;

struct RemoteFetch {
  std::string url;  // as given, user and password included
  // The bytes that hold the whole header, when a repository's index tells; 0 otherwise.
  std::uint64_t headerBytes = 0;
  // Set before the input is queued: the answer when no transfer is to be made.
  std::optional<Outcome> failure;
  // The rest is guarded by the fetcher's mutex.
  std::optional<Outcome> outcome;
  std::size_t charge = 0;
  std::optional<std::uint64_t> fileSize;
};

namespace {

remote::Options optionsFor(const RemoteSettings& settings) {
  remote::Options options;
  options.connections = settings.connections;
  options.timeout = std::chrono::seconds(settings.timeoutSeconds);
  options.stallTimeout = std::min(options.stallTimeout, options.timeout);
  return options;
}

Outcome stoppedOutcome(const std::string& url) {
  remote::Error error;
  error.kind = remote::ErrorKind::kTransfer;
  error.text = "fetch " + remote::urlForDisplay(url) + ": stopped";
  return error;
}

// How long the fetcher waits for the network at most: room in the budget, a URL submitted and
// stop() come with a wake-up.
constexpr std::chrono::milliseconds kPatience{1000};

// The length of the file whose outcome session is handing over; absent when it was not told.
std::optional<std::uint64_t> toldSize(const remote::Session& session, std::uint64_t token) {
  const std::uint64_t size = session.fileSize(token);
  return size != 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
}

// A URL fetched now, in a session of its own, as remote::openRemotePackage would, with the
// file's length that the server told.
Fetched fetchNow(const std::string& url, const remote::Options& options) {
  remote::Options one = options;
  one.connections = 1;
  remote::Session session(one);
  session.add(url, 0);
  struct Single final : remote::Session::Receiver {
    explicit Single(const remote::Session& owner) : session(owner) {}
    void receive(std::uint64_t token, Outcome finished) override {
      fetched.emplace(Fetched{std::move(finished), 0, toldSize(session, token)});
    }
    const remote::Session& session;
    std::optional<Fetched> fetched;
  } single(session);
  while (!single.fetched) session.run(std::chrono::milliseconds(1000), single);
  return std::move(*single.fetched);
}

}  // namespace

class RemoteFetcher {
 public:
  RemoteFetcher(const RemoteSettings& settings, RemoteBudget& budget)
      : budget_(budget),
        session_(optionsFor(settings), allowance_),
        connections_(settings.connections) {
    try {
      thread_ = std::thread([this] { loop(); });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread: each worker fetches its own URL.
    }
  }
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;
  ~RemoteFetcher() { finish(); }

  // Stops and waits for the thread; the session stays until the fetcher is destroyed.
  void finish() {
    stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool running() const { return started_; }

  void submit(std::shared_ptr<RemoteFetch> fetch, std::uint64_t index) {
    {
      const std::lock_guard lock(mutex_);
      incoming_.push_back({std::move(fetch), index});
    }
    session_.wakeUp();
  }

  void budgetChanged() {
    if (asked_.exchange(false)) session_.wakeUp();
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    session_.wakeUp();
  }

  Fetched take(const std::shared_ptr<RemoteFetch>& fetch) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return stopping_ || fetch->outcome.has_value(); });
    if (!fetch->outcome) return {stoppedOutcome(fetch->url), 0};
    Fetched fetched{std::move(*fetch->outcome), std::exchange(fetch->charge, 0), fetch->fileSize};
    fetch->outcome.reset();
    return fetched;
  }

 private:
  struct Waiting {
    std::shared_ptr<RemoteFetch> fetch;
    std::uint64_t index;
  };
  struct InFlight {
    std::shared_ptr<RemoteFetch> fetch;
    std::size_t charge;  // of the budget, granted to the transfer and not released
  };

  void loop() {
    std::vector<Waiting> arrivals;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        arrivals.swap(incoming_);
      }
      for (Waiting& waiting : arrivals) pending_.push_back(std::move(waiting));
      arrivals.clear();
      admit();
      session_.run(kPatience, delivery_);
    }
  }

  // Hands the waiting URLs to the session, in order, while the connections allow; each
  // transfer's token is its input's index. The session asks the budget for every byte that a
  // transfer holds before it holds it.
  void admit() {
    while (!pending_.empty() && inFlight_.size() < connections_) {
      Waiting waiting = std::move(pending_.front());
      pending_.pop_front();
      inFlight_.emplace(waiting.index, InFlight{std::move(waiting.fetch), 0});
      const RemoteFetch& fetch = *inFlight_.at(waiting.index).fetch;
      if (fetch.headerBytes != 0) {
        session_.add(fetch.url, waiting.index, fetch.headerBytes);
      } else {
        session_.add(fetch.url, waiting.index);
      }
    }
  }

  // What a transfer asks of the budget. The mark is set before the budget is asked, so that
  // room made from then on wakes the session to ask again.
  bool grant(std::uint64_t index, std::size_t bytes) {
    asked_.store(true);
    if (!budget_.tryCharge(index, bytes)) return false;
    inFlight_.at(index).charge += bytes;
    return true;
  }

  void release(std::uint64_t index, std::size_t bytes) {
    inFlight_.at(index).charge -= bytes;
    budget_.uncharge(bytes);
  }

  // The bytes still granted to a package handed over are held until its outcome is pulled.
  void deliver(std::uint64_t index, Outcome outcome, std::optional<std::uint64_t> fileSize) {
    const auto found = inFlight_.find(index);
    InFlight done = std::move(found->second);
    inFlight_.erase(found);
    std::shared_ptr<RemoteFetch> fetch = std::move(done.fetch);
    std::size_t held = done.charge;
    if (!outcome && held != 0) budget_.uncharge(std::exchange(held, 0));
    {
      const std::lock_guard lock(mutex_);
      fetch->outcome.emplace(std::move(outcome));
      fetch->charge = held;
      fetch->fileSize = fileSize;
    }
    arrived_.notify_all();
  }

  // Hands each outcome that the session delivers to deliver(), with its file's length.
  struct Delivery final : remote::Session::Receiver {
    explicit Delivery(RemoteFetcher& owner) : fetcher(owner) {}
    void receive(std::uint64_t token, Outcome outcome) override {
      fetcher.deliver(token, std::move(outcome), toldSize(fetcher.session_, token));
    }
    RemoteFetcher& fetcher;
  };

  // Answers the session's requests for memory from the budget.
  struct Allowance final : remote::Session::Allowance {
    explicit Allowance(RemoteFetcher& owner) : fetcher(owner) {}
    bool grant(std::uint64_t token, std::size_t bytes) override {
      return fetcher.grant(token, bytes);
    }
    void release(std::uint64_t token, std::size_t bytes) override { fetcher.release(token, bytes); }
    RemoteFetcher& fetcher;
  };

  RemoteBudget& budget_;
  Allowance allowance_{*this};
  remote::Session session_;
  Delivery delivery_{*this};
  std::size_t connections_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Waiting> incoming_;
  bool stopping_ = false;
  std::atomic<bool> asked_{false};  // the budget was asked since room was last made
  // The fetcher thread's own.
  std::deque<Waiting> pending_;
  std::unordered_map<std::uint64_t, InFlight> inFlight_;  // by input index
  std::thread thread_;
  bool started_ = false;
};

RemoteInputs::~RemoteInputs() = default;

void RemoteInputs::prepare(Input& input) {
  if (!isUrl(input)) return;
  auto fetch = std::make_shared<RemoteFetch>();
  fetch->url = std::move(input.path);
  fetch->headerBytes = input.headerBytes;
  input.path = remote::urlForDisplay(fetch->url);
  // libcurl is opened with the first URL; without it, each URL fails.
  if (const Result<void> loaded = remote::available(); !loaded) {
    remote::Error error;
    error.kind = remote::ErrorKind::kTransfer;
    error.text = "fetch " + input.path + ": " + loaded.error().text;
    fetch->failure.emplace(std::move(error));
  } else {
    const std::lock_guard lock(mutex_);
    if (!fetcher_ && !stopped_) {
      fetcher_ = std::make_shared<RemoteFetcher>(settings_, budget_);
      active_.store(fetcher_.get());
    }
  }
  input.remote = std::move(fetch);
}

void RemoteInputs::submit(const Input& input, std::uint64_t index) {
  if (!input.remote || input.remote->failure) return;
  const std::lock_guard lock(mutex_);
  if (fetcher_ && fetcher_->running()) fetcher_->submit(input.remote, index);
}

void RemoteInputs::budgetChanged() {
  // Without a lock: the budget changes often, and the fetcher lives as long as this.
  if (RemoteFetcher* fetcher = active_.load()) fetcher->budgetChanged();
}

void RemoteInputs::stop() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  if (fetcher_) fetcher_->stop();
}

void RemoteInputs::finish() {
  RemoteFetcher* fetcher = nullptr;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    fetcher = fetcher_.get();
  }
  if (fetcher != nullptr) fetcher->finish();
}

Fetched RemoteInputs::take(const Input& input) {
  RemoteFetch& fetch = *input.remote;
  if (fetch.failure) return {std::move(*fetch.failure), 0};
  RemoteFetcher* fetcher = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return {stoppedOutcome(fetch.url), 0};
    if (fetcher_ && fetcher_->running()) fetcher = fetcher_.get();
  }
  if (fetcher == nullptr) return fetchNow(fetch.url, optionsFor(settings_));
  return fetcher->take(input.remote);
}

Fetched RemoteInputs::fetchAlone(const Input& input) {
  RemoteFetch& fetch = *input.remote;
  if (fetch.failure) return {std::move(*fetch.failure), 0};
  return fetchNow(fetch.url, optionsFor(RemoteSettings{}));
}

Result<void> fetchIndexFile(const std::string& url, IndexSink& sink, unsigned timeoutSeconds) {
  if (const Result<void> loaded = remote::available(); !loaded) {
    return Failure{"fetch " + remote::urlForDisplay(url) + ": " + loaded.error().text};
  }
  struct Forward final : remote::BodySink {
    explicit Forward(IndexSink& target) : sink(target) {}
    bool take(std::span<const std::uint8_t> bytes) override { return sink.take(bytes); }
    std::uint64_t limit() const override { return sink.limit(); }
    std::string_view refusal() const override { return sink.refusal(); }
    IndexSink& sink;
  } forward(sink);
  remote::Options options;
  options.timeout = std::chrono::seconds(timeoutSeconds);
  options.stallTimeout = std::min(options.stallTimeout, options.timeout);
  Result<void, remote::Error> fetched = remote::fetchWholeFile(url, forward, options);
  if (!fetched) return Failure{std::move(fetched).error().text};
  return {};
}

}  // namespace pkgpeek::batch
