// The readers of the three formats behind Database: each lists its records when it is made
// (failing only when the database cannot be read at all) and hands them out in ascending
// number.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "pkgpeek/result.h"
#include "pkgpeek/rpmdb.h"
#include "rpmdb/storage.h"

namespace pkgpeek {
inline namespace v0 {
namespace rpmdb::detail {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual std::optional<Record> next() = 0;
};

using SourceResult = Result<std::unique_ptr<RecordSource>, Failure>;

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

// The record's header opened from its blob, named "<file>#<number>" in texts.
Record headerRecord(std::uint32_t number, std::span<const std::uint8_t> blob,
                    const std::string& file);
// A record that could not be read.
inline Record failedRecord(std::uint32_t number, rpm::Error error) {
  return Record{number, std::move(error)};
}

}  // namespace rpmdb::detail
}  // namespace v0
}  // namespace pkgpeek
