#include "check/check_member.h"

#include <string_view>

namespace pkgpeek::check {

std::span<const JsonMember> CheckMembers::membersFor(const rpm::Package& package,
                                                     SharedLocalZone& localZone) {
  return membersFor(checkPackage(package), localZone);
}

std::span<const JsonMember> CheckMembers::membersFor(const PackageCheck& facts,
                                                     SharedLocalZone& localZone) {
  facts_ = facts;
  JsonValue signature = JsonValue::null();
  if (facts_.signature) {
    JsonValue algorithm = JsonValue::null();
    JsonValue keyId = JsonValue::null();
    JsonValue created = JsonValue::null();
    if (const std::optional<SignatureFacts>& parsed = facts_.signature->facts) {
      algorithm = JsonValue::text(parsed->algorithm);
      if (parsed->keyId) {
        keyId = JsonValue::text(std::string_view(parsed->keyId->data(), parsed->keyId->size()));
      }
      created_ = DateTime::at(parsed->created, localZone.zone().offsetAt(parsed->created));
      created = JsonValue::ownJson(created_);
    }
    signatureMembers_ = {{{"algorithm", algorithm}, {"key_id", keyId}, {"created", created}}};
    signature = JsonValue::object(signatureMembers_);
  }
  std::size_t count = 0;
  checkMembers_[count++] = {"header_digest",
                            JsonValue::text(headerDigestText(facts_.headerDigest))};
  checkMembers_[count++] = {"signature", signature};
  if (repository_) checkMembers_[count++] = {"repository", JsonValue::textList(*repository_)};
  member_[0] = {"check", JsonValue::object(std::span(checkMembers_).first(count))};
  return member_;
}

}  // namespace pkgpeek::check
