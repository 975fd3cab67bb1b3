/*
 * Compares a package's header with its entry in the repository's primary file and names the fields
 * that differ. disagreements does the comparing; disagreementsOfRead first settles which file size
 * to hand it, and headerRangeOf works out the header's place from the lengths of the signature and
 * header structures. No state is kept between calls.
 */
#include "repo/comparison.h"

#include <sys/stat.h>

#include <string>

#include "pkgpeek/rpm/metadata.h"

namespace pkgpeek::repo {
namespace {

constexpr std::uint64_t kLeadBytes = 96;
constexpr std::uint64_t kStructureRecordBytes = 16;
constexpr std::uint64_t kIndexRecordBytes = 16;

// One 16-byte record in front, 16 bytes for each entry, then the store without its padding: 10
// entries and a 100-byte store give 16 + 160 + 100 = 276.
std::uint64_t structureBytes(const rpm::HeaderStructure& structure) {
  return kStructureRecordBytes + kIndexRecordBytes * structure.entryCount() +
         structure.storeLength();
}

// An epoch as the primary file writes it: "" and "0" are the same as none.
std::string normalEpoch(std::string_view text) {
  // "007" gives "7"; "0" and "000" give "".
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

}  // namespace

HeaderRange headerRangeOf(const rpm::Package& package) {
  const std::uint64_t signatureEnd = kLeadBytes + structureBytes(package.signature());
  // The header starts at a multiple of 8. After a 276-byte signature, 96 + 276 = 372 and 372 % 8 =
  // 4, so 4 bytes of padding give 376. The outer % 8 adds nothing when the end is already aligned.
  const std::uint64_t start = signatureEnd + (8 - signatureEnd % 8) % 8;
  return {start, start + structureBytes(package.header())};
}

std::vector<std::string_view> disagreements(const PackageEntry& entry, const rpm::Package& package,
                                            std::optional<std::uint64_t> fileSize) {
  const rpm::Metadata metadata = rpm::readMetadata(package);
  std::vector<std::string_view> fields;
  if (entry.name != metadata.name) fields.push_back(kName);
  const std::string headerEpoch =
      metadata.epoch ? normalEpoch(std::to_string(*metadata.epoch)) : std::string();
  if (normalEpoch(entry.epoch) != headerEpoch) fields.push_back(kEpoch);
  if (entry.version != metadata.version) fields.push_back(kVersion);
  if (entry.release != metadata.release) fields.push_back(kRelease);
  // A source package's header holds the arch it was built on, or "nosrc"; createrepo_c writes
  // "src" for it. A header without a source package's name is a source package's, as rpm
  // tells them.
  const bool sourceArch = entry.arch == "src" && metadata.sourceRpm.empty();
  if (entry.arch != metadata.architecture && !sourceArch) fields.push_back(kArch);
  // Widening through 32 unsigned bits keeps a negative time from becoming a huge 64-bit number: -1
  // becomes 4294967295.
  const std::optional<std::uint64_t> headerTime =
      metadata.buildTime
          ? std::optional<std::uint64_t>(static_cast<std::uint32_t>(*metadata.buildTime))
          : std::nullopt;
  if (entry.buildTime != headerTime) fields.push_back(kBuildTime);
  const HeaderRange range = headerRangeOf(package);
  if (!entry.headerRange || entry.headerRange->start != range.start ||
      entry.headerRange->end != range.end) {
    fields.push_back(kHeaderRange);
  }
  // Once the size is known, an entry that gives none counts as differing.
  if (fileSize && entry.packageSize != fileSize) fields.push_back(kPackageSize);
  return fields;
}

std::vector<std::string_view> disagreementsOfRead(const PackageEntry& entry,
                                                  const rpm::Package& package,
                                                  const std::string& path, bool remote,
                                                  std::optional<std::uint64_t> toldSize) {
  if (remote) return disagreements(entry, package, toldSize);
  std::optional<std::uint64_t> fileSize;
  struct stat status {};
  // A failed stat, or a path that is no regular file, leaves the size unknown, and package_size is
  // then not compared.
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    fileSize = static_cast<std::uint64_t>(status.st_size);
  }
  return disagreements(entry, package, fileSize);
}

}  // namespace pkgpeek::repo
