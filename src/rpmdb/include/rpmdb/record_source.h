// The readers of the three formats behind Database: each lists its records when it is made
// (failing only when the database cannot be read at all) and hands them out in ascending
// number.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkgpeek/result.h"
#include "pkgpeek/rpm/reader.h"
#include "pkgpeek/rpmdb.h"
#include "rpmdb/storage.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual std::optional<Record> next() = 0;
  // Headers open through reader from now on (nullptr: rpm::openHeader).
  void openHeadersWith(rpm::Reader* reader) { reader_ = reader; }

 protected:
  // The record's header opened from its blob, named "<file>#<number>" in texts.
  Record headerRecord(std::uint32_t number, std::span<const std::uint8_t> blob,
                      const std::string& file) const;

 private:
  rpm::Reader* reader_ = nullptr;
};

using SourceResult = Result<std::unique_ptr<RecordSource>, Failure>;
// A record that could not be read.
inline Record failedRecord(std::uint32_t number, rpm::Error error) {
  return Record{number, std::move(error)};
}

// The damage found while a source lists its records, given out as records of number 0 before
// the others. It keeps the first kKept texts and counts the rest, which come as one record,
// so that a damaged file cannot make its list of failures larger than a fixed amount.
class DamageList {
 public:
  static constexpr std::size_t kKept = 64;

  // Adds a failure; memory that cannot be had for its text only counts it.
  void add(rpm::Error error) noexcept {
    if (kept_.size() < kKept) {
      try {
        kept_.push_back(std::move(error));
        return;
      } catch (...) {
      }
    }
    ++more_;
  }

  // The next failure as a record of number 0; nullopt once all are given.
  std::optional<Record> next(const std::string& file) {
    if (given_ < kept_.size()) return failedRecord(0, std::move(kept_[given_++]));
    if (more_ == 0) return std::nullopt;
    const std::size_t more = std::exchange(more_, 0);
    return failedRecord(0, damaged(file + ": " + std::to_string(more) + " more damaged items"));
  }

 private:
  std::vector<rpm::Error> kept_;
  std::size_t given_ = 0;
  std::size_t more_ = 0;
};

// Makes a source of type S from its arguments and starts it (S::start lists the records).
template <class S, class... Arguments>
SourceResult startSource(Arguments&&... arguments) {
  std::unique_ptr<S> source(new (std::nothrow) S(std::forward<Arguments>(arguments)...));
  if (!source) return Failure{"cannot allocate memory"};
  if (Result<void, Failure> started = source->start(); !started) return std::move(started).error();
  return std::unique_ptr<RecordSource>(std::move(source));
}

// wal is empty when the database has no WAL file.
SourceResult openSqlite(Storage main, Storage wal);
SourceResult openBerkeleyDb(Storage main);
SourceResult openNdb(Storage main);

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
