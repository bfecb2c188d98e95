// A small JSON reader for tests that check JSON output field by field:
// objects, arrays, strings (\u escapes made UTF-8, surrogate pairs
// joined), numbers, true, false and null.  Anything else is a parse error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsys {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                  // a String's bytes
  std::vector<Json> items;           // an Array's
  std::map<std::string, Json> keys;  // an Object's

  bool has(const std::string& k) const { return keys.count(k) != 0; }
  const Json& operator[](const std::string& k) const { return keys.at(k); }
};

// The one JSON value that s holds whole (blanks around it allowed), or
// nullopt.
std::optional<Json> parseJson(std::string_view s);

}  // namespace testsys
