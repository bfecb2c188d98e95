/*
 * A recursive-descent parser that builds a Json tree in one pass over the text. parseJson sets up
 * a Reader and calls value, which picks a branch by the first character; array and object call
 * value again for what they hold. They share one cursor that only moves forward, so a false from a
 * deeper call goes straight up and nothing is tried again. A failed parse may leave a half-filled
 * tree, which parseJson drops.
 */
#include "json_value.h"

#include <cstdlib>

namespace testsys {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool value(Json& v) {
    blanks();
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.kind = Json::Kind::String;
      return string(v.text);
    }
    if (word("true")) {
      v.kind = Json::Kind::Bool;
      v.boolean = true;
      return true;
    }
    if (word("false")) {
      // boolean keeps its default false here, and null below keeps the default kind, so v has to
      // arrive freshly made, as it does from parseJson, array and object.
      v.kind = Json::Kind::Bool;
      return true;
    }
    if (word("null")) return true;
    return number(v);
  }
  bool atEnd() {
    blanks();
    return at_ == s_.size();
  }

 private:
  void blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool word(std::string_view w) {
    // Near the end of the input substr yields fewer characters than w has, so the comparison fails
    // and the cursor stays where it was.
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool take(char c) {
    blanks();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool number(Json& v) {
    size_t from = at_;
    while (at_ < s_.size() &&
           std::string_view("+-0123456789.eE").find(s_[at_]) != std::string_view::npos)
      ++at_;
    if (at_ == from) return false;
    // strtod needs a terminated string, which a view does not promise. It must also use up the
    // whole run: for 1-2 it stops at the minus sign and the value is refused.
    std::string n(s_.substr(from, at_ - from));
    char* end = nullptr;
    v.kind = Json::Kind::Number;
    v.number = std::strtod(n.c_str(), &end);
    return *end == '\0';
  }
  bool hex4(unsigned& u) {
    // Checked once for all four digits, so the loop can index without a test of its own.
    if (at_ + 4 > s_.size()) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      u <<= 4;
      if (c >= '0' && c <= '9')
        u |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        u |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        u |= static_cast<unsigned>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  static void utf8(std::string& out, unsigned u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xc0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xe0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control bytes are not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned u;
          if (!hex4(u)) return false;
          if (u >= 0xd800 && u < 0xdc00) {
            unsigned lo;
            if (!word("\\u") || !hex4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600,
            // which utf8 writes as f0 9f 98 80.
            u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
          }
          utf8(out, u);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool array(Json& v) {
    v.kind = Json::Kind::Array;
    take('[');
    if (take(']')) return true;
    do {
      Json item;
      // A comma must be followed by a value: in [1,] value meets the closing bracket, number finds
      // no digits there, and the text is refused.
      if (!value(item)) return false;
      v.items.push_back(std::move(item));
    } while (take(','));
    return take(']');
  }
  bool object(Json& v) {
    v.kind = Json::Kind::Object;
    take('{');
    if (take('}')) return true;
    do {
      blanks();
      std::string k;
      Json item;
      // emplace would quietly keep the first value of a repeated key, so count refuses the text
      // instead.
      if (!string(k) || !take(':') || !value(item) || v.keys.count(k) != 0) return false;
      v.keys.emplace(std::move(k), std::move(item));
    } while (take(','));
    return take('}');
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<Json> parseJson(std::string_view s) {
  Reader r(s);
  Json v;
  if (!r.value(v) || !r.atEnd()) return std::nullopt;
  return v;
}

}  // namespace testsys
