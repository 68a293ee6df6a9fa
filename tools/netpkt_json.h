// A small JSON writer, output only: objects of numbers, strings, booleans
// and nulls, one after another in the order written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netpkt {

// `utf8` as a JSON string literal, quotes included. Escaped as RFC 8259
// requires ('"', '\\' and every byte below 0x20), and 0x7f as well, so the
// text is safe on a terminal. `utf8` must be valid UTF-8.
std::string JsonString(std::string_view utf8);

// Builds one object: `JsonObject().Number("a", 1).String("b", "x").str()`
// gives {"a":1,"b":"x"}. Keys are written in the order given.
class JsonObject {
 public:
  JsonObject& Number(std::string_view key, uint64_t value);
  JsonObject& String(std::string_view key, std::string_view utf8);
  // Host bytes, as JsonText writes them (the delivery log's escaping).
  JsonObject& Text(std::string_view key, std::string_view bytes);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  // The object's text, braces included.
  std::string str() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace netpkt
