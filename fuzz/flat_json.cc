// A strict reader of flat JSON objects, after RFC 8259: no whitespace
// between tokens, as both writers put none.
#include "fuzz/flat_json.h"

#include <cstdint>

#include "include/cp437.h"

namespace fuzz {
namespace {

// The Take functions parse by consuming the front of a string_view, and nullopt from one ends the
// whole read. TakeFlatObject drives them: TakeString reads keys and quoted values, TakeOther the
// bare ones. Escapes pass from TakeHex4 to AppendUtf8, which Cp437ToUtf8 also uses. AppendUtf8
// checks nothing, so callers must rule out surrogates and codes above 0x10FFFF. IsUtf8 stands
// apart and shares no code with the encoder.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // For example, 0xE9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29
    // into the next.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<uint32_t> TakeHex4(std::string_view& text) {
  if (text.size() < 4) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (const char c : text.substr(0, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  // The digits are consumed only once all four have proved valid; on failure the text stays where
  // it was.
  text.remove_prefix(4);
  return value;
}

// Bytes from 0x80 up are copied as they are, without a check that they form UTF-8.
std::optional<std::string> TakeString(std::string_view& text) {
  if (!text.starts_with('"')) {
    return std::nullopt;
  }
  text.remove_prefix(1);
  std::string out;
  while (!text.empty() && text[0] != '"') {
    const char c = text[0];
    text.remove_prefix(1);
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::nullopt;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (text.empty()) {
      return std::nullopt;
    }
    const char escape = text[0];
    text.remove_prefix(1);
    // The two strings run in parallel: 'n' is at index 5 of the first, and the line feed at index
    // 5 of the second.
    static const std::string_view kEscapes = "\"\\/bfnrt";
    static const std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    const size_t simple = kEscapes.find(escape);
    if (simple != std::string_view::npos) {
      out += kMeanings[simple];
      continue;
    }
    if (escape != 'u') {
      return std::nullopt;
    }
    std::optional<uint32_t> code = TakeHex4(text);
    if (code && *code >= 0xD800 && *code < 0xDC00 && text.starts_with("\\u")) {
      text.remove_prefix(2);
      const std::optional<uint32_t> low = TakeHex4(text);
      code = low && *low >= 0xDC00 && *low < 0xE000
                 ? std::optional<uint32_t>(0x10000 + ((*code - 0xD800) << 10) +
                                           (*low - 0xDC00))
                 : std::nullopt;
    }
    // This also refuses a low half that comes first and a high half with no escape behind it.
    if (!code || (*code >= 0xD800 && *code < 0xE000)) {
      return std::nullopt;
    }
    AppendUtf8(*code, out);
  }
  // The loop ended for lack of text, so the closing quote is missing.
  if (text.empty()) {
    return std::nullopt;
  }
  text.remove_prefix(1);
  return out;
}

// An integer (no fraction, no exponent, no leading zero), true, false or
// null, as its text.
std::optional<std::string> TakeOther(std::string_view& text) {
  for (const std::string_view word : {"true", "false", "null"}) {
    if (text.starts_with(word)) {
      text.remove_prefix(word.size());
      return std::string(word);
    }
  }
  size_t end = text.starts_with('-') ? 1 : 0;
  const size_t first = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
    ++end;
  }
  // A lone "-" has no digits and "01" has a leading zero, so both fail, while "0" and "-0" pass.
  // Of "1.5" only the 1 is taken, and the caller then fails on the point.
  if (end == first || (text[first] == '0' && end > first + 1)) {
    return std::nullopt;
  }
  const std::string number(text.substr(0, end));
  text.remove_prefix(end);
  return number;
}

}  // namespace

std::optional<JsonFields> TakeFlatObject(std::string_view& text) {
  if (!text.starts_with('{')) {
    return std::nullopt;
  }
  text.remove_prefix(1);
  JsonFields fields;
  // Empty text cannot loop here: it fails at the comma or in TakeString. A comma before the
  // closing brace fails too, as a key must follow it.
  while (!text.starts_with('}')) {
    if (!fields.empty()) {
      if (!text.starts_with(',')) {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    const std::optional<std::string> key = TakeString(text);
    if (!key || !text.starts_with(':') || fields.count(*key) != 0) {
      return std::nullopt;
    }
    text.remove_prefix(1);
    // The kind of value is not kept: the string "1" and the number 1 both end up as the text 1.
    const std::optional<std::string> value =
        text.starts_with('"') ? TakeString(text) : TakeOther(text);
    if (!value) {
      return std::nullopt;
    }
    fields[*key] = *value;
  }
  text.remove_prefix(1);
  return fields;
}

bool IsUtf8(std::string_view text, size_t* count) {
  *count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      // C0 and C1 could only begin overlong forms, and F5 and above only codes past 0x10FFFF, so
      // neither is accepted as a lead byte.
      code = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      extra = 1;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      extra = 2;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      extra = 3;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // As i is below the size, the subtraction cannot wrap, and the loop below stays inside the
    // text.
    if (extra > text.size() - i - 1) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = code << 6 | (next & 0x3Fu);
    }
    // Indexed by the number of continuation bytes, this is the least code that needs that many. E0
    // 80 80 decodes to 0, below 0x800, and is refused as overlong.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[extra] || code > 0x10FFFF ||
        (code >= 0xD800 && code < 0xE000)) {
      return false;
    }
    i += extra + 1;
    ++*count;
  }
  return true;
}

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from reaching the lookup as negative values.
    AppendUtf8(Cp437Char(static_cast<unsigned char>(c)), out);
  }
  return out;
}

}  // namespace fuzz
