// Every real package of tests/data/packages, read by the pkgpeek binary and compared field by
// field with what the distribution's rpm printed for it (rpm-qf.tsv). Where the two differ by
// design, the comparison says why.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/json_parse.h"
#include "kit/process_runner.h"

namespace {

using testkit::JsonNode;

const std::string kCorpus = PKGPEEK_SOURCE_DIR "/tests/data/packages/";

// rpm-qf.tsv escapes \\, \t, \n, \r, and \xNN for other control bytes and invalid UTF-8.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 >= field.size()) {
      out.push_back(field[i]);
      continue;
    }
    const char e = field[++i];
    if (e == 't') {
      out.push_back('\t');
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 'x' && i + 2 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// What a JSON reader gets back from pkgpeek for these bytes: each byte at which no
// well-formed UTF-8 sequence begins stands as U+FFFD.
std::string asWrittenByPkgpeek(const std::string& bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xF4) {
      length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      if (i + length > n || s[i + 1] < low || s[i + 1] > high) length = 0;
      for (std::size_t k = 2; length != 0 && k < length; ++k) {
        if (s[i + k] < 0x80 || s[i + k] > 0xBF) length = 0;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

std::string utcText(long long seconds) {
  const time_t instant = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&instant, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

TEST(CorpusDocuments, AgreeWithRpmFieldByField) {
  std::ifstream table(kCorpus + "rpm-qf.tsv");
  ASSERT_TRUE(table) << "no " << kCorpus << "rpm-qf.tsv";
  std::string line;
  std::getline(table, line);  // column names
  int compared = 0;
  while (std::getline(table, line)) {
    const std::vector<std::string> row = split(line);
    ASSERT_GE(row.size(), 19u) << line;
    const std::string& path = row[0];
    SCOPED_TRACE(path);
    const auto run = testkit::runProcess(PKGPEEK_BINARY, {"pkgpeek", kCorpus + path}, {"TZ=UTC"});
    ASSERT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.standardError, "");
    const auto document = testkit::parseJson(run.standardOutput);
    ASSERT_TRUE(document.has_value()) << run.standardOutput;
    const JsonNode* error = document->find("error");
    const JsonNode* metadata = document->find("result");
    ASSERT_TRUE(error && metadata);
    if (row[1] != "0") {
      // rpm could not read it either; pkgpeek must report a failure, not guess.
      EXPECT_EQ(metadata->kind, JsonNode::Kind::kNull) << run.standardOutput;
      continue;
    }
    ASSERT_EQ(error->kind, JsonNode::Kind::kNull) << run.standardOutput;
    ++compared;

    auto rpmValue = [&](int column) { return asWrittenByPkgpeek(unescape(row[column])); };
    auto text = [&](const char* key) { return metadata->find(key)->text; };
    const std::pair<const char*, int> plain[] = {
        {"name", 4},     {"version", 5},     {"release", 6},     {"architecture", 7},
        {"license", 10}, {"source_rpm", 11}, {"build_host", 13}, {"packager", 14},
        {"vendor", 15},  {"url", 16},
    };
    for (const auto& [key, column] : plain) {
      const std::string expected = row[column] == "(none)" ? "" : rpmValue(column);
      EXPECT_EQ(text(key), expected) << key;
    }

    // rpm shows one translation of a translated text (the first, under LANG=C); pkgpeek
    // shows them all, in stored order, joined by line feeds.
    for (const auto& [key, column] : {std::pair{"summary", 17}, std::pair{"description", 18}}) {
      const std::string expected = row[column] == "(none)" ? "" : rpmValue(column);
      const std::string actual = text(key);
      EXPECT_TRUE(actual == expected || actual.starts_with(expected + "\n"))
          << key << ": " << actual << " versus " << expected;
    }
    const JsonNode* group = metadata->find("group");
    if (row[8] == "(none)") {
      EXPECT_EQ(group->kind, JsonNode::Kind::kNull);
    } else {
      ASSERT_EQ(group->kind, JsonNode::Kind::kArray);
      ASSERT_FALSE(group->elements.empty());
      EXPECT_EQ(group->elements[0].text, rpmValue(8));
    }

    // rpm knows no size for a package that holds only the 64-bit size tag; pkgpeek reads
    // only the 32-bit one, so such packages show 0.
    EXPECT_EQ(metadata->find("size")->text, row[9] == "(none)" ? "0" : row[9]);
    EXPECT_EQ(text("build_date"),
              row[12] == "(none)" ? "0001-01-01T00:00:00Z" : utcText(std::stoll(row[12])));
  }
  EXPECT_EQ(compared, 823);  // every package rpm could read
}

}  // namespace
