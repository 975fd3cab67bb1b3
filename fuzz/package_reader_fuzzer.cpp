// The package reader against a plain second reader written for this fuzzer, both fed by the
// same scripted source.
//
// Input: byte 0 is the length L of a script, bytes 1..L the script, the rest the file. Each
// read request (retries included) takes the next script byte, if any, to decide its fate:
//   00xxxxxx  full: as many bytes as asked, or what is left
//   01kkkkkk  short: k mod size bytes (0 is the end of the data)
//   10xxxxxx  interrupted: EINTR, nothing delivered
//   11xxxeee  failed: errno from a table chosen by eee
// Without a script byte the request is full.
//
// Properties:
//  - the reader's outcome is exactly the second reader's: the same failure text, or success;
//  - an interrupted request is asked again, for the same buffer and size, and no failure
//    text mentions the interruption;
//  - no request is for 0 bytes;
//  - on success every entry of both sections reads back as the file holds it: tag, data
//    type, count, the value bytes and integers, exactly count strings whose packed form is
//    the store's bytes from the offset through the count-th NUL.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgpeek/rpm/package.h"
#include "rpm/byte_source.h"
#include "rpm/package_reader.h"

namespace {

using pkgpeek::rpm::DataType;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Errno {
  int number;
  const char* reason;
};

// Error numbers with the reason texts that the tool gives for them; 4000
// has no description.
constexpr Errno kErrnos[8] = {
    {EIO, "input/output error"},
    {ENOMEM, "cannot allocate memory"},
    {EINVAL, "invalid argument"},
    {EISDIR, "is a directory"},
    {EACCES, "permission denied"},
    {ENXIO, "no such device or address"},
    {EOVERFLOW, "value too large for defined data type"},
    {4000, "errno 4000"},
};

const char* reasonFor(int number) {
  for (const Errno& entry : kErrnos) {
    if (entry.number == number) return entry.reason;
  }
  return nullptr;
}

// The scripted file. Both readers consume an instance of their own.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t length = data[0] < size - 1 ? data[0] : size - 1;
    script_ = {data + 1, length};
    file_ = {data + 1 + length, size - 1 - length};
  }

  // Decides the fate of one request of `size` bytes; delivered bytes go to out.
  pkgpeek::rpm::ReadOutcome next(std::size_t size, std::uint8_t* out) {
    std::uint8_t control = 0;
    if (step_ < script_.size()) control = script_[step_];
    ++step_;
    std::size_t wanted = size;
    switch (control >> 6) {
      case 0:
        break;
      case 1:
        wanted = (control & 0x3F) % size;
        break;
      case 2:
        return {0, EINTR};
      default:
        return {0, kErrnos[control & 7].number};
    }
    const std::size_t left = file_.size() - position_;
    const std::size_t delivered = wanted < left ? wanted : left;
    if (out != nullptr && delivered > 0) std::memcpy(out, file_.data() + position_, delivered);
    position_ += delivered;
    return {delivered, 0};
  }

  const std::uint8_t* fileAt(std::size_t position) const { return file_.data() + position; }
  std::size_t position() const { return position_; }

 private:
  std::basic_string_view<std::uint8_t> script_;
  std::basic_string_view<std::uint8_t> file_;
  std::size_t step_ = 0;
  std::size_t position_ = 0;
};

// The reader's source: the script, plus checks on how the reader asks.
class CheckingSource final : public pkgpeek::rpm::ByteSource {
 public:
  explicit CheckingSource(Script script) : script_(script) {}

  pkgpeek::rpm::ReadOutcome read(std::uint8_t* buffer, std::size_t size) override {
    require(size != 0);
    if (interrupted_) require(buffer == lastBuffer_ && size == lastSize_);
    lastBuffer_ = buffer;
    lastSize_ = size;
    const pkgpeek::rpm::ReadOutcome outcome = script_.next(size, buffer);
    interrupted_ = outcome.error == EINTR;
    if (outcome.error == 0) require(outcome.bytes <= size);
    return outcome;
  }

 private:
  Script script_;
  bool interrupted_ = false;
  const std::uint8_t* lastBuffer_ = nullptr;
  std::size_t lastSize_ = 0;
};

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

struct ModelEntry {
  std::uint32_t tag, type, offset, count;
};

struct ModelStructure {
  std::vector<ModelEntry> entries;
  std::vector<std::uint8_t> store;
};

struct Model {
  std::optional<std::string> failure;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  ModelStructure sections[2];
};

// A straightforward reader: one request per part, checks in the order the format gives them,
// values checked by walking the store.
class ModelReader {
 public:
  explicit ModelReader(Script script) : script_(script) {}

  Model read() {
    Model model;
    std::vector<std::uint8_t> lead;
    const Part leadPart = request(96, lead);
    if (leadPart == Part::kFailed) return fail(model, ioText_);
    if (leadPart == Part::kShort) return fail(model, "RPM lead section is incorrect length");
    if (!(lead[0] == 0xED && lead[1] == 0xAB && lead[2] == 0xEE && lead[3] == 0xDB)) {
      return fail(model, "RPM file descriptor is invalid");
    }
    if (lead[4] != 3 && lead[4] != 4) return fail(model, "unsupported RPM package version");
    model.major = lead[4];
    model.minor = lead[5];
    suffix_ = " (v" + std::to_string(lead[4]) + "." + std::to_string(lead[5]) + ")";
    for (ModelStructure& section : model.sections) {
      if (auto text = readStructure(section)) return fail(model, *text + suffix_);
    }
    return model;
  }

 private:
  enum class Part { kComplete, kShort, kFailed };

  static Model fail(Model& model, std::string text) {
    model.failure = std::move(text);
    return model;
  }

  // One request, retried while interrupted; a failure or the end of the data leaves its text
  // in ioText_.
  Part request(std::size_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    if (size == 0) return Part::kComplete;
    for (;;) {
      const std::size_t before = script_.position();
      const pkgpeek::rpm::ReadOutcome outcome = script_.next(size, nullptr);
      if (outcome.error == EINTR) continue;
      if (outcome.error != 0) {
        ioText_ = std::string("read image: ") + reasonFor(outcome.error);
        return Part::kFailed;
      }
      if (outcome.bytes == 0) {
        ioText_ = "EOF";
        return Part::kFailed;
      }
      out.assign(script_.fileAt(before), script_.fileAt(before) + outcome.bytes);
      returned_ = outcome.bytes;
      return outcome.bytes < size ? Part::kShort : Part::kComplete;
    }
  }

  std::optional<std::string> readStructure(ModelStructure& section) {
    std::vector<std::uint8_t> record;
    Part part = request(16, record);
    if (part == Part::kFailed) return ioText_;
    if (part == Part::kShort) return "RPM header section is incorrect length";
    if (!(record[0] == 0x8E && record[1] == 0xAD && record[2] == 0xE8)) {
      return "invalid RPM header descriptor";
    }
    const std::uint64_t count = bigEndian32(&record[8]);
    const std::uint64_t length = bigEndian32(&record[12]);
    if (length > 33554432) return "RPM header section is incorrect length";
    if (count * 16 > 33554432) return "index count exceeds header size";
    std::vector<std::uint8_t> index;
    part = request(count * 16, index);
    if (part == Part::kFailed) return ioText_;
    if (part == Part::kShort) return "index section is incorrect length";
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* r = &index[i * 16];
      section.entries.push_back(
          {bigEndian32(r), bigEndian32(r + 4), bigEndian32(r + 8), bigEndian32(r + 12)});
      if (section.entries.back().offset >= length) return "index is out of range";
    }
    part = request(length, section.store);
    if (part == Part::kFailed) return ioText_;
    if (part == Part::kShort) return "header value store is incorrect length";
    for (std::size_t i = 0; i < section.entries.size(); ++i) {
      if (auto text = checkValues(section.entries[i], section.store, i + 1)) return text;
    }
    if (length % 8 != 0) {
      const std::size_t padding = 8 - length % 8;
      const std::string prefix =
          "Error seeking beyond header padding of " + std::to_string(padding) + " bytes: ";
      std::vector<std::uint8_t> discarded;
      part = request(padding, discarded);
      if (part == Part::kFailed) return prefix + ioText_;
      if (part == Part::kShort) {
        return prefix + "only " + std::to_string(returned_) + " bytes returned";
      }
    }
    return std::nullopt;
  }

  static std::optional<std::string> checkValues(const ModelEntry& entry,
                                                const std::vector<std::uint8_t>& store,
                                                std::size_t position) {
    const auto outOfRange = [position](const char* kind) {
      return std::string(kind) + " value for index " + std::to_string(position) +
             " is out of range";
    };
    static const char* const kKinds[] = {"",      "uint8",  "int8",   "int16",  "int32",
                                         "int64", "string", "[]byte", "string", "string"};
    static const std::uint64_t kWidths[] = {0, 1, 1, 2, 4, 8, 0, 1, 0, 0};
    if (entry.type > 9) return "unknown index data type";
    if (entry.type == 0) return std::nullopt;
    const std::uint64_t end =
        std::uint64_t{entry.offset} +
        std::uint64_t{entry.count} * (kWidths[entry.type] ? kWidths[entry.type] : 1);
    if (kWidths[entry.type] != 0) {
      if (end > store.size()) return outOfRange(kKinds[entry.type]);
      return std::nullopt;
    }
    if (end > store.size()) return outOfRange("[]string");
    std::size_t at = entry.offset;
    for (std::uint32_t n = 0; n < entry.count; ++n) {
      while (at < store.size() && store[at] != 0) ++at;
      if (at == store.size()) return outOfRange("string");
      ++at;
    }
    return std::nullopt;
  }

  Script script_;
  std::string ioText_;
  std::size_t returned_ = 0;
  std::string suffix_;
};

std::int64_t modelInteger(std::uint32_t type, const std::uint8_t* value) {
  switch (type) {
    case 1:
    case 7:
      return value[0];
    case 2:
      return static_cast<std::int8_t>(value[0]);
    case 3:
      return static_cast<std::int16_t>((value[0] << 8) | value[1]);
    case 4:
      return static_cast<std::int32_t>(bigEndian32(value));
    case 5:
      return static_cast<std::int64_t>((std::uint64_t{bigEndian32(value)} << 32) |
                                       bigEndian32(value + 4));
    default:
      return 0;
  }
}

// memcmp, for spans that may be empty (and then without a valid pointer).
bool sameBytes(const void* a, const void* b, std::size_t size) {
  return size == 0 || std::memcmp(a, b, size) == 0;
}

void compareStructure(const pkgpeek::rpm::HeaderStructure& structure, const ModelStructure& model) {
  require(structure.entryCount() == model.entries.size());
  require(structure.storeLength() == model.store.size());
  static const std::size_t kWidths[] = {0, 1, 1, 2, 4, 8, 0, 1, 0, 0};
  std::size_t position = 0;
  for (const pkgpeek::rpm::IndexEntry entry : structure) {
    const ModelEntry& expected = model.entries[position];
    require(entry.tag() == static_cast<pkgpeek::rpm::Tag>(expected.tag));
    require(static_cast<std::uint32_t>(entry.dataType()) == expected.type);
    require(entry.count() == expected.count);
    const std::optional<pkgpeek::rpm::IndexEntry> first =
        structure.findFirst(static_cast<pkgpeek::rpm::Tag>(expected.tag));
    std::size_t firstPosition = 0;
    while (model.entries[firstPosition].tag != expected.tag) ++firstPosition;
    require(first.has_value() && first->count() == model.entries[firstPosition].count &&
            static_cast<std::uint32_t>(first->dataType()) == model.entries[firstPosition].type);
    const std::size_t width = kWidths[expected.type];
    const bool strings = expected.type == 6 || expected.type == 8 || expected.type == 9;
    require(entry.isStringType() == strings);
    if (width != 0) {
      const std::span<const std::uint8_t> bytes = entry.bytes();
      require(bytes.size() == width * expected.count);
      require(sameBytes(bytes.data(), model.store.data() + expected.offset, bytes.size()));
      const std::uint32_t sampled = expected.count < 16 ? expected.count : 16;
      for (std::uint32_t i = 0; i < sampled; ++i) {
        require(entry.integerAt(i) ==
                modelInteger(expected.type, model.store.data() + expected.offset + i * width));
      }
      require(entry.integerAt(expected.count) == 0);
    } else {
      require(entry.bytes().empty());
      require(entry.integerAt(0) == 0);
    }
    if (strings) {
      std::size_t end = expected.offset;
      for (std::uint32_t n = 0; n < expected.count; ++n) {
        while (model.store[end] != 0) ++end;
        ++end;
      }
      const std::string_view packed = entry.strings().packed();
      require(packed.size() == end - expected.offset);
      require(sameBytes(packed.data(), model.store.data() + expected.offset, packed.size()));
      std::uint64_t seen = 0;
      std::size_t covered = 0;
      for (const std::string_view text : entry.strings()) {
        require(seen < expected.count);
        require(text.data() == packed.data() + covered);
        require(text.find('\0') == std::string_view::npos && packed[covered + text.size()] == '\0');
        covered += text.size() + 1;
        ++seen;
      }
      require(seen == expected.count && covered == packed.size());
      require(entry.strings().size() == expected.count);
    } else {
      require(entry.strings().packed().empty() && entry.strings().empty());
    }
    ++position;
  }
  require(position == model.entries.size());
  require(!structure.entry(model.entries.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script(data, size);
  CheckingSource source(script);
  const auto view = pkgpeek::rpm::readPackage(source, "image");
  const Model model = ModelReader(script).read();
  require(view.ok() == !model.failure.has_value());
  if (!view.ok()) {
    require(view.error().text == *model.failure);
    require(view.error().text.find("interrupted") == std::string::npos);
    return 0;
  }
  require(view->majorVersion() == model.major && view->minorVersion() == model.minor);
  compareStructure(view->signature(), model.sections[0]);
  compareStructure(view->header(), model.sections[1]);
  return 0;
}
