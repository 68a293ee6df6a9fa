// JSON text for netpkt's --json output.
#include "tools/netpkt_json.h"

#include "include/json_text.h"

namespace netpkt {

// Builds a JSON object by appending to out_, which begins as an opening brace. The value methods
// call Key first, which adds a comma once out_ is longer than that brace, then append their value
// and return the object for chaining; str() closes a copy, leaving out_ open.
void JsonObject::Key(std::string_view key) {
  if (out_.size() > 1) {
    out_ += ',';
  }
  out_ += JsonText(key);
  out_ += ':';
}

JsonObject& JsonObject::Number(std::string_view key, uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Signed(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view bytes) {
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

JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

}  // namespace netpkt
