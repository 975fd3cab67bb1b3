// The "check" member of a package's line: its integrity facts as JSON, for pkgpeek-scan
// --check and whatever else adds them to a package's result document.
//
//   "check": {"header_digest": "ok" | "mismatch" | "absent",
//             "signature": null | {"algorithm": "RSA/SHA256" | null,
//                                  "created": "<date-time>" | null,
//                                  "key_id": "<16 hex digits>" | null},
//             "signatures": [<claims as "signature">], (only when the package has tag 278)
//             "repository": [<field names>]}          (only when a repository was compared)
//
// "signature" is the signature older readers see (tag 268, else 267, else the first of tag
// 278), "signatures" lists them all (check/package_check.h); it is left out for a package
// without rpm 6's OPENPGP tag, whose member is then what it was before that tag. A signature
// whose packet cannot be parsed has all three members null: it is there, but says
// nothing that can be trusted even as a claim. A parsed packet that names no issuer has a null
// "key_id". The creation time is written as the document writes the build date: in the local
// zone at that instant.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "check/package_check.h"
#include "document/date_time.h"
#include "document/package_document.h"
#include "json/json_value.h"

namespace pkgpeek::check {

class CheckMembers final : public ResultMembers {
 public:
  // The field names on which a repository's index and the package disagree, as a "repository"
  // list in each later check; nullopt (the default) leaves the member out.
  void setRepository(std::optional<PackedTexts> disagreements) { repository_ = disagreements; }

  // {"check": ...} for the package; valid until the next call.
  std::span<const JsonMember> membersFor(const rpm::Package& package,
                                         SharedLocalZone& localZone) override;

  // The same for facts already gathered.
  std::span<const JsonMember> membersFor(const PackageCheck& facts, SharedLocalZone& localZone);

 private:
  // A signature's members, and the creation time they point to.
  struct Claim {
    DateTime created = DateTime::zero();
    std::array<JsonMember, 3> members;
  };

  // Fills claim with the members of the signature's claims.
  static void describe(const Signature& signature, SharedLocalZone& localZone, Claim& claim);

  std::optional<PackedTexts> repository_;
  PackageCheck facts_;
  Claim signature_;
  std::vector<Claim> claims_;
  std::vector<JsonValue> claimValues_;
  std::array<JsonMember, 4> checkMembers_;
  std::array<JsonMember, 1> member_;
};

}  // namespace pkgpeek::check
