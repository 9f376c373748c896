// YAML files on disk as hostile input: a stored record whose aliases expand without end, and a
// map description whose numbers YAML 1.1 does not read as numbers.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace orvel::testing {
namespace {

// The largest resident size of any child this process has waited for, in bytes.
long childPeakBytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss * 1024L;
}

std::string aliasedLongText() {
  // One 1 MB text aliased 5,000 times: 1 MB on disk, 5 GB once expanded.
  std::string doc = "uuid: &a \"" + std::string(1'000'000, 'x') + "\"\nextra: [";
  for (int i = 0; i < 5000; ++i) doc += i == 0 ? "*a" : ",*a";
  return doc + "]\n";
}

std::string nestedAliases() {
  // Ten aliases at each of nine levels: 10^9 nodes once expanded.
  std::string doc = "l0: &l0 [a, a, a, a, a, a, a, a, a, a]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    doc += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) doc += (i == 0 ? "" : ", ") + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YamlInput, StoredRecordWhoseAliasesExpandTooFarIsRefused) {
  struct Case {
    std::string name;
    std::string cfg;
  };
  const Case cases[] = {{"one long text aliased many times", aliasedLongText()},
                        {"aliases nested in levels", nestedAliases()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    std::filesystem::create_directories(home.orvelDir());
    const std::string cfg = home.orvelDir() + "/cfg.yaml";
    writeText(cfg, c.cfg);
    RunResult r = runOrvel(home, {"verify"}, {{"ORVEL_HOST_OVERRIDE", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "error reading configuration file " + cfg + "\n");
    // Expanding either would take gigabytes; refusing it takes little more than the file.
    EXPECT_LT(childPeakBytes(), 512L << 20);
  }
}

class MapNumbersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enrol(home_, service_.url());
    writeText(work_ / "floor.pgm", "P5\n1 1\n255\n\x7f");
    service_.on("POST", "/t/upload/", Scripted{200, "ok"});
    service_.on("PATCH", "/t/details/", Scripted{200, "ok"});
  }

  RunResult upload(const std::string& yaml) {
    writeText(work_ / "map.yaml", "image: floor.pgm\n" + yaml);
    RunOptions options;
    options.args = {"maps", "-mode=up", "-path=map.yaml"};
    options.cwd = work_.path();
    return runOrvel(home_, std::move(options));
  }

  FakeService service_;
  FakeHome home_;
  TempDir work_;
};

TEST_F(MapNumbersTest, UnderscoresOutsideDigitsAreMalformedNumbers) {
  const std::string prefix =
      "error executing map command - error reading configuration file map.yaml - ";
  struct Case {
    std::string yaml;   // after the image line
    std::string fault;  // the reader's message
  };
  const Case cases[] = {
      // Any other malformed number, for comparison.
      {"resolution: 0.05x\n",
       R"(line 2: cannot read text "0.05x" into single-precision number field "resolution")"},
      {"resolution: _0.05\n",
       R"(line 2: cannot read text "_0.05" into single-precision number field "resolution")"},
      {"origin: [_1, 0, 0]\n",
       R"(line 2: cannot read text "_1" into single-precision number field "origin")"},
      {"origin: [0, -_2, 0]\n",
       R"(line 2: cannot read text "-_2" into single-precision number field "origin")"},
      {"origin: [0, 0, 0_x10]\n",
       R"(line 2: cannot read text "0_x10" into single-precision number field "origin")"},
      {"negate: 0_b1\n", R"(line 2: cannot read text "0_b1" into unsigned integer field "negate")"},
      {"resolution: 0.05\norigin: [_1, -_2, 0_x10]\n",
       R"(line 3: cannot read text "_1" into single-precision number field "origin")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    RunResult r = upload(c.yaml);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, prefix + c.fault + "\n");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(MapNumbersTest, UnderscoresBetweenDigitsStillRead) {
  RunResult r = upload(
      "resolution: 0.0_5\norigin: [1_0, -0x_1, 0b1_0]\nnegate: 0\noccupied_thresh: 0.6_5\n"
      "free_thresh: 0.2\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto opened = models::decryptEnvelope(testKeys().privatePem, requests[1].body);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, R"({"image_dir":"floor.pgm","resolution":"0.05","origin":[10,-1,2],)"
                     R"("occupied_thresh":"0.65","free_thresh":"0.2",)"
                     R"("origin_x":"10","origin_y":"-1","origin_z":"2"})");
}

}  // namespace
}  // namespace orvel::testing
