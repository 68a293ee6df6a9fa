// JSON text for netpkt's --json output.
#include "tools/netpkt_json.h"

#include "include/json_text.h"

namespace netpkt {

// Builds JSON text by plain appending: each JsonObject method writes its key through Key, then its
// value, and str adds the closing brace to a copy. Duplicate keys are not caught.
std::string JsonString(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : utf8) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test for
    // control bytes.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

void JsonObject::Key(std::string_view key) {
  // A size of 1 is the opening brace alone; beyond that a member precedes and needs a comma.
  if (out_.size() > 1) {
    out_ += ',';
  }
  out_ += JsonString(key);
  out_ += ':';
}

JsonObject& JsonObject::Number(std::string_view key, uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view utf8) {
  Key(key);
  out_ += JsonString(utf8);
  return *this;
}

JsonObject& JsonObject::Text(std::string_view key, std::string_view bytes) {
  Key(key);
  out_ += JsonText(bytes);
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Null(std::string_view key) {
  Key(key);
  out_ += "null";
  return *this;
}

}  // namespace netpkt
