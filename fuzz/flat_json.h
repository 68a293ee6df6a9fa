// A strict reader of the flat JSON objects that quorp's log and netpkt's
// list write, for the fuzz targets' checks: written apart from both writers.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// The members of an object: a string's value decoded to UTF-8 (\uXXXX
// escapes included; a surrogate pair gives its one character), any other
// value (a number, true, false or null) as its text.
using JsonFields = std::map<std::string, std::string>;

// Reads one object of strings, integers, true, false and null from the start
// of `text`, and moves `text` behind it. nullopt when `text` does not begin
// with such an object (a duplicate key counts as none); `text` is then left
// anywhere.
std::optional<JsonFields> TakeFlatObject(std::string_view& text);

// True when `text` is valid UTF-8 (no overlong form, no surrogate); `count`
// gets the number of characters.
bool IsUtf8(std::string_view text, size_t* count);

// `bytes` read as code page 437, the host's character set, in UTF-8.
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace fuzz
