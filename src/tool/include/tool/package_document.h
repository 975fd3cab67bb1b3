// pkgpeek's document for one package path, for the tool and for programs that print many.
//
// formPackageDocument makes exactly the document that `pkgpeek PATH` prints, without its line
// feed: the result document, or the error document of the first failure. Extra members may be
// added to the envelope; the JSON writer encodes them and they take their place in byte order
// of the keys, so that deleting them gives pkgpeek's bytes again. The document goes to a sink,
// in one or more pieces.
//
// The local time zone is shared by every document of a process: SharedLocalZone may be used
// by any number of threads at once. It is settled at most once, by the first package that
// holds a build time; a package without one reads no zone file.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "pkgpeek/result.h"
#include "zoneinfo/time_zone.h"

namespace pkgpeek {

// Receives a document's bytes in order.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // The size of the whole document, told before its first piece.
  virtual void expect(std::size_t bytes) { static_cast<void>(bytes); }
  // Takes the next piece. False when the bytes could not be delivered: no more pieces come.
  virtual bool append(std::string_view bytes) = 0;
};

// Collects a document in a string.
class StringSink final : public DocumentSink {
 public:
  void expect(std::size_t bytes) override { text.reserve(bytes); }
  bool append(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

enum class DocumentKind { kResult, kError };

class SharedLocalZone {
 public:
  // tzValue: TZ's value, or nullopt when TZ is absent; it must outlive this object.
  explicit SharedLocalZone(std::optional<std::string_view> tzValue, ZoneFileSources sources = {})
      : tzValue_(tzValue), sources_(sources), zone_(tzValue, sources) {}
  SharedLocalZone(const SharedLocalZone&) = delete;
  SharedLocalZone& operator=(const SharedLocalZone&) = delete;

  bool isSettled() const { return settled_.load(std::memory_order_acquire); }

 private:
  friend Result<DocumentKind> formPackageDocument(std::string_view, SharedLocalZone&,
                                                  std::span<const JsonMember>, DocumentSink&);
  // The zone, settled on the first call by whichever thread comes first; only read after.
  LocalTimeZone& settledZone();

  std::optional<std::string_view> tzValue_;
  ZoneFileSources sources_;
  LocalTimeZone zone_;
  std::once_flag settleOnce_;
  std::atomic<bool> settled_{false};
};

// Forms the document for pathToRpmStr, with extraMembers added to the envelope, and hands it
// to sink. Returns which kind of document it is. Fails, giving no bytes, when an extra member's
// key is "error", "result" or another extra member's, and when the error document itself
// cannot be encoded (with the text pkgpeek prints then).
Result<DocumentKind> formPackageDocument(std::string_view pathToRpmStr, SharedLocalZone& localZone,
                                         std::span<const JsonMember> extraMembers,
                                         DocumentSink& sink);

// The error document for errorMessage, with extraMembers added, handed to sink; fails as
// formPackageDocument does.
Result<DocumentKind> formErrorDocument(std::string_view errorMessage,
                                       std::span<const JsonMember> extraMembers,
                                       DocumentSink& sink);

}  // namespace pkgpeek
