/*
 * Builds JSON text by appending to one string, with a single flag to decide where commas go.
 * Nesting is not checked: callers must pair begin and end calls and follow each key with one
 * value.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace korvane_tool {

// For {"a":1,"b":2} the flag is off after the brace and after each colon, and on after 1, which
// puts the comma before "b".
void Json::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Json& Json::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Json& Json::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Json& Json::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Json& Json::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Json& Json::key(const std::string& name) {
  // Written as a string value, so names get the same comma and escaping.
  value(name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Json& Json::value(const std::string& text) {
  separate();
  out_ += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out_ += escaped;
    } else {
      out_ += static_cast<char>(c);
    }
  }
  out_ += '"';
  return *this;
}

Json& Json::value(int number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

Json& Json::value(double number) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(number)) return null();
  separate();
  char text[32];
  // Six significant digits: 0.123456789 becomes 0.123457.
  std::snprintf(text, sizeof text, "%.6g", number);
  out_ += text;
  return *this;
}

Json& Json::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace korvane_tool
