// A small JSON writer, output only: objects of numbers, strings, booleans
// and nulls, one after another in the order written. Every string goes
// through JsonText, the one escaping of the programs' JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netpkt {

// Builds one object: `JsonObject().Number("a", 1).String("b", "x").str()`
// gives {"a":1,"b":"x"}. Keys are written in the order given.
class JsonObject {
 public:
  JsonObject& Number(std::string_view key, uint64_t value);
  JsonObject& Signed(std::string_view key, int64_t value);
  // Host bytes or the program's own text, as JsonText writes them (the
  // delivery log's escaping).
  JsonObject& String(std::string_view key, std::string_view bytes);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  // A value written already as JSON: an object or an array.
  JsonObject& Raw(std::string_view key, std::string_view json);
  // The object's text, braces included.
  std::string str() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace netpkt
