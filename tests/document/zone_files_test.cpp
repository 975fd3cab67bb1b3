// Real zone files checked in under tests/data/zoneinfo, against the table of instants there
// (instants.tsv): the offset in force at each instant, with TZ as a path and as a name, and the
// build date written for it, by DateTime and by the tool from a package with that build time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "document/date_time.h"
#include "kit/json_parse.h"
#include "kit/process_runner.h"
#include "kit/rpm_image_builder.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {
namespace {

const std::string kZones = PKGPEEK_SOURCE_DIR "/tests/data/zoneinfo/";

struct InstantRow {
  std::string zone;  // a name under kZones
  std::int64_t instant;
  std::int64_t offset;
  std::string text;  // the build date pkgpeek writes, without its quotes
  std::string note;

  std::string trace() const { return zone + " at " + std::to_string(instant) + ": " + note; }
};

std::vector<InstantRow> readInstants() {
  std::ifstream in(kZones + "instants.tsv");
  std::vector<InstantRow> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::stringstream split(line);
    InstantRow row;
    std::string instant;
    std::string offset;
    std::getline(split, row.zone, '\t');
    std::getline(split, instant, '\t');
    std::getline(split, offset, '\t');
    std::getline(split, row.text, '\t');
    std::getline(split, row.note, '\t');
    row.instant = std::stoll(instant);
    row.offset = std::stoll(offset);
    rows.push_back(row);
  }
  return rows;
}

TEST(ZoneFiles, GiveTheTabledOffsetsAndBuildDates) {
  const std::vector<InstantRow> rows = readInstants();
  ASSERT_FALSE(rows.empty()) << "no " << kZones << "instants.tsv";
  const std::array<std::string_view, 1> directories = {kZones};
  for (const InstantRow& row : rows) {
    SCOPED_TRACE(row.trace());
    const std::string path = kZones + row.zone;
    LocalTimeZone byPath(path);
    LocalTimeZone byName(row.zone, {.localTimeFile = "", .zoneDirectories = directories});
    EXPECT_EQ(byPath.zone().offsetAt(row.instant), row.offset);
    EXPECT_EQ(byName.zone().offsetAt(row.instant), row.offset);
    const auto text = DateTime::at(row.instant, byPath.zone().offsetAt(row.instant)).marshalJson();
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(*text, "\"" + row.text + "\"");
  }
}

// A package's build time is a 32-bit number, so rows outside that range are left out here.
TEST(ZoneFiles, ToolWritesTheTabledBuildDates) {
  char path[] = "/tmp/pkgpeek-zone-files-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const InstantRow& row : readInstants()) {
    if (row.instant < std::numeric_limits<std::int32_t>::min() ||
        row.instant > std::numeric_limits<std::int32_t>::max()) {
      continue;
    }
    SCOPED_TRACE(row.trace());
    testkit::PackageBuilder package;
    package.header().addIntegers(pkgpeek::rpm::Tag::kBuildTime, testkit::DataType::kInt32,
                                 {row.instant});
    ASSERT_TRUE(testkit::writeFile(path, package.build()));
    const auto run =
        testkit::runProcess(PKGPEEK_BINARY, {"pkgpeek", path}, {"TZ=" + kZones + row.zone});
    const auto document = testkit::parseJson(run.standardOutput);
    ASSERT_TRUE(document.has_value()) << run.standardOutput;
    const testkit::JsonNode* result = document->find("result");
    ASSERT_TRUE(result && result->find("build_date")) << run.standardOutput;
    EXPECT_EQ(result->find("build_date")->text, row.text);
  }
  unlink(path);
}

}  // namespace
}  // namespace pkgpeek
