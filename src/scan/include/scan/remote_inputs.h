// The URL inputs of a scan (http:// and https://, on the command line or in a list).
//
// RemoteInputs stands between the lister and the pipeline: each URL is handed to a fetcher
// thread as soon as it is listed, which keeps up to --connections transfers in flight with
// pkgpeek::remote, and goes on to the pipeline under its URL without user and password.
// RemoteLineFormer waits for a URL's outcome and writes the line pkgpeek writes for a local
// file of the same bytes, with that URL as "path"; a failed transfer gives the error document
// "Could not open package file: fetch <url>: <reason>". Other inputs go to the local line
// former unchanged.
//
// A URL's header bytes and its Package are held outside the pipeline's memory budget, from
// the transfer's end until the line is formed: at most one package for each input of the
// pipeline's window, each no larger than the reader's limits allow.
//
// libcurl is opened at run time, with the first URL (pkgpeek_remote_on_demand). When it cannot
// be, every URL gets the error document
// "Could not open package file: fetch <url>: cannot load libcurl.so.4: <reason>"; built
// without libcurl's headers, "Could not open package file: fetch <url>: remote reading is not
// built in".
#pragma once

#include <memory>

#include "scan/input_list.h"
#include "scan/pipeline.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek::scan {

struct RemoteSettings {
  unsigned connections = 16;  // already fitted to the descriptors the process may have
  unsigned timeoutSeconds = 60;
};

class RemoteFetcher;

class RemoteInputs final : public InputSink {
 public:
  // Hands every input on to next, which must outlive this.
  RemoteInputs(const RemoteSettings& settings, InputSink& next);
  RemoteInputs(const RemoteInputs&) = delete;
  RemoteInputs& operator=(const RemoteInputs&) = delete;
  // Abandons the transfers still in flight.
  ~RemoteInputs() override;

  bool add(ScanInput&& input) override;
  void beforeWaiting() override { next_.beforeWaiting(); }

 private:
  [[maybe_unused]] RemoteSettings settings_;  // unused without libcurl
  InputSink& next_;
  std::unique_ptr<RemoteFetcher> fetcher_;  // started with the first URL
};

class RemoteLineFormer final : public LineFormer {
 public:
  RemoteLineFormer(const RemoteSettings& settings, LineFormer& local, SharedLocalZone& localZone)
      : settings_(settings), local_(local), localZone_(localZone) {}

  Result<DocumentKind> formLine(const ScanInput& input, JsonSink& sink,
                                rpm::MemoryGate& gate) override;
  Result<DocumentKind> formOutOfMemoryLine(const ScanInput& input, JsonSink& sink) override {
    return local_.formOutOfMemoryLine(input, sink);
  }

 private:
  [[maybe_unused]] RemoteSettings settings_;  // unused without libcurl
  LineFormer& local_;
  [[maybe_unused]] SharedLocalZone& localZone_;  // unused without libcurl
};

}  // namespace pkgpeek::scan
