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

// One header and data block with times of timeSize bytes; no leap records, no flags.
void appendBlock(std::string& out, char version, const TzifContent& content,
                 const std::vector<TzifTransition>& transitions, int timeSize) {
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
  for (std::uint64_t count : {std::size_t{0}, std::size_t{0}, std::size_t{0}, transitions.size(),
                              content.types.size(), designations.size()}) {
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
}

}  // namespace

std::string tzifBytes(const TzifContent& content) {
  std::string out;
  if (content.version == '\0') {
    appendBlock(out, '\0', content, content.transitions, 4);
    return out;
  }
  std::vector<TzifTransition> fitting;
  for (const auto& transition : content.transitions) {
    if (transition.at >= std::numeric_limits<std::int32_t>::min() &&
        transition.at <= std::numeric_limits<std::int32_t>::max()) {
      fitting.push_back(transition);
    }
  }
  appendBlock(out, content.version, content, fitting, 4);
  appendBlock(out, content.version, content, content.transitions, 8);
  if (content.footer) out += "\n" + *content.footer + "\n";
  return out;
}


}  // namespace testkit
