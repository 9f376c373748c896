// The one-line description of a fleet record that the console shows: one mark for each secret,
// and nothing that breaks the line.

#include "models/redact.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "codec/value.hpp"
#include "support/golden.hpp"
#include "support/secrets.hpp"

namespace orvel::models {
namespace {

using testing::expectGolden;
using testing::expectNoSecret;
using ::testing::HasSubstr;
using testing::occurrences;
using testing::secretFleet;

TEST(Redaction, FullConfLineShowsOneMarkPerToken) {
  const std::string line = describeRedacted(secretFleet());
  expectGolden("redact/full_conf.txt", line + "\n");
  expectNoSecret(line, "describeRedacted");
  EXPECT_EQ(occurrences(line, kRedactionMark), 3u);
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Redaction, FullConfLineOfAnEmptyRecord) {
  expectGolden("redact/empty_conf.txt", describeRedacted(Configuration{}) + "\n");
}

TEST(Redaction, FullConfLineKeepsControlCharactersOffTheLine) {
  Configuration conf;
  conf.Fleet = "two\nlines";
  conf.Variables =
      codec::ValueMap{{"k\ney", codec::Value::List{"a\rb", 1.0, true, codec::Value{}}}};
  const std::string line = describeRedacted(conf);
  EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
  EXPECT_THAT(line, HasSubstr(R"(Fleet:"two\nlines")"));
  EXPECT_THAT(line, HasSubstr(R"(Variables:map["k\ney":["a\rb" 1 true <nil>]])"));
}

}  // namespace
}  // namespace orvel::models
