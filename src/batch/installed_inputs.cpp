#include "batch/installed_inputs.h"

#include <utility>

namespace pkgpeek::batch {
namespace {

// The records are opened one after another on one thread, and a database's large headers
// (of hundreds of KiB) are read into the kept memory of an earlier one, backed already,
// rather than into fresh pages: most of the time of such a header is faulting its pages in.
constexpr std::size_t kKeptHeaderBytes = std::size_t{4} << 20;

}  // namespace

InputListing::DatabaseRecords::DatabaseRecords(std::string path, ListingHook& hook)
    : path_(std::move(path)),
      hook_(hook),
      reader_(rpm::ReaderOptions{.gate = hook.recordGate(), .keepFreedBytes = kKeptHeaderBytes}) {}

std::optional<Input> InputListing::DatabaseRecords::next() {
  if (!opened_) {
    opened_ = true;
    hook_.beforeWaiting();
    Result<rpmdb::Database, Failure> opened = rpmdb::Database::open(path_);
    if (!opened) {
      std::string text(kDatabaseFailurePrefix);
      text += opened.error().text;
      return Input{std::move(path_), SystemError{0, std::move(text)}};
    }
    database_.emplace(std::move(*opened));
    database_->openHeadersWith(reader_);
  }
  if (!database_) return std::nullopt;
  std::optional<rpmdb::Record> record = database_->next();
  if (!record) {
    database_.reset();
    return std::nullopt;
  }
  Input input;
  input.path = database_->file();
  input.path += '#';
  input.path += std::to_string(record->number);
  input.record.emplace(std::move(record->package));
  return input;
}

}  // namespace pkgpeek::batch
