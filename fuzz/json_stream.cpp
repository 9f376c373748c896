// The streamed JSON reader against the whole-text reader. Schedules arrive from the service in
// pieces of any size and are decoded while they arrive; where the pieces are cut must change
// nothing: the same record, or the same message, as reading the whole text at once. The first
// byte picks the record and the size of the pieces (1 to 64 bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_stream.hpp"
#include "models/fleets.hpp"
#include "models/tasks.hpp"
#include "same.hpp"

namespace {

using orvel::fuzz::Form;

std::string outcome(const orvel::Status& status) {
  return status ? std::string("read") : "failed: " + status.error().message();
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
