// The records of an installed-package database (pkgpeek/rpmdb.h) as inputs of a listing.
//
// The database is found and opened when its turn comes, then read one record at a time as the
// listing is asked for inputs: its reader is sequential, so the listing's thread reads the
// records in ascending number and opens each header (through the listing's record gate, so
// that the headers waiting in the window are charged to the engine's budget); the workers
// only form the outcomes. Each record is an input named "<database file>#<number>" carrying
// its header or why it could not be read. A database that cannot be opened at all is one
// input named by the path as given, carrying the failure "Could not open database: <text>"
// without an errno.
#pragma once

#include <optional>
#include <string>

#include "batch/input_list.h"
#include "pkgpeek/rpm/reader.h"
#include "pkgpeek/rpmdb.h"

namespace pkgpeek::batch {

// Begins the failure of a database that cannot be opened.
inline constexpr std::string_view kDatabaseFailurePrefix = "Could not open database: ";

class InputListing::DatabaseRecords {
 public:
  DatabaseRecords(std::string path, ListingHook& hook);
  DatabaseRecords(const DatabaseRecords&) = delete;
  DatabaseRecords& operator=(const DatabaseRecords&) = delete;

  // The next record's input, or the failure's input of a database that cannot be opened;
  // nullopt after the last.
  std::optional<Input> next();

 private:
  std::string path_;
  ListingHook& hook_;
  rpm::Reader reader_;  // the Database opens its headers through it
  std::optional<rpmdb::Database> database_;
  bool opened_ = false;
};

}  // namespace pkgpeek::batch
