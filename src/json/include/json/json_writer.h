// Encodes a tree of values as one compact JSON document.
//
// The writer returns either the whole document or a failure, never a part of one. Objects'
// members come in ascending unsigned byte order of their keys, whatever order they were
// given in. Strings may hold any bytes: the output is always well-formed UTF-8, with '<',
// '>', '&', U+2028 and U+2029 escaped and each byte that begins no well-formed UTF-8
// sequence written as \ufffd. Only a value that brings its own JSON text can make the
// write fail: when it refuses to produce that text, or the text is not one JSON value.
// The document ends without a line feed.
#pragma once

#include <string>

#include "pkgpeek/result.h"
#include "json/json_value.h"

namespace pkgpeek {

pkgpeek::Result<std::string> writeJson(const JsonValue& value);

}  // namespace pkgpeek
