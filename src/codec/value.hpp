#pragma once
// A free-form JSON value, held as it was read: null, boolean, number, text, list or map.

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace orvel::codec {

struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;  // byte order of the UTF-8 keys
  std::variant<std::monostate, bool, double, std::string, List, Map> data;

  Value() = default;
  Value(bool b) : data(b) {}                      // NOLINT
  Value(double d) : data(d) {}                    // NOLINT
  Value(std::string s) : data(std::move(s)) {}    // NOLINT
  Value(const char* s) : data(std::string(s)) {}  // NOLINT
  Value(List l) : data(std::move(l)) {}           // NOLINT
  Value(Map m) : data(std::move(m)) {}            // NOLINT

  bool isNull() const { return std::holds_alternative<std::monostate>(data); }
  friend bool operator==(const Value&, const Value&) = default;
};

using ValueMap = Value::Map;

}  // namespace orvel::codec
