/*
 * Turns one JSON text into a tree of values by recursive descent and throws std::runtime_error at
 * the first thing it does not accept. The free function parse() wraps the text in a parser with a
 * single cursor that moves forward only; value() looks at the next character, picks a branch and
 * calls itself for nested items. Callers then walk the tree with has() and operator[].
 */
#pragma once

// A strict reader of one JSON text, for checking the tool's JSON Lines.

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool_json {

struct Value {
  // Says which of the fields below carries content; the others keep their defaults, so test it
  // before reading one.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // A member whose value is an explicit null still counts as present.
  bool has(const std::string& k) const { return kind == kObject && members.count(k) != 0; }
  // The member k; throws when this is no object or k is missing, so a test fails with its name.
  const Value& operator[](const std::string& k) const {
    if (!has(k)) throw std::runtime_error("no member \"" + k + "\"");
    return members.at(k);
  }
};

class Parser {
 public:
  // Keeps a reference, not a copy, so the text must outlive the parser.
  explicit Parser(const std::string& s) : s_(s) {}
  Value parse() {
    Value v = value();
    space();
    if (i_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " at offset " + std::to_string(i_) + " of: " + s_);
  }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(const std::string& word) {
    // Near the end, compare() clips to what is left, so a tail of "nu" is simply no match for
    // "null".
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  void expect(char c) {
    space();
    if (i_ >= s_.size() || s_[i_] != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = s_[i_++];
      if (c < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) fail("cut escape");
      const char e = s_[i_++];
      if (e == 'u') {
        if (i_ + 4 > s_.size()) fail("cut \\u escape");
        out += static_cast<char>(std::strtol(s_.substr(i_, 4).c_str(), nullptr, 16));
        i_ += 4;
      } else if (e == '"' || e == '\\' || e == '/') {
        out += e;
      } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : '\f';
      } else {
        fail("bad escape");
      }
    }
    expect('"');
    return out;
  }
  Value value() {
    space();
    Value v;
    if (i_ >= s_.size()) fail("missing value");
    const char c = s_[i_];
    if (c == '{') {
      v.kind = Value::kObject;
      ++i_;
      space();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, v;
      // The loop condition itself steps over the comma, after which another member must follow:
      // {"a":1,} fails in string(), which finds } where it needs a quote.
      do {
        std::string k = string();
        // Refused because the map could hold just one of the two values.
        if (v.members.count(k)) fail("duplicate member " + k);
        expect(':');
        v.members[k] = value();
        space();
      } while (i_ < s_.size() && s_[i_] == ',' && ++i_);
      expect('}');
    } else if (c == '[') {
      v.kind = Value::kArray;
      ++i_;
      space();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, v;
      do {
        v.items.push_back(value());
        space();
      } while (i_ < s_.size() && s_[i_] == ',' && ++i_);
      expect(']');
    } else if (c == '"') {
      v.kind = Value::kString;
      v.text = string();
    } else if (eat("null")) {
      v.kind = Value::kNull;
    } else if (eat("true") || eat("false")) {
      v.kind = Value::kBool;
      // "true" ends in "ue" and "false" in "se", so the two characters just passed tell them
      // apart.
      v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
    } else {
      const char* start = s_.c_str() + i_;
      char* end = nullptr;
      v.number = std::strtod(start, &end);
      if (end == start) fail("not a JSON value");
      i_ += end - start;
      v.kind = Value::kNumber;
    }
    return v;
  }

  const std::string& s_;
  size_t i_ = 0;
};

inline Value parse(const std::string& text) { return Parser(text).parse(); }

}  // namespace tool_json
