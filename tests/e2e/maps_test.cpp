// The maps command as a user meets it: the built tool against a scripted service, with an enrolled
// home, checking its output, the requests the service saw and the files left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/constants.hpp"
#include "models/envelope.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/samples.hpp"
#include "support/simulator.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

constexpr const char* kMapsToken = "tok-5e1f2a";
const std::string kPrefix = "error executing map command - ";

void enrolAt(const FakeHome& home, const std::string& site) {
  enrol(home, site, {.token = kMapsToken});
}

std::string open(const std::string& envelope) {
  auto opened = models::decryptEnvelope(testKeys().privatePem, envelope);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  return opened.ok() ? *opened : std::string();
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Runs the built tool in a working directory with the fake home; without an override the
// requests follow the site of the stored record.
RunResult runOrvelIn(const FakeHome& home, const std::string& cwd, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = cwd;
  return runOrvel(home, std::move(options));
}

class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override { enrolAt(home_, service_.url()); }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return runOrvelIn(home_, work_.path(), std::move(args), std::move(env));
  }

  std::string at(const std::string& relative) const { return work_ / relative; }

  FakeService service_;
  FakeHome home_;
  TempDir work_;
};

TEST(MapsFront, UnenrolledMachineFailsFirstWhateverTheMode) {
  FakeService service;
  FakeHome home;
  const std::vector<std::vector<std::string>> argsList = {
      {"maps", "-mode=up", "-path=map.yaml"},
      {"maps", "-mode=down"},
      {"maps", "-mode=UP"},
      {"maps"},
  };
  for (const auto& args : argsList) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = runOrvel(home, args, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(startsWith(r.out, "error retrieving system - error opening configuration file " +
                                      home.orvelDir() + "/cfg.yaml - "))
        << r.out;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(MapsTest, ModeAndPathAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"maps", "-mode=UP", "-path=map.yaml"}, "unknown mode UP\n"},
      {{"maps", "-mode=Down", "-path=map.yaml"}, "unknown mode Down\n"},
      {{"maps", "-path=map.yaml"}, "unknown mode \n"},
      {{"maps", "-mode=sideways"}, "unknown mode sideways\n"},
      {{"maps", "-mode=up"}, "path cannot be empty\n"},
      {{"maps", "-mode=down", "-path="}, "path cannot be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// ---- upload ----

const char* kMapYaml =
    "image: maps/site/floor1.pgm\n"
    "resolution: 0.050000\n"
    "origin: [-10.000000, -10.500000, 0.000000]\n"
    "negate: 0\n"
    "occupied_thresh: 0.65\n"
    "free_thresh: 0.196\n"
    "mode: trinary\n";

class MapsUpTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    ::mkdir(at("maps").c_str(), 0755);
    ::mkdir(at("maps/site").c_str(), 0755);
    writeText(at("maps/site/floor1.pgm"), image_);
    writeText(at("map.yaml"), kMapYaml);
  }
  // Enrols with service, which then takes both uploads.
  void acceptUploads(FakeService& service) {
    enrolAt(home_, service.url());
    service.on("POST", "/t/upload/", Scripted{200, "ok"});
    service.on("PATCH", "/t/details/", Scripted{200, "ok"});
  }

  const std::string image_ = imageBytes(300000);
};

TEST_F(MapsUpTest, SendsTheImageThenTheSealedDescription) {
  service_.on("POST", "/t/upload/", Scripted{200, "ok"});
  service_.on("PATCH", "/t/details/", Scripted{200, "ok"});
  RunResult r = run({"maps", "-mode=up", "-path=map.yaml"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Map uploaded successfully\n");

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const FakeRequest& upload = requests[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, "/t/upload/");
  EXPECT_EQ(upload.header("X-Orvel-Setup-Token"), kMapsToken);
  EXPECT_EQ(upload.headerCount("Content-Type"), 1u);
  EXPECT_TRUE(startsWith(upload.header("Content-Type"), "multipart/form-data; boundary="));
  ASSERT_EQ(upload.parts.size(), 1u);
  EXPECT_EQ(upload.parts[0].name, "image");
  EXPECT_EQ(upload.parts[0].filename, "floor1.pgm");
  EXPECT_EQ(upload.parts[0].contentType, "application/octet-stream");
  EXPECT_TRUE(upload.parts[0].content == image_) << "image content differs";

  const FakeRequest& details = requests[1];
  EXPECT_EQ(details.method, "PATCH");
  EXPECT_EQ(details.path, "/t/details/");
  EXPECT_EQ(details.header("X-Orvel-Setup-Token"), kMapsToken);
  EXPECT_EQ(details.header("Content-Type"), "text/plain");
  EXPECT_EQ(details.header("User-Agent"), models::kPlaceholderUserAgent);
  EXPECT_EQ(details.body.size() % models::kEnvelopeBlockChars, 0u);
  EXPECT_EQ(open(details.body),
            R"({"image_dir":"maps/site/floor1.pgm","mode":"trinary","resolution":"0.05",)"
            R"("origin":[-10,-10.5,0],"occupied_thresh":"0.65","free_thresh":"0.196",)"
            R"("origin_x":"-10","origin_y":"-10.5","origin_z":"0"})");
}

TEST_F(MapsUpTest, RefusalsAndLocalFaults) {
  struct Case {
    std::string name;
    std::string yaml;  // written as map.yaml; empty: the kMapYaml file
    std::string path;
    int uploadStatus;
    Scripted details;
    std::string out;  // "PREFIX:" at the start: only the beginning is compared
    size_t requests;
  };
  const Case cases[] = {
      {"401 on the image",
       "",
       "map.yaml",
       401,
       {},
       kPrefix + "error uploading image - cannot authenticate PIN\n",
       1},
      {"500 on the image",
       "",
       "map.yaml",
       500,
       {},
       kPrefix +
           "error uploading image - something went wrong uploading the image. Got status: 500\n",
       1},
      {"description refused", "", "map.yaml", 200, Scripted{400, "bad envelope: block 2"},
       kPrefix + "error uploading image data - cannot upload new data, got status: 400. Data: bad "
                 "envelope: block 2\n",
       2},
      {"description refused without body", "", "map.yaml", 200, Scripted{503, ""},
       kPrefix + "error uploading image data - cannot upload new data, got status: 503. Data: \n",
       2},
      {"no image key",
       "resolution: 0.05\n",
       "map.yaml",
       200,
       {},
       kPrefix + "error validating map configuration - no image path specified\n",
       0},
      {"missing image file",
       mapDescription("maps/none.pgm"),
       "map.yaml",
       200,
       {},
       kPrefix + "error uploading image - open maps/none.pgm: No such file or directory\n",
       0},
      {"image is a directory",
       mapDescription("maps/site"),
       "map.yaml",
       200,
       {},
       kPrefix + "error uploading image - read maps/site: Is a directory\n",
       0},
      {"missing description",
       "",
       "nosuch.yaml",
       200,
       {},
       kPrefix + "error opening file nosuch.yaml - open nosuch.yaml: No such file or directory\n",
       0},
      {"bad description",
       "negate: -1\n",
       "map.yaml",
       200,
       {},
       "PREFIX:" + kPrefix + "error reading configuration file map.yaml - ",
       0},
      {"scalar description",
       "floor1\n",
       "map.yaml",
       200,
       {},
       "PREFIX:" + kPrefix + "error reading configuration file map.yaml - ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    enrolAt(home_, service.url());
    writeText(at("map.yaml"), c.yaml.empty() ? kMapYaml : c.yaml);
    service.on("POST", "/t/upload/", Scripted{c.uploadStatus, "no"});
    service.on("PATCH", "/t/details/", c.details);
    RunResult r = run({"maps", "-mode=up", "-path=" + c.path});
    EXPECT_EQ(r.status, 255);
    if (startsWith(c.out, "PREFIX:")) {
      EXPECT_TRUE(startsWith(r.out, c.out.substr(7))) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

// A relative image is looked up beside the description first, as the map servers do, and only
// then in the working directory; the service keeps the path as written either way.
TEST_F(MapsUpTest, ImageIsFoundBesideTheDescriptionFirst) {
  TempDir elsewhere;
  ::mkdir((elsewhere / "site").c_str(), 0755);
  const std::string beside = "P5\n1 1\n255\n\x01";
  const std::string decoy = "P5\n1 1\n255\n\x02";
  const std::string absolute = elsewhere / "site/floor.pgm";
  struct Case {
    std::string name;
    std::string image;                         // as written in the description
    std::map<std::string, std::string> files;  // below the working directory
    std::string description;                   // its path, from the working directory
    std::string sent;                          // the image content that must go up
    std::string out;                           // when it must fail instead
  };
  const Case cases[] = {
      {"beside, run from elsewhere", "floor.pgm", {}, elsewhere / "site/map.yaml", beside, ""},
      {"beside, with a decoy of the same name in the working directory",
       "floor.pgm",
       {{"floor.pgm", decoy}},
       elsewhere / "site/map.yaml",
       beside,
       ""},
      {"relative description path",
       "floor.pgm",
       {{"sub/floor.pgm", beside}},
       "sub/map.yaml",
       beside,
       ""},
      {"only in the working directory",
       "nearby.pgm",
       {{"nearby.pgm", decoy}},
       elsewhere / "site/map.yaml",
       decoy,
       ""},
      {"absolute", absolute, {{"floor.pgm", decoy}}, "sub/map.yaml", beside, ""},
      {"nowhere",
       "none.pgm",
       {},
       "sub/map.yaml",
       "",
       kPrefix + "error uploading image - open sub/none.pgm: No such file or directory\n"},
  };
  writeText(absolute, beside);
  ::mkdir(at("sub").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    acceptUploads(service);
    for (const auto& [path, content] : c.files) writeText(at(path), content);
    const std::string description =
        c.description.starts_with('/') ? c.description : at(c.description);
    writeText(description, mapDescription(c.image));
    RunResult r = run({"maps", "-mode=up", "-path=" + c.description});
    for (const auto& file : c.files) ::unlink(at(file.first).c_str());
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(service.requests().empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(requests[0].parts.size(), 1u);
    EXPECT_EQ(requests[0].parts[0].content, c.sent);
    EXPECT_EQ(open(requests[1].body),
              R"({"image_dir":")" + c.image +
                  R"(","resolution":"0.05","origin":[1,2,0],"occupied_thresh":"0.65",)"
                  R"("free_thresh":"0.196","origin_x":"1","origin_y":"2","origin_z":"0"})");
  }
}

// What a map server refuses to load never reaches the fleet: nothing is sent.
TEST_F(MapsUpTest, DescriptionsThatMapServersRefuseAreNotSent) {
  const std::string full = mapDescription("maps/site/floor1.pgm");
  auto without = [&](const std::string& key) {
    std::string text = full;
    const size_t at = text.find(key + ":");
    text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  const std::string validating = kPrefix + "error validating map configuration - ";
  struct Case {
    std::string name;
    std::string yaml;
    std::string out;
  };
  const Case cases[] = {
      {"no resolution", without("resolution"), validating + "no resolution in map.yaml\n"},
      {"no origin", without("origin"), validating + "no origin in map.yaml\n"},
      {"no occupied_thresh", without("occupied_thresh"),
       validating + "no occupied_thresh in map.yaml\n"},
      {"no free_thresh", without("free_thresh"), validating + "no free_thresh in map.yaml\n"},
      {"no negate", without("negate"), validating + "no negate in map.yaml\n"},
      {"empty resolution", without("resolution") + "resolution:\n",
       validating + "no resolution in map.yaml\n"},
      {"one origin number", without("origin") + "origin: [1]\n",
       validating + "origin in map.yaml holds 1 numbers, not x, y and yaw\n"},
      {"four origin numbers", without("origin") + "origin: [1, 2, 0, 0]\n",
       validating + "origin in map.yaml holds 4 numbers, not x, y and yaw\n"},
      {"empty origin", without("origin") + "origin: []\n",
       validating + "origin in map.yaml holds 0 numbers, not x, y and yaw\n"},
      {"unknown mode", full + "mode: binary\n",
       validating + "mode \"binary\" in map.yaml is not trinary, scale or raw\n"},
      {"empty mode", full + "mode: \"\"\n",
       validating + "mode \"\" in map.yaml is not trinary, scale or raw\n"},
      {"negate neither number nor boolean", without("negate") + "negate: maybe\n",
       kPrefix + "error reading configuration file map.yaml - line 6: cannot read text \"maybe\" "
                 "into unsigned integer field \"negate\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(at("map.yaml"), c.yaml);
    RunResult r = run({"maps", "-mode=up", "-path=map.yaml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// negate as a boolean, as the ROS 2 map server reads it, and mode in any letter case.
TEST_F(MapsUpTest, BooleanNegateAndUpperCaseModeAreAccepted) {
  const std::string full = mapDescription("maps/site/floor1.pgm");
  const std::string base = full.substr(0, full.find("negate:"));
  struct Case {
    std::string yaml;
    std::string json;  // between origin and the thresholds
  };
  const Case cases[] = {
      {base + "negate: false\noccupied_thresh: 0.65\nfree_thresh: 0.196\n", ""},
      {base + "negate: true\noccupied_thresh: 0.65\nfree_thresh: 0.196\n", R"("negate":1,)"},
      {base + "negate: 1\noccupied_thresh: 0.65\nfree_thresh: 0.196\nmode: Scale\n",
       R"("negate":1,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    FakeService service;
    acceptUploads(service);
    writeText(at("map.yaml"), c.yaml);
    RunResult r = run({"maps", "-mode=up", "-path=map.yaml"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string mode =
        c.yaml.find("mode: Scale") != std::string::npos ? R"("mode":"scale",)" : "";
    EXPECT_EQ(open(requests[1].body),
              R"({"image_dir":"maps/site/floor1.pgm",)" + mode +
                  R"("resolution":"0.05","origin":[1,2,0],)" + c.json +
                  R"("occupied_thresh":"0.65","free_thresh":"0.196","origin_x":"1",)"
                  R"("origin_y":"2","origin_z":"0"})");
  }
}

// ---- download ----

const char* kServedJson =
    R"({"image_dir":"maps/","mode":"trinary","resolution":"0.05","origin":["-10","-10.5","0"],)"
    R"("negate":0,"occupied_thresh":"0.65","free_thresh":"0.196","version":"3",)"
    R"("origin_x":"-10","origin_y":"-10.5","origin_z":"0"})";

// A stored map of version 2, as a download of {"image_dir":"maps","version":"2"} writes it.
const char* kOldDescription =
    "image: orvel_map_gen.pgm\nresolution: 0\norigin: []\nnegate: 0\noccupied_thresh: 0\n"
    "free_thresh: 0\nversion: \"2\"\n";
const char* kOldImage = "P5\n1 1\n255\n\x7f";

class MapsDownTest : public MapsTest {
 protected:
  void SetUp() override {
    MapsTest::SetUp();
    ::mkdir(at("maps").c_str(), 0755);
    writeText(at("orvel.yaml"), "fleet: demo\nrobots: [a, b]\n");
  }

  void serve(const std::string& json, Scripted image) {
    service_.on("GET", "/t/details/", Scripted{200, seal(json)});
    service_.on("GET", "/t/gen.pgm", std::move(image));
  }

  void storeOldMap() {
    writeText(at("maps/orvel_map_gen.yaml"), kOldDescription);
    writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
  }

  size_t imageRequests() const {
    size_t n = 0;
    for (const auto& req : service_.requests()) n += req.path == "/t/gen.pgm";
    return n;
  }

  const std::string image_ = imageBytes(1 << 20);
};

TEST_F(MapsDownTest, StoresTheMapThenFindsItUpToDate) {
  serve(kServedJson, Scripted{200, image_});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readText(at("maps/orvel_map_gen.pgm")) == image_) << "image differs";
  // PyYAML is what agents read the description with.
  EXPECT_EQ(yamlAsJson(at("maps/orvel_map_gen.yaml")),
            R"({"free_thresh": 0.196, "image": "orvel_map_gen.pgm", "mode": "trinary", )"
            R"("negate": 0, "occupied_thresh": 0.65, "origin": [-10, -10.5, 0], )"
            R"("resolution": 0.05, "version": "3"})"
            "\n");
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.yaml")), 0644 & ~currentUmask());
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.pgm")), 0666 & ~currentUmask());
  EXPECT_EQ(listDir(at("maps")),
            (std::set<std::string>{"orvel_map_gen.pgm", "orvel_map_gen.yaml"}));

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/t/details/");
  EXPECT_EQ(requests[1].path, "/t/gen.pgm");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("X-Orvel-Setup-Token"), kMapsToken);
  }

  r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Maps already up to date\n");
  EXPECT_EQ(imageRequests(), 1u);
}

TEST_F(MapsDownTest, ReplacedFilesKeepTheirModes) {
  storeOldMap();
  ASSERT_EQ(::chmod(at("maps/orvel_map_gen.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(at("maps/orvel_map_gen.pgm").c_str(), 0640), 0);
  serve(kServedJson, Scripted{200, image_});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.yaml")), 0600u);
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.pgm")), 0640u);
  EXPECT_TRUE(readText(at("maps/orvel_map_gen.pgm")) == image_);
}

TEST_F(MapsDownTest, FailuresLeaveTheStoredMapAsItWas) {
  const std::string missingDir = R"({"image_dir":"missing/","origin":["1","2"],"version":"3"})";
  struct Case {
    std::string name;
    std::string pathOption;
    Scripted details;  // body "SEAL:" + json: sealed here
    Scripted image;
    std::string out;  // "PREFIX:" at the start: only the beginning is compared
    size_t requests;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"path option names no file",
       "nosuch.yaml",
       {},
       {},
       kPrefix + "error opening configuration file - open nosuch.yaml: No such file or directory\n",
       0},
      {"path option names a list",
       "list.yaml",
       {},
       {},
       "PREFIX:" + kPrefix + "error reading configuration file - ",
       0},
      {"description refused",
       "orvel.yaml",
       Scripted{500, "service says no"},
       {},
       "service says no\n" + kPrefix +
           "error retrieving configuration from remote FMS - something went wrong\n",
       1},
      {"not an envelope",
       "orvel.yaml",
       Scripted{200, std::string(344, '!')},
       {},
       "PREFIX:" + kPrefix + "decryption error for retrieved configuration - ",
       1},
      {"not JSON",
       "orvel.yaml",
       Scripted{200, "SEAL:image_dir: maps"},
       {},
       "PREFIX:" + kPrefix + "error unmarshalling data - ",
       1},
      {"bare number",
       "orvel.yaml",
       Scripted{200, R"(SEAL:{"image_dir":"maps","resolution":0.05})"},
       {},
       "PREFIX:" + kPrefix + "error unmarshalling data - ",
       1},
      {"bad origin",
       "orvel.yaml",
       Scripted{200, R"(SEAL:{"image_dir":"maps","origin":["1","abc"]})"},
       {},
       kPrefix + "error parsing origin - parsing \"abc\": invalid syntax\n",
       1},
      {"nothing uploaded",
       "orvel.yaml",
       Scripted{200, R"(SEAL:{"version":"9"})"},
       {},
       kPrefix + "validation error for retrieved configuration - no map uploaded to the server\n",
       1},
      {"same version",
       "orvel.yaml",
       Scripted{200, R"(SEAL:{"image_dir":"maps","version":"2"})"},
       {},
       "Maps already up to date\n",
       1},
      {"missing directory", "orvel.yaml", Scripted{200, "SEAL:" + missingDir}, Scripted{200, "P5"},
       kPrefix + "error retrieving map image - error creating image file - open "
                 "missing/orvel_map_gen.pgm: No such file or directory\n",
       2},
      {"image 404", "orvel.yaml", Scripted{200, std::string("SEAL:") + kServedJson},
       Scripted{404, "no such map"},
       kPrefix + "error retrieving map image - something went wrong downloading the image. "
                 "Got status: 404 Not Found\n",
       2},
      {"image cut mid-body", "orvel.yaml", Scripted{200, std::string("SEAL:") + kServedJson},
       Scripted{.status = 200, .body = imageBytes(1 << 20), .cutBody = true},
       "PREFIX:" + kPrefix + "error retrieving map image - error executing request - ", 2},
      {"image stalls",
       "orvel.yaml",
       Scripted{200, std::string("SEAL:") + kServedJson},
       Scripted{.status = 200, .body = imageBytes(1 << 20), .stallMs = 120000},
       "PREFIX:" + kPrefix + "error retrieving map image - error executing request - ",
       2,
       {{"ORVEL_STALL_TIMEOUT", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    enrolAt(home_, service.url());
    storeOldMap();
    writeText(at("list.yaml"), "- a\n- b\n");
    Scripted details = c.details;
    if (startsWith(details.body, "SEAL:")) details.body = seal(details.body.substr(5));
    service.on("GET", "/t/details/", details);
    service.on("GET", "/t/gen.pgm", c.image);

    RunResult r = run({"maps", "-mode=down", "-path=" + c.pathOption}, c.env);
    if (startsWith(c.out, "PREFIX:")) {
      EXPECT_EQ(r.status, 255);
      EXPECT_TRUE(startsWith(r.out, c.out.substr(7))) << r.out;
    } else {
      EXPECT_EQ(r.status, c.out == "Maps already up to date\n" ? 0 : 255);
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")), kOldDescription);
    EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), kOldImage);
    EXPECT_EQ(listDir(at("maps")),
              (std::set<std::string>{"orvel_map_gen.pgm", "orvel_map_gen.yaml"}));
    EXPECT_FALSE(fileExists(at("missing")));
  }
}

TEST_F(MapsDownTest, DownloadsWhenTheStoredMapIsMissingOrUnreadable) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: no description file
    bool deleteImage;
    bool downloads;
  };
  const Case cases[] = {
      {"no stored description", std::nullopt, false, true},
      {"empty stored description", "", false, true},
      {"older version", kOldDescription, false, true},
      {"same version, image deleted", "version: \"3\"\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    enrolAt(home_, service.url());
    ::unlink(at("maps/orvel_map_gen.yaml").c_str());
    ::unlink(at("maps/orvel_map_gen.pgm").c_str());
    if (c.stored) writeText(at("maps/orvel_map_gen.yaml"), *c.stored);
    if (!c.deleteImage) writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
    service.on("GET", "/t/details/", Scripted{200, seal(kServedJson)});
    service.on("GET", "/t/gen.pgm", Scripted{200, "P5\n1 1\n255\n\x01"});
    writeText(at("empty.yaml"), "");

    // An empty configuration file passes the check of the path option.
    RunResult r = run({"maps", "-mode=down", "-path=empty.yaml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.downloads ? "" : "Maps already up to date\n");
    EXPECT_EQ(service.requests().size(), c.downloads ? 2u : 1u);
    if (c.downloads) {
      EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), "P5\n1 1\n255\n\x01");
      EXPECT_NE(readText(at("maps/orvel_map_gen.yaml")).find("version: \"3\""), std::string::npos);
    }
  }
}

TEST_F(MapsDownTest, StoredFileThatIsNoDescriptionStopsTheRun) {
  writeText(at("maps/orvel_map_gen.yaml"), "just-a-word\n");
  serve(kServedJson, Scripted{200, image_});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(startsWith(r.out, kPrefix + "error checking with old configuration - ")) << r.out;
  EXPECT_EQ(imageRequests(), 0u);
  EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")), "just-a-word\n");
}

// A stall in the image's body is the request's failure and says so, naming the setting; the stored
// map stays as it was.
TEST_F(MapsDownTest, StalledImageReportsTheStall) {
  storeOldMap();
  serve(kServedJson, Scripted{.status = 200, .body = image_, .stallMs = 30000});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"}, {{"ORVEL_STALL_TIMEOUT", "1"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, kPrefix + "error retrieving map image - error executing request - Get \"" +
                       service_.url() +
                       "/t/gen.pgm\": transfer stalled: less than 1 KiB moved in 1 second "
                       "(ORVEL_STALL_TIMEOUT)\n");
  EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), kOldImage);
  EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")), kOldDescription);
}

// A map uploaded without a mode comes down without one: both map servers refuse an empty mode and
// default a missing one.
TEST_F(MapsDownTest, MissingModeIsLeftOut) {
  serve(R"({"image_dir":"maps","resolution":"0.05","origin":["1","2","0"],"version":"4",)"
        R"("occupied_thresh":"0.65","free_thresh":"0.196"})",
        Scripted{200, image_});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")),
            "image: orvel_map_gen.pgm\nresolution: 0.05\norigin:\n    - 1\n    - 2\n    - 0\n"
            "negate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\nversion: \"4\"\n");
}

// Descriptions that earlier releases wrote (an empty mode, the image named from the working
// directory) carry the current version: the description is brought to the form that map servers
// load, the image is left alone, and a description already in that form is not touched.
TEST_F(MapsDownTest, SameVersionInAnOldFormRewritesOnlyTheDescription) {
  const std::string served =
      R"({"image_dir":"maps/","resolution":"0.05","origin":["-10","-10.5","0"],)"
      R"("occupied_thresh":"0.65","free_thresh":"0.196","version":"3"})";
  const std::string old =
      "image: maps/orvel_map_gen.pgm\nmode: \"\"\nresolution: 0.05\norigin:\n    - -10\n"
      "    - -10.5\n    - 0\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n"
      "version: \"3\"\n";
  const std::string current =
      "image: orvel_map_gen.pgm\nresolution: 0.05\norigin:\n    - -10\n"
      "    - -10.5\n    - 0\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n"
      "version: \"3\"\n";
  writeText(at("maps/orvel_map_gen.yaml"), old);
  writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
  serve(served, Scripted{200, image_});

  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Maps already up to date\n");
  EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")), current);
  EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), kOldImage);
  EXPECT_EQ(imageRequests(), 0u);

  struct stat before {};
  ASSERT_EQ(::stat(at("maps/orvel_map_gen.yaml").c_str(), &before), 0);
  r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.out, "Maps already up to date\n");
  struct stat after {};
  ASSERT_EQ(::stat(at("maps/orvel_map_gen.yaml").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(imageRequests(), 0u);
}

// ---- against the simulator ----

TEST(MapsSimulator, UploadedMapComesDownOnceForEachVersion) {
  TempDir store;
  Simulator sim({"--port=0", "--map-dir=site-maps", "--map-store=" + store.path()});
  FakeHome home;
  RunResult r = runOrvel(home, {"init", "-pin", sim.pin()}, {{"ORVEL_HOST_OVERRIDE", sim.url()}});
  ASSERT_EQ(r.status, 0) << r.out;

  TempDir up;
  ::mkdir((up / "maps").c_str(), 0755);
  ::mkdir((up / "maps/site").c_str(), 0755);
  const std::string image = imageBytes(3 << 20);
  writeText(up / "maps/site/floor1.pgm", image);
  writeText(up / "map.yaml", kMapYaml);
  TempDir fresh;
  ::mkdir((fresh / "site-maps").c_str(), 0755);
  writeText(fresh / "orvel.yaml", "fleet: demo\n");
  const std::string description = fresh / "site-maps/orvel_map_gen.yaml";

  r = runOrvelIn(home, up.path(), {"maps", "-mode=up", "-path=map.yaml"});
  ASSERT_EQ(r.out, "Map uploaded successfully\n");
  r = runOrvelIn(home, fresh.path(), {"maps", "-mode=down", "-path=orvel.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(readText(fresh / "site-maps/orvel_map_gen.pgm") == image) << "image differs";
  EXPECT_EQ(yamlAsJson(description),
            R"({"free_thresh": 0.196, "image": "orvel_map_gen.pgm", "mode": "trinary", )"
            R"("negate": 0, "occupied_thresh": 0.65, "origin": [-10, -10.5, 0], )"
            R"("resolution": 0.05, "version": "1"})"
            "\n");

  r = runOrvelIn(home, fresh.path(), {"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.out, "Maps already up to date\n");

  writeText(up / "maps/site/floor1.pgm", "P5\n1 1\n255\n\x02");
  r = runOrvelIn(home, up.path(), {"maps", "-mode=up", "-path=map.yaml"});
  ASSERT_EQ(r.out, "Map uploaded successfully\n");
  r = runOrvelIn(home, fresh.path(), {"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readText(fresh / "site-maps/orvel_map_gen.pgm"), "P5\n1 1\n255\n\x02");
  EXPECT_NE(readText(description).find("version: \"2\"\n"), std::string::npos);
}

}  // namespace
}  // namespace orvel::testing
