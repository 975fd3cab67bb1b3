#include "kit/tzif_writer.h"

#include <cstdio>
#include <limits>

namespace testkit {
namespace {

void appendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

bool fitsIn32Bits(std::int64_t time) {
  return time >= std::numeric_limits<std::int32_t>::min() &&
         time <= std::numeric_limits<std::int32_t>::max();
}

// One header and data block with times of timeSize bytes; a 4-byte block takes only the
// transitions and leap seconds whose times fit.
void appendBlock(std::string& out, char version, const TzifContent& content, int timeSize) {
  std::vector<TzifTransition> transitions;
  for (const auto& transition : content.transitions) {
    if (timeSize == 8 || fitsIn32Bits(transition.at)) transitions.push_back(transition);
  }
  std::vector<TzifLeapSecond> leapSeconds;
  for (const auto& leapSecond : content.leapSeconds) {
    if (timeSize == 8 || fitsIn32Bits(leapSecond.occurrence)) leapSeconds.push_back(leapSecond);
  }
  std::string designations;
  std::vector<std::uint8_t> designationIndex;
  for (const auto& type : content.types) {
    designationIndex.push_back(static_cast<std::uint8_t>(designations.size()));
    designations += type.designation;
    designations.push_back('\0');
  }
  out += "TZif";
  out.push_back(version);
  out.append(15, '\0');
  for (const std::size_t count :
       {content.utIndicators.size(), content.standardIndicators.size(), leapSeconds.size(),
        transitions.size(), content.types.size(), designations.size()}) {
    appendBigEndian(out, count, 4);
  }
  for (const auto& transition : transitions) {
    appendBigEndian(out, static_cast<std::uint64_t>(transition.at), timeSize);
  }
  for (const auto& transition : transitions) out.push_back(static_cast<char>(transition.typeIndex));
  for (std::size_t i = 0; i < content.types.size(); ++i) {
    appendBigEndian(out, static_cast<std::uint32_t>(content.types[i].utOffset), 4);
    out.push_back(content.types[i].isDst ? 1 : 0);
    out.push_back(static_cast<char>(designationIndex[i]));
  }
  out += designations;
  for (const auto& leapSecond : leapSeconds) {
    appendBigEndian(out, static_cast<std::uint64_t>(leapSecond.occurrence), timeSize);
    appendBigEndian(out, static_cast<std::uint32_t>(leapSecond.correction), 4);
  }
  for (const std::uint8_t indicator : content.standardIndicators) {
    out.push_back(static_cast<char>(indicator));
  }
  for (const std::uint8_t indicator : content.utIndicators) {
    out.push_back(static_cast<char>(indicator));
  }
}

}  // namespace

std::string tzifBytes(const TzifContent& content) {
  std::string out;
  appendBlock(out, content.version, content, 4);
  if (content.version == '\0') return out;
  appendBlock(out, content.version, content, 8);
  if (content.footer) out += "\n" + *content.footer + "\n";
  return out;
}

}  // namespace testkit
