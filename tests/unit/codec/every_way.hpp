#pragma once
// The goldens of the codec tests go through every way the reader and writers are used: a whole
// text read at once and the same text streamed in pieces of every size, and the list writers that
// pull-schedules uses item by item. The helpers return what the whole text gives, for the test to
// check against its golden, and fail the test where another way gives anything else.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "codec/json.hpp"
#include "codec/json_stream.hpp"
#include "codec/yaml.hpp"
#include "codec/yaml_write.hpp"

namespace codectest {

// Sizes of the pieces a streamed read gets its text in: byte by byte, a few bytes (cutting
// multi-byte characters, escapes and numbers), and the whole text at once.
inline constexpr size_t kPieceSizes[] = {1, 2, 3, 5, 64, std::string_view::npos};

template <class T>
struct IsRecordList : std::false_type {};
template <orvel::codec::Record R>
struct IsRecordList<std::vector<R>> : std::true_type {
  using Item = R;
};
template <orvel::codec::Record R>
struct IsRecordList<std::optional<std::vector<R>>> : std::true_type {
  using Item = R;
};

// readJson of the whole text; the streamed reads must end the same way, with the same message
// and the same value, and a list of records read item by item must give the same items.
template <class T>
orvel::Status readJsonEveryWay(std::string_view text, T& out) {
  const orvel::Status whole = orvel::codec::readJson(text, out);
  for (size_t piece : kPieceSizes) {
    SCOPED_TRACE("streamed in pieces of " + std::to_string(piece) + " bytes");
    orvel::codec::JsonTextSource source(text, piece);
    T streamed;
    const orvel::Status got = orvel::codec::readJson(source, streamed);
    EXPECT_EQ(got.ok(), whole.ok());
    if (!got.ok() && !whole.ok()) {
      EXPECT_EQ(got.error().message(), whole.error().message());
    }
    EXPECT_TRUE(streamed == out);

    if constexpr (IsRecordList<T>::value) {
      using Item = typename IsRecordList<T>::Item;
      orvel::codec::JsonTextSource again(text, piece);
      std::vector<Item> items;
      auto listed =
          orvel::codec::readJsonList<Item>(again, [&](const Item& item) { items.push_back(item); });
      EXPECT_EQ(listed.ok(), whole.ok());
      if (!listed.ok() && !whole.ok()) {
        EXPECT_EQ(listed.error().message(), whole.error().message());
      }
      if (listed.ok() && whole.ok()) {
        if constexpr (std::is_same_v<T, std::vector<Item>>) {
          EXPECT_TRUE(items == out);
        } else {
          EXPECT_EQ(*listed, out.has_value());
          EXPECT_TRUE(items == out.value_or(std::vector<Item>{}));
        }
      }
    }
  }
  return whole;
}

// writeYaml of the value; a list of records written item by item must give the same bytes.
template <class T>
std::string writeYamlEveryWay(const T& value, orvel::codec::YamlLayout layout) {
  const std::string whole = orvel::codec::writeYaml(value, layout);
  if constexpr (IsRecordList<T>::value) {
    using Item = typename IsRecordList<T>::Item;
    std::string items;
    orvel::codec::YamlListWriter<Item> writer(layout, items);
    if constexpr (std::is_same_v<T, std::vector<Item>>) {
      for (const Item& item : value) writer.item(item);
    } else if (value) {
      for (const Item& item : *value) writer.item(item);
    }
    writer.finish();
    EXPECT_EQ(items, whole) << "item by item";
  }
  return whole;
}

// writeJson of the value; a list of records written item by item must give the same bytes.
template <class T>
std::string writeJsonEveryWay(const T& value) {
  const std::string whole = orvel::codec::writeJson(value);
  if constexpr (IsRecordList<T>::value) {
    using Item = typename IsRecordList<T>::Item;
    std::string items;
    orvel::codec::JsonListWriter<Item> writer(items);
    if constexpr (std::is_same_v<T, std::vector<Item>>) {
      for (const Item& item : value) writer.item(item);
      writer.finish(true);
    } else {
      if (value) {
        for (const Item& item : *value) writer.item(item);
      }
      writer.finish(value.has_value());
    }
    EXPECT_EQ(items, whole) << "item by item";
  }
  return whole;
}

}  // namespace codectest
