/*
 * Reads a yum/dnf repository's index with expat: repomd.xml in one call, the primary file piece by
 * piece. readRepomd gives the PrimaryFile, whose fields serve primaryAlgorithm, checkPrimary and
 * PrimaryReader::open. PrimaryReader::next draws entries from a queue and, while that is empty,
 * has State::feed decompress and parse another piece; the handlers fill one entry at a time and
 * queue it when its package element closes. Both parses build on ParseState, which keeps the first
 * failure and the nesting count. The other functions build and check locations and hash the file.
 */
#include "repo/index.h"

#include <expat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <utility>
#include <vector>

#include "base/system_error_text.h"

namespace pkgpeek::repo {
namespace {

constexpr char kNamespaceSeparator = '|';
constexpr std::string_view kXmlBase = "http://www.w3.org/XML/1998/namespace|base";

// The local part of an element or attribute name that expat gives as "uri|local".
std::string_view localName(const XML_Char* name) {
  // The last separator counts: a namespace URI may hold a "|" itself, while an XML name cannot.
  const std::string_view full(name);
  const std::size_t separator = full.rfind(kNamespaceSeparator);
  return separator == std::string_view::npos ? full : full.substr(separator + 1);
}

// The value of an attribute by its name as expat gives it: "uri|local" for one in a
// namespace (xml:base), the bare name for the others.
std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view name) {
  // expat gives names and values in turn, ended by a null name. The views returned point into
  // expat's memory and hold only during the handler call, so callers copy what they keep.
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    if (std::string_view(attributes[i]) == name) return std::string_view(attributes[i + 1]);
  }
  return std::nullopt;
}

// A number of the index: decimal digits only, within 64 bits.
std::optional<std::uint64_t> number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign, no leading space and no base prefix here. "12a" stops before the
  // "a", so ptr is not at the end; 18446744073709551616, one past the largest value, gives an
  // error code. Both count as absent.
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

// What the handlers of one parse share: the parser, the failure that stopped it, and the
// bytes given since the last event (a token longer than kMaxTokenBytes is refused).
struct ParseState {
  XML_Parser parser = nullptr;
  std::optional<std::string> failure;
  // Total bytes handed to the parser so far, and that total as it stood at the last event. feed()
  // uses them; readRepomd, which parses in one call, does not.
  std::uint64_t given = 0;
  std::uint64_t lastEvent = 0;
  int nesting = 0;  // elements open

  void stop(std::string text) {
    // The first failure is kept, as it names the cause. XML_FALSE makes the stop final: the parse
    // cannot be resumed.
    if (!failure) failure = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
  void event() { lastEvent = given; }
  // Counts an element opened; false (and stopped) past kMaxDepth, or once stopped: expat may
  // still call a handler after the stop, which is then to do nothing.
  bool enter() {
    if (failure) return false;
    // Depth 256 is still accepted, 257 stops the parse.
    if (++nesting > kMaxDepth) {
      stop("elements are nested more than " + std::to_string(kMaxDepth) + " deep");
      return false;
    }
    return true;
  }
  // Counts an element closed; false once stopped.
  bool leave() {
    --nesting;
    return !failure;
  }
  // Takes a bounded text into target; false (and stopped) past kMaxText.
  bool assign(std::string& target, std::string_view value, std::string_view what) {
    // Checked before copying, so a refused text leaves target as it was.
    if (value.size() > kMaxText) {
      stop(std::string(what) + " is longer than " + std::to_string(kMaxText) + " bytes");
      return false;
    }
    target.assign(value);
    return true;
  }
};

// An expat parser made for the index: namespaces split with kNamespaceSeparator, no external
// entity ever loaded, handlers given user data.
XML_Parser makeParser(void* user, XML_StartElementHandler start, XML_EndElementHandler end,
                      XML_CharacterDataHandler text) {
  // The caller owns the parser and frees it with XML_ParserFree; null means that memory ran out.
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (parser == nullptr) return nullptr;
  XML_SetUserData(parser, user);
  XML_SetElementHandler(parser, start, end);
  if (text != nullptr) XML_SetCharacterDataHandler(parser, text);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  return parser;
}

// Reads the parser's state, so it must be called before the parser is freed.
std::string expatFailure(XML_Parser parser) {
  return "line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
         XML_ErrorString(XML_GetErrorCode(parser));
}

// repomd.xml: the <data type="primary"> element's checksum, location and size.
struct RepomdParse : ParseState {
  // Number of elements open, the current one included: the root is 1, a data element inside it 2,
  // and that element's children 3.
  int depth = 0;
  int dataDepth = -1;  // of the primary's <data>, while inside it
  bool seen = false;
  PrimaryFile primary;
  // The text of the <checksum>, <size> or <open-size> being read, and which. A number's text
  // longer than any number is no number: the number is absent, not a failure.
  std::string* textTarget = nullptr;
  std::string_view textWhat;
  bool textIsNumber = false;
  std::string size;
  std::string openSize;

  static void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& self = *static_cast<RepomdParse*>(user);
    if (!self.enter()) return;
    ++self.depth;
    const std::string_view local = localName(name);
    // The first primary entry wins: once seen is set, a later one is passed over.
    if (local == "data" && self.dataDepth < 0 && !self.seen &&
        attribute(attributes, "type") == std::optional<std::string_view>("primary")) {
      self.dataDepth = self.depth;
      self.seen = true;
    } else if (self.dataDepth >= 0 && self.depth == self.dataDepth + 1) {
      if (local == "checksum") {
        self.textTarget = &self.primary.checksum;
        self.textWhat = "a checksum";
        self.textIsNumber = false;
        // A repeated element replaces the earlier text instead of adding to it.
        self.textTarget->clear();
        self.assign(self.primary.checksumType, attribute(attributes, "type").value_or(""),
                    "a checksum type");
      } else if (local == "size" || local == "open-size") {
        self.textTarget = local == "size" ? &self.size : &self.openSize;
        self.textIsNumber = true;
        self.textTarget->clear();
      } else if (local == "location") {
        self.assign(self.primary.href, attribute(attributes, "href").value_or(""), "a location");
        self.assign(self.primary.base, attribute(attributes, kXmlBase).value_or(""),
                    "a location's xml:base");
      }
    }
  }
  static void onEnd(void* user, const XML_Char*) {
    auto& self = *static_cast<RepomdParse*>(user);
    if (!self.leave()) return;
    // Compared before depth is lowered, so depth is still that of the closing element. Outside the
    // primary's data element dataDepth is -1, and as depth is at least 1 here, neither test
    // matches.
    if (self.depth == self.dataDepth + 1) self.textTarget = nullptr;
    if (self.depth == self.dataDepth) self.dataDepth = -1;
    --self.depth;
  }
  static void onText(void* user, const XML_Char* data, int length) {
    auto& self = *static_cast<RepomdParse*>(user);
    if (self.textTarget == nullptr) return;
    // expat may deliver one text in several calls, so the limit applies to the sum, before the new
    // part is added.
    if (self.textTarget->size() + static_cast<std::size_t>(length) > kMaxText) {
      if (self.textIsNumber) {
        // An empty text later yields no number. Dropping the target also makes the remaining parts
        // of this text ignored, so that their digits are not taken for a whole number.
        self.textTarget->clear();
        self.textTarget = nullptr;
        return;
      }
      self.stop(std::string(self.textWhat) + " is longer than " + std::to_string(kMaxText) +
                " bytes");
      return;
    }
    self.textTarget->append(data, static_cast<std::size_t>(length));
  }
};

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // The cast is needed because tolower is undefined for negative values other than EOF, and char
  // may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Whether a byte may stand raw in a URL's path segment: unreserved, sub-delims, ":" and "@".
bool allowedInSegment(unsigned char c) {
  // Plain ASCII ranges, so the answer does not depend on the locale.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept byte is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

Result<PrimaryFile> readRepomd(std::span<const std::uint8_t> document) {
  // The limit, 16777216, also keeps the length within the int that XML_Parse takes.
  if (document.size() > kMaxRepomdBytes) {
    return Failure{"repomd.xml: larger than " + std::to_string(kMaxRepomdBytes) + " bytes"};
  }
  RepomdParse parse;
  try {
    parse.parser =
        makeParser(&parse, RepomdParse::onStart, RepomdParse::onEnd, RepomdParse::onText);
    if (parse.parser == nullptr) return Failure{"repomd.xml: cannot allocate memory"};
    const XML_Status status =
        XML_Parse(parse.parser, reinterpret_cast<const char*>(document.data()),
                  static_cast<int>(document.size()), XML_TRUE);
    // A handler's own failure goes first: after a stop, XML_Parse fails too, but expat's text
    // would only say that parsing was aborted.
    std::optional<std::string> failure = parse.failure;
    if (!failure && status != XML_STATUS_OK) failure = expatFailure(parse.parser);
    XML_ParserFree(parse.parser);
    if (failure) return Failure{"repomd.xml: " + *failure};
  } catch (const std::bad_alloc&) {
    if (parse.parser != nullptr) XML_ParserFree(parse.parser);
    return Failure{"repomd.xml: cannot allocate memory"};
  }
  if (!parse.seen) return Failure{"repomd.xml: names no primary file"};
  PrimaryFile primary = std::move(parse.primary);
  primary.checksum = std::string(trimmed(primary.checksum));
  // A missing or malformed size leaves the field absent and is no failure, unlike a missing
  // location or checksum below.
  primary.size = number(trimmed(parse.size));
  primary.openSize = number(trimmed(parse.openSize));
  if (primary.href.empty()) return Failure{"repomd.xml: the primary file has no location"};
  if (primary.checksum.empty()) return Failure{"repomd.xml: the primary file has no checksum"};
  return primary;
}

// range.start must not be past range.end. For 376 to 1001 the length is 625, 625 % 8 = 1, so 7
// bytes of padding are added and 1008 are fetched.
std::uint64_t headerFetchBytes(const HeaderRange& range) {
  const std::uint64_t length = range.end - range.start;
  return range.end + (8 - length % 8) % 8;
}

// The text must be raw, since a "%" is encoded like other reserved bytes: "a b" gives "a%20b", but
// "a%20b" gives "a%2520b".
std::string encodedPath(std::string_view text) {
  constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char byte : text) {
    // Unsigned, so that a byte from 0x80 up gives a digit index from 8 to 15 and not a negative
    // one.
    const auto c = static_cast<unsigned char>(byte);
    if (c == '/' || allowedInSegment(c)) {
      encoded += byte;
    } else {
      encoded += '%';
      encoded += kHexDigits[c >> 4];
      encoded += kHexDigits[c & 0xF];
    }
  }
  return encoded;
}

std::string packageLocation(std::string_view root, const PackageEntry& entry) {
  const std::string_view href = entry.href;
  // A full URL overrides both base and root and is returned as written, without encoding.
  if (href.starts_with("http://") || href.starts_with("https://")) return std::string(href);
  const std::string_view base = entry.base.empty() ? root : std::string_view(entry.base);
  std::string location(base);
  // Leading slashes are dropped, so that "/srv/repo" and "//a.rpm" give "/srv/repo/a.rpm"; an href
  // of slashes alone leaves nothing. A ".." is not looked for here: that is staysInside's part.
  const std::string_view rest = href.substr(href.find_first_not_of('/') == std::string_view::npos
                                                ? href.size()
                                                : href.find_first_not_of('/'));
  // An empty base gets no slash, which would turn a relative path into an absolute one.
  if (!location.empty() && !location.ends_with('/')) location += '/';
  const bool url = base.starts_with("http://") || base.starts_with("https://");
  location += url ? encodedPath(rest) : std::string(rest);
  return location;
}

bool staysInside(std::string_view href) {
  if (href.empty() || href.starts_with('/')) return false;
  // Goes through the segments between slashes: "a/../b" is refused at its second one, while "a..b"
  // passes, as only a whole segment counts. After the last segment end is href.size(), so start
  // goes past it and the loop ends; a trailing slash just gives one more, empty segment.
  for (std::size_t start = 0; start <= href.size();) {
    const std::size_t end = std::min(href.find('/', start), href.size());
    if (href.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<digest::Algorithm> primaryAlgorithm(const PrimaryFile& primary) {
  // Written "SHA256" as well as "sha256".
  const std::optional<digest::Algorithm> algorithm =
      digest::algorithmNamed(lowerCase(primary.checksumType));
  if (!algorithm) {
    return Failure{"repomd.xml: the primary file's checksum type \"" + primary.checksumType +
                   "\" is not known"};
  }
  return *algorithm;
}

// Leaves the offset at the file's end, so the caller must set it back before giving the same fd to
// PrimaryReader::open.
Result<std::string> checksumOf(int fd, digest::Algorithm algorithm) {
  digest::Hasher hasher(algorithm);
  std::vector<std::uint8_t> buffer(kPieceBytes);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failure{systemErrorText("read", "the primary file", errno)};
    if (got == 0) break;
    hasher.update({buffer.data(), static_cast<std::size_t>(got)});
  }
  return hasher.finishHex();
}

Result<void> checkPrimary(const PrimaryFile& primary, std::string_view computedHex) {
  // Only the checksum from repomd.xml is lowered, so computedHex must already be in lower case.
  if (lowerCase(primary.checksum) == computedHex) return {};
  return Failure{"the primary file's " + primary.checksumType + " checksum is " +
                 std::string(computedHex) + ", repomd.xml says " + primary.checksum};
}

// The primary file's parse: expat's handlers fill the entry being read and queue it whole.
struct PrimaryReader::State : ParseState {
  int fd = -1;
  std::unique_ptr<Decompressor> decompressor;
  // The most decompressed bytes, and whether repomd.xml's open-size set it.
  std::uint64_t limit = kMaxPrimaryOpenBytes;
  bool limitDeclared = false;
  std::vector<std::uint8_t> piece;
  // Entries complete but not yet handed out: one piece may finish many, or none.
  std::deque<PackageEntry> ready;
  bool ended = false;
  // Depth inside the <package> being read (0: outside), and the text element being read.
  int depth = 0;
  std::string* textTarget = nullptr;
  std::string_view textWhat;
  bool inFormat = false;
  PackageEntry entry;

  // The parser holds this object's address as its user data and textTarget may point into entry,
  // so a copy would share a parser that still writes to the original.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State() = default;
  ~State() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  static void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    auto& self = *static_cast<State*>(user);
    self.event();
    if (!self.enter()) return;
    const std::string_view local = localName(name);
    // Outside a package the other elements are passed over. depth counts from the package, not
    // from the root, so the package may lie at whatever level.
    if (self.depth == 0) {
      if (local == "package") {
        self.depth = 1;
        self.entry = PackageEntry{};
      }
      return;
    }
    ++self.depth;
    // 2 is a direct child of the package, 3 a child of that child; the header range is taken only
    // at 3, inside the format element.
    if (self.depth == 2) {
      self.startPackageChild(local, attributes);
    } else if (self.depth == 3 && self.inFormat && local == "header-range") {
      const auto start = number(attribute(attributes, "start"));
      const auto end = number(attribute(attributes, "end"));
      // A range that cannot be a header's is left out: the package is then probed.
      if (start && end && *start < *end && *end <= kMaxHeaderRangeEnd) {
        self.entry.headerRange = HeaderRange{*start, *end};
      }
    }
  }

  // An element directly inside <package>: its text or attributes go into the entry.
  void startPackageChild(std::string_view local, const XML_Char** attributes) {
    if (local == "name" || local == "arch") {
      // The target stays set until this child closes, and onText adds to it. The clear makes a
      // repeated element replace the first.
      textTarget = local == "name" ? &entry.name : &entry.arch;
      textWhat = local == "name" ? "a package's name" : "a package's arch";
      textTarget->clear();
    } else if (local == "version") {
      // The chain ends at the first text that is too long, since the parse has been stopped by
      // then.
      assign(entry.epoch, attribute(attributes, "epoch").value_or(""), "an epoch") &&
          assign(entry.version, attribute(attributes, "ver").value_or(""), "a version") &&
          assign(entry.release, attribute(attributes, "rel").value_or(""), "a release");
    } else if (local == "time") {
      entry.buildTime = number(attribute(attributes, "build"));
    } else if (local == "size") {
      entry.packageSize = number(attribute(attributes, "package"));
    } else if (local == "location") {
      assign(entry.href, attribute(attributes, "href").value_or(""), "a location") &&
          assign(entry.base, attribute(attributes, kXmlBase).value_or(""), "a location's xml:base");
    } else if (local == "format") {
      inFormat = true;
    }
  }

  static void onEnd(void* user, const XML_Char*) {
    auto& self = *static_cast<State*>(user);
    self.event();
    // leave() comes first because the nesting count must fall for elements outside a package as
    // well.
    if (!self.leave() || self.depth == 0) return;
    // depth is still the closing element's own here, so 2 means that a direct child of the package
    // ends.
    if (self.depth == 2) {
      self.textTarget = nullptr;
      self.inFormat = false;
    }
    // Reaching 0 means that the package itself closed: its entry is complete and moves to the
    // queue. The next package's start sets entry afresh.
    if (--self.depth == 0) {
      try {
        self.ready.push_back(std::move(self.entry));
      } catch (const std::bad_alloc&) {
        self.stop("cannot allocate memory");
      }
    }
  }

  static void onText(void* user, const XML_Char* data, int length) {
    auto& self = *static_cast<State*>(user);
    self.event();
    // Text outside name and arch, such as the space between elements, is dropped.
    if (self.textTarget == nullptr) return;
    if (self.textTarget->size() + static_cast<std::size_t>(length) > kMaxText) {
      self.stop(std::string(self.textWhat) + " is longer than " + std::to_string(kMaxText) +
                " bytes");
      return;
    }
    self.textTarget->append(data, static_cast<std::size_t>(length));
  }

  // Parses the next piece; false at the end of the file or on a failure.
  Result<void> feed() {
    Result<std::size_t> got = decompressor->read(piece);
    if (!got) return Failure{"primary file: " + got.error().text};
    // The last call passes no bytes but XML_TRUE, which makes expat fail on a document that stops
    // before its root element closes.
    const bool last = *got == 0;
    given += *got;
    // Checked before parsing, so the excess never reaches expat. Exactly limit bytes are accepted.
    if (given > limit) {
      return Failure{"primary file: opens to more than " + std::to_string(limit) + " bytes" +
                     (limitDeclared ? ", the open-size repomd.xml gives" : "")};
    }
    const XML_Status status = XML_Parse(parser, reinterpret_cast<const char*>(piece.data()),
                                        static_cast<int>(*got), last ? XML_TRUE : XML_FALSE);
    if (failure) return Failure{"primary file: " + *failure};
    if (status != XML_STATUS_OK) return Failure{"primary file: " + expatFailure(parser)};
    // An event sets lastEvent to the total including its own piece, so this counts the bytes of
    // the later pieces that brought none. With full pieces of 65536, 16 of them make 1048576 and
    // pass, and a 17th is refused. Comments have no handler here, so a very long one counts the
    // same way.
    if (given - lastEvent > kMaxTokenBytes) {
      return Failure{"primary file: an XML token is longer than " + std::to_string(kMaxTokenBytes) +
                     " bytes"};
    }
    if (last) ended = true;
    return {};
  }
};

PrimaryReader::PrimaryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete: the header only declares it, and unique_ptr needs the
// whole type to delete it.
PrimaryReader::~PrimaryReader() = default;

Result<std::unique_ptr<PrimaryReader>> PrimaryReader::open(int fd,
                                                           std::optional<std::uint64_t> openSize) {
  try {
    auto state = std::make_unique<State>();
    state->fd = fd;
    // A declared size above the built-in limit is ignored and 2147483648 bytes stay the bound; a
    // smaller one tightens it.
    if (openSize && *openSize <= state->limit) {
      state->limit = *openSize;
      state->limitDeclared = true;
    }
    Result<std::unique_ptr<Decompressor>> decompressor = openDecompressor(fd);
    if (!decompressor) return Failure{"primary file: " + decompressor.error().text};
    state->decompressor = std::move(*decompressor);
    // Must be sized before the first feed(): a read into an empty piece gives 0, which would pass
    // for the end of the file.
    state->piece.resize(kPieceBytes);
    // The parser keeps the State's address. Moving the unique_ptr below leaves the object where it
    // is, so the address stays good.
    state->parser = makeParser(state.get(), State::onStart, State::onEnd, State::onText);
    if (state->parser == nullptr) return Failure{"primary file: cannot allocate memory"};
    return std::unique_ptr<PrimaryReader>(new PrimaryReader(std::move(state)));
  } catch (const std::bad_alloc&) {
    return Failure{"primary file: cannot allocate memory"};
  }
}

Result<std::optional<PackageEntry>> PrimaryReader::next() {
  State& state = *state_;
  try {
    // A piece may complete no entry, so feeding goes on until one is ready, the file ends or a
    // failure is kept. The failure stays in state, which is why later calls return the same text.
    while (state.ready.empty()) {
      if (state.failure) return Failure{*state.failure};
      if (state.ended) return std::optional<PackageEntry>();
      // The entries before a fault are handed out first.
      if (Result<void> fed = state.feed(); !fed) state.failure = fed.error().text;
    }
    PackageEntry entry = std::move(state.ready.front());
    state.ready.pop_front();
    return std::optional<PackageEntry>(std::move(entry));
  } catch (const std::bad_alloc&) {
    state.failure = "primary file: cannot allocate memory";
    return Failure{*state.failure};
  }
}

}  // namespace pkgpeek::repo
