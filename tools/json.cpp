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

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when there is none: the
// second byte's range depends on the first, which rules out overlong forms, surrogates and values
// past U+10FFFF.
size_t utf8_length(const std::string& text, size_t i) {
  const unsigned char c = text[i];
  if (c < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = text[i + k];
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

// Text that is not UTF-8 (file names and labels are bytes) has each stray byte replaced by U+FFFD,
// so that every line stays JSON.
Json& Json::value(const std::string& text) {
  separate();
  out_ += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    const size_t length = utf8_length(text, i);
    if (length == 0) {
      out_ += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out_ += escaped;
    } else {
      out_.append(text, i, length);
    }
    i += length;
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
