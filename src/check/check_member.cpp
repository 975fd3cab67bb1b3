/*
 * Turns a package's integrity facts into one JSON member, held in the object's own fields. The
 * package overload gathers the facts and hands them to the other, which keeps a copy and builds
 * from the innermost values outwards. The returned span views those fields, so a later call
 * overwrites it.
 */
#include "check/check_member.h"

#include <string_view>

namespace pkgpeek::check {

std::span<const JsonMember> CheckMembers::membersFor(const rpm::Package& package,
                                                     SharedLocalZone& localZone) {
  return membersFor(checkPackage(package), localZone);
}

void CheckMembers::describe(const Signature& signature, SharedLocalZone& localZone, Claim& claim) {
  JsonValue algorithm = JsonValue::null();
  JsonValue keyId = JsonValue::null();
  JsonValue created = JsonValue::null();
  // Without parsed facts the three values stay null, yet the claim is still an object, unlike an
  // absent signature, which is a plain null.
  if (const std::optional<SignatureFacts>& parsed = signature.facts) {
    algorithm = JsonValue::text(parsed->algorithm);
    if (parsed->keyId) {
      keyId = JsonValue::text(std::string_view(parsed->keyId->data(), parsed->keyId->size()));
    }
    // Stored in the claim first, because the JSON value made from it points there.
    claim.created = DateTime::at(parsed->created, localZone.zone().offsetAt(parsed->created));
    created = JsonValue::ownJson(claim.created);
  }
  claim.members = {{{"algorithm", algorithm}, {"key_id", keyId}, {"created", created}}};
}

std::span<const JsonMember> CheckMembers::membersFor(const PackageCheck& facts,
                                                     SharedLocalZone& localZone) {
  // The argument may be a temporary from the package overload, so describe must read this copy.
  facts_ = facts;
  JsonValue signature = JsonValue::null();
  if (facts_.signature) {
    describe(*facts_.signature, localZone, signature_);
    signature = JsonValue::object(signature_.members);
  }
  std::size_t count = 0;
  checkMembers_[count++] = {"header_digest",
                            JsonValue::text(headerDigestText(facts_.headerDigest))};
  checkMembers_[count++] = {"signature", signature};
  if (facts_.signatures) {
    // Sized before any claim is described: each claim's values point into its own element.
    claims_.assign(facts_.signatures->size(), Claim{});
    claimValues_.assign(facts_.signatures->size(), JsonValue::null());
    for (std::size_t i = 0; i < claims_.size(); ++i) {
      describe((*facts_.signatures)[i], localZone, claims_[i]);
      claimValues_[i] = JsonValue::object(claims_[i].members);
    }
    checkMembers_[count++] = {"signatures", JsonValue::array(claimValues_)};
  }
  if (repository_) checkMembers_[count++] = {"repository", JsonValue::textList(*repository_)};
  // Without signatures but with a repository, count is 3; first(3) hides a fourth slot left from
  // an earlier call.
  member_[0] = {"check", JsonValue::object(std::span(checkMembers_).first(count))};
  return member_;
}

}  // namespace pkgpeek::check
