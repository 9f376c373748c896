// The record goldens through the streamed reader and the record writers, which must give the
// golden bytes wherever the pieces of the service's text are cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "codec/json_stream.hpp"
#include "codec/yaml_write.hpp"
#include "models/fleets.hpp"
#include "support/golden.hpp"

namespace orvel::models {
namespace {

using testing::expectGolden;
using testing::readGolden;

// Every golden/records/<name>.input.json with its agent file <name>.yaml and posted copy
// <name>.json.
std::vector<std::string> recordCases() {
  std::vector<std::string> names;
  const std::string dir = std::string(ORVEL_SOURCE_DIR) + "/tests/fixtures/golden/records";
  const std::string suffix = ".input.json";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.size() > suffix.size() && file.ends_with(suffix)) {
      names.push_back(file.substr(0, file.size() - suffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FleetRecordsStreamed, GoldenAgentFileAndPostedCopy) {
  const std::vector<std::string> names = recordCases();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    const std::string stem = "records/" + name;
    const std::string input = readGolden(stem + ".input.json");
    for (size_t piece : {size_t{1}, size_t{7}, input.size()}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      codec::JsonTextSource source(input, piece);
      Configuration conf;
      const Status read = codec::readJson(source, conf);
      ASSERT_TRUE(read.ok()) << read.error().message();
      std::string yaml;
      codec::writeYamlRecords(yaml, conf, codec::YamlLayout::TwoSpace);
      expectGolden(stem + ".yaml", yaml);
      expectGolden(stem + ".json", codec::writeJson(conf) + "\n");
    }
  }
}

}  // namespace
}  // namespace orvel::models
