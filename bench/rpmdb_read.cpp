// Reads every record of an installed-package database and writes the fifteen fields of each,
// one line per record separated by '|', as `rpm -qa --qf` does with the same fields: the
// database library's whole cost as a process, for rpmdb.sh. The headers are opened through a
// Reader that keeps the memory of a freed large header for the next, as pkgpeek-scan's lister
// does.
//
//   rpmdb_read PATH      (a root, a database directory or a database file)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkgpeek/rpm/metadata.h"
#include "pkgpeek/rpm/reader.h"
#include "pkgpeek/rpmdb.h"

namespace {

void flush(std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t wrote = ::write(1, out.data() + done, out.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
  out.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  auto database = pkgpeek::rpmdb::Database::open(argv[1]);
  if (!database) {
    std::fprintf(stderr, "%s\n", database.error().text.c_str());
    return 1;
  }
  pkgpeek::rpm::Reader reader({.keepFreedBytes = std::size_t{4} << 20});
  database->openHeadersWith(reader);
  std::string out;
  int status = 0;
  while (auto record = database->next()) {
    if (!record->package) {
      std::fprintf(stderr, "%s\n", record->package.error().text.c_str());
      status = 1;
      continue;
    }
    const pkgpeek::rpm::Metadata m = pkgpeek::rpm::readMetadata(*record->package);
    auto field = [&out](std::string_view text) { out.append(text).push_back('|'); };
    field(m.name);
    field(m.version);
    field(m.release);
    field(m.architecture);
    field(m.group && !m.group->empty() ? m.group->front() : "");
    field(std::to_string(m.size));
    field(m.license);
    field(m.sourceRpm);
    field(m.buildTime ? std::to_string(*m.buildTime) : "");
    field(m.buildHost);
    field(m.packager);
    field(m.vendor);
    field(m.url);
    field(m.summary.joined());
    out.append(m.description.joined()).push_back('\n');
    if (out.size() >= (1u << 16)) flush(out);
  }
  flush(out);
  return status;
}
