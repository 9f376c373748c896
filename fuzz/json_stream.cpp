// The JSON reader, fed its text in pieces, against an independent reading: nlohmann's own document
// parser after the same replacement of invalid UTF-8 (and of numbers beyond the double range).
// Schedules arrive from the service in pieces of any size; where the pieces are cut must change
// nothing, and what the reader accepts, refuses (with the library's message) and reads as a
// free-form value must be what the library gives. The first byte picks the record and the size of
// the pieces (1 to 64 bytes).

#include "codec/json_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "codec/json.hpp"
#include "codec/number.hpp"
#include "models/fleets.hpp"
#include "models/tasks.hpp"
#include "same.hpp"

namespace {

using orvel::fuzz::Form;
using Json = nlohmann::json;

std::string outcome(const orvel::Status& status) {
  return status ? std::string("read") : "failed: " + status.error().message();
}

size_t depthOf(const Json& j) {
  size_t deepest = 0;
  if (j.is_structured()) {
    for (const auto& item : j) deepest = std::max(deepest, depthOf(item));
    return deepest + 1;
  }
  return 0;
}

orvel::codec::Value valueOf(const Json& j) {
  using orvel::codec::Value;
  switch (j.type()) {
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(static_cast<double>(j.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return Value(static_cast<double>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get<std::string>());
    case Json::value_t::array: {
      Value::List list;
      for (const auto& item : j) list.push_back(valueOf(item));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      orvel::codec::ValueMap map;
      for (const auto& [key, item] : j.items()) map[key] = valueOf(item);
      return Value(std::move(map));
    }
    default:
      return Value();
  }
}

// The text as the library is given it for comparison: invalid UTF-8 replaced by U+FFFD, and each
// run of number characters outside strings that is a number beyond the double range written as 0,
// since such a number is only a fault of the field it fills. Sets replaced when a number was.
std::string forTheLibrary(std::string_view text, bool& replaced) {
  const std::string repaired = orvel::base::toValidUtf8(text);
  std::string out;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < repaired.size();) {
    const char c = repaired[i];
    if (inString) {
      out += c;
      ++i;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < repaired.size() &&
           std::string_view("0123456789.eE+-").find(repaired[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string_view number = std::string_view(repaired).substr(i, end - i);
    double unused = 0;
    if (orvel::codec::detail::isJsonNumber(number) &&
        orvel::codec::detail::parseDecimal(number, unused) ==
            orvel::codec::detail::Parsed::OutOfRange) {
      out += '0';
      replaced = true;
    } else {
      out += number;
    }
    i = end;
  }
  return out;
}

// The deepest nesting the library reaches in the text before it stops, at its end or at a fault.
size_t depthBeforeTheEnd(const std::string& text) {
  struct Depth final : nlohmann::json_sax<Json> {
    size_t depth = 0, deepest = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
    bool open() {
      deepest = std::max(deepest, ++depth);
      return true;
    }
    bool close() {
      --depth;
      return true;
    }
  } handler;
  Json::sax_parse(text, &handler);
  return handler.deepest;
}

// The library's verdict on the text, against the reader's (read, a record of any type).
void sameAsLibrary(std::string_view text, size_t pieceSize, const orvel::Status& read) {
  bool replaced = false;
  const std::string prepared = forTheLibrary(text, replaced);
  Json doc;
  try {
    doc = Json::parse(prepared);
  } catch (const Json::exception& e) {
    // Nested past the limit before the fault: the reader stops there, where the library goes on.
    if (depthBeforeTheEnd(prepared) > orvel::codec::detail::kMaxJsonDepth) {
      if (read || read.error().message() != orvel::codec::detail::nestingMessage()) {
        orvel::fuzz::mismatch("the verdict on deep nesting before a fault",
                              orvel::codec::detail::nestingMessage(), outcome(read));
      }
      return;
    }
    // A syntax error, or a number beyond the double range that is part of a longer run.
    const std::string expected = orvel::codec::detail::parseErrorMessage(e.what());
    if (read || read.error().message() != expected) {
      orvel::fuzz::mismatch("the verdict on a text the library refuses", expected, outcome(read));
    }
    return;
  }
  if (depthOf(doc) > orvel::codec::detail::kMaxJsonDepth) {
    const std::string expected = orvel::codec::detail::nestingMessage();
    if (read || read.error().message() != expected) {
      orvel::fuzz::mismatch("the verdict on deep nesting", expected, outcome(read));
    }
    return;
  }
  if (!read && read.error().message().starts_with("parse error")) {
    orvel::fuzz::mismatch("the verdict on a text the library reads", "read", outcome(read));
  }
  // A number beyond the double range fails a free-form value, where the library read a 0.
  if (replaced) return;
  orvel::codec::Value value;
  orvel::codec::JsonTextSource source(text, pieceSize);
  const orvel::Status valueRead = orvel::codec::readJson(source, value);
  if (!valueRead) {
    orvel::fuzz::mismatch("the verdict on a free-form value", "read", outcome(valueRead));
  }
  if (!(value == valueOf(doc))) {
    orvel::fuzz::mismatch("the free-form value", doc.dump(), orvel::codec::writeJson(value));
  }
}

template <class T>
void sameAsWhole(std::string_view text, size_t pieceSize) {
  T whole;
  const orvel::Status wholeRead = orvel::codec::readJson(text, whole);
  T streamed;
  orvel::codec::JsonTextSource source(text, pieceSize);
  const orvel::Status streamedRead = orvel::codec::readJson(source, streamed);
  if (outcome(wholeRead) != outcome(streamedRead)) {
    orvel::fuzz::mismatch("the outcome when streamed", outcome(wholeRead), outcome(streamedRead));
  }
  if (wholeRead && !orvel::fuzz::same<Form::Json>(whole, streamed)) {
    orvel::fuzz::mismatch("the record when streamed", orvel::codec::writeJson(whole),
                          orvel::codec::writeJson(streamed));
  }
  sameAsLibrary(text, pieceSize, streamedRead);
}

// Items handed over one at a time: on success the whole list, on a fault the same message.
template <class R>
void listSameAsWhole(std::string_view text, size_t pieceSize) {
  std::optional<std::vector<R>> whole;
  const orvel::Status wholeRead = orvel::codec::readJson(text, whole);
  std::vector<R> items;
  orvel::codec::JsonTextSource source(text, pieceSize);
  const auto present =
      orvel::codec::readJsonList<R>(source, [&](const R& item) { items.push_back(item); });
  const orvel::Status streamedRead = present ? orvel::ok() : orvel::Status(present.error());
  if (outcome(wholeRead) != outcome(streamedRead)) {
    orvel::fuzz::mismatch("the list's outcome when streamed", outcome(wholeRead),
                          outcome(streamedRead));
  }
  sameAsLibrary(text, pieceSize, streamedRead);
  if (!wholeRead) return;
  if (*present != whole.has_value()) {
    orvel::fuzz::mismatch("whether the list is present", whole ? "list" : "null",
                          *present ? "list" : "null");
  }
  const std::vector<R> expected = whole.value_or(std::vector<R>{});
  if (!orvel::fuzz::same<Form::Json>(expected, items)) {
    orvel::fuzz::mismatch("the list's items when streamed", orvel::codec::writeJson(expected),
                          orvel::codec::writeJson(items));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = orvel::fuzz::asText(data + 1, size - 1);
  const size_t pieceSize = 1 + (data[0] >> 2) % 64;
  switch (data[0] % 4) {
    case 0:
      listSameAsWhole<orvel::models::ScheduledTask>(text, pieceSize);
      break;
    case 1:
      listSameAsWhole<orvel::models::SmachScheduledTask>(text, pieceSize);
      break;
    case 2:
      sameAsWhole<orvel::models::Configuration>(text, pieceSize);
      break;
    case 3:
      sameAsWhole<std::optional<std::vector<orvel::models::ScheduledTask>>>(text, pieceSize);
      break;
  }
  return 0;
}
