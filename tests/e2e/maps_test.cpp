// The maps command as a user meets it: the built tool against a scripted service, with an enrolled
// home, checking its output, the requests the service saw and the files left behind. Downloads
// are in maps_down_test.cpp; the fixture is in maps_fixture.hpp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "maps_fixture.hpp"
#include "models/constants.hpp"
#include "support/samples.hpp"
#include "support/simulator.hpp"

namespace orvel::testing {
namespace {

// Uses plain TEST because the MapsTest fixture would enrol the home. The argument lists include a
// wrong mode, a missing mode and a missing path, each of which has its own message on an enrolled
// machine; here the enrolment error has to win.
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
    // With no stored record to name a site, the override gives a request sent too early somewhere
    // to arrive, where the final check would see it.
    RunResult r = runOrvel(home, args, {{"ORVEL_HOST_OVERRIDE", service.url()}});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(startsWith(r.out, "error retrieving system - error opening configuration file " +
                                      home.orvelDir() + "/cfg.yaml - "))
        << r.out;
  }
  // Checked once after the loop, so it covers all four argument lists.
  EXPECT_TRUE(service.requests().empty());
}

// The file map.yaml is never created here, so these messages also show that the options are judged
// before the description is opened.
TEST_F(MapsTest, ModeAndPathAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Modes are compared exactly, so "Down" is unknown. "-mode=sideways" has no path either, yet the
  // mode is what gets reported, so the mode is checked first. An absent -path and an empty one
  // give the same message.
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

class MapsUpTest : public MapsTest {
 protected:
  // The image lies where kMapYaml names it, relative to the directory that holds map.yaml, which
  // is also the working directory of the runs.
  void SetUp() override {
    MapsTest::SetUp();
    ::mkdir(at("maps").c_str(), 0755);
    ::mkdir(at("maps/site").c_str(), 0755);
    writeText(at("maps/site/floor1.pgm"), image_);
    writeText(at("map.yaml"), kMapYaml);
  }
  // Enrols with service, which then takes both uploads.
  void acceptUploads(FakeService& service) {
    // Enrolling again replaces the site recorded in SetUp, so a loop can hand in a new service for
    // each case and count its requests from zero.
    enrolAt(home_, service.url());
    service.on("POST", "/t/upload/", Scripted{200, "ok"});
    service.on("PATCH", "/t/details/", Scripted{200, "ok"});
  }

  const std::string image_ = imageBytes(300000);
};

// Covers a whole upload: the image as a multipart form, then the description as a sealed text
// body, both with the token of the enrolled home.
TEST_F(MapsUpTest, SendsTheImageThenTheSealedDescription) {
  service_.on("POST", "/t/upload/", Scripted{200, "ok"});
  service_.on("PATCH", "/t/details/", Scripted{200, "ok"});
  RunResult r = run({"maps", "-mode=up", "-path=map.yaml"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Map uploaded successfully\n");

  // The order matters: a refused image must keep the description from being sent, which the
  // one-request cases of RefusalsAndLocalFaults rely on.
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const FakeRequest& upload = requests[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, "/t/upload/");
  EXPECT_EQ(upload.header("X-Orvel-Setup-Token"), kMapsToken);
  // A second Content-Type without the boundary could keep the service from splitting the form, so
  // exactly one is required.
  EXPECT_EQ(upload.headerCount("Content-Type"), 1u);
  EXPECT_TRUE(startsWith(upload.header("Content-Type"), "multipart/form-data; boundary="));
  ASSERT_EQ(upload.parts.size(), 1u);
  EXPECT_EQ(upload.parts[0].name, "image");
  // The form carries the bare file name, while the directories survive in image_dir of the
  // description below.
  EXPECT_EQ(upload.parts[0].filename, "floor1.pgm");
  EXPECT_EQ(upload.parts[0].contentType, "application/octet-stream");
  EXPECT_TRUE(upload.parts[0].content == image_) << "image content differs";

  const FakeRequest& details = requests[1];
  EXPECT_EQ(details.method, "PATCH");
  EXPECT_EQ(details.path, "/t/details/");
  EXPECT_EQ(details.header("X-Orvel-Setup-Token"), kMapsToken);
  EXPECT_EQ(details.header("Content-Type"), "text/plain");
  EXPECT_EQ(details.header("User-Agent"), models::kPlaceholderUserAgent);
  // The sealed text is made of whole blocks, so its length must divide evenly by the block size.
  EXPECT_EQ(details.body.size() % models::kEnvelopeBlockChars, 0u);
  // Values are rewritten on the way: 0.050000 becomes the string "0.05" and -10.000000 becomes
  // -10. origin goes up as bare numbers and once more as the strings origin_x, origin_y and
  // origin_z. A negate of 0 is left out.
  EXPECT_EQ(open(details.body),
            R"({"image_dir":"maps/site/floor1.pgm","mode":"trinary","resolution":"0.05",)"
            R"("origin":[-10,-10.5,0],"occupied_thresh":"0.65","free_thresh":"0.196",)"
            R"("origin_x":"-10","origin_y":"-10.5","origin_z":"0"})");
}

// Follows an upload through the points where it can stop, and checks by the request count how much
// had already been sent.
TEST_F(MapsUpTest, RefusalsAndLocalFaults) {
  struct Case {
    std::string name;
    // Most cases need no description of their own, so an empty string stands for the usual one and
    // not for an empty file.
    std::string yaml;  // written as map.yaml; empty: the kMapYaml file
    std::string path;
    int uploadStatus;
    Scripted details;
    std::string out;  // "PREFIX:" at the start: only the beginning is compared
    size_t requests;
  };
  // A count of 0 means a local fault, 1 a refused image, 2 a refused description. A directory can
  // be opened but not read, hence "read maps/site" where the missing file gives "open
  // maps/none.pgm"; both stop the run before the service is contacted. negate is unsigned, so -1
  // already fails while the file is read.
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
    // Written anew for each case, because an earlier one may have left its own description there.
    writeText(at("map.yaml"), c.yaml.empty() ? kMapYaml : c.yaml);
    // The body "no" comes with status 200 as well, and the run still goes on to the description,
    // so the status alone decides. The expected image errors do not repeat this body, while a
    // refused description has its body quoted.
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
  // A directory outside the working directory, so that "beside the description" and "in the
  // working directory" are different places.
  TempDir elsewhere;
  ::mkdir((elsewhere / "site").c_str(), 0755);
  // The two images differ only in their last byte, 1 against 2, which is enough to tell from the
  // uploaded content which file was read.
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
  // The decoy is the expected content in "only in the working directory", where nothing lies
  // beside the description and the second lookup has to find it. When both lookups fail, the
  // message names the first place tried, sub/none.pgm.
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
  // Written once and kept for all cases: it is the image beside elsewhere's map.yaml and also the
  // target of the absolute path.
  writeText(absolute, beside);
  ::mkdir(at("sub").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    acceptUploads(service);
    for (const auto& [path, content] : c.files) writeText(at(path), content);
    // The test does not run in the working directory, so it needs the full path to write the file;
    // the tool still gets the path as the case gives it.
    const std::string description =
        c.description.starts_with('/') ? c.description : at(c.description);
    writeText(description, mapDescription(c.image));
    RunResult r = run({"maps", "-mode=up", "-path=" + c.description});
    // Removed right after the run, ahead of the checks, because the continue below would skip a
    // later cleanup. A leftover floor.pgm or sub/floor.pgm could otherwise be picked up by a later
    // case.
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
    // image_dir must equal the path as the description gives it, even when the file was found
    // elsewhere, so the resolved path must not leak into the JSON.
    EXPECT_EQ(open(requests[1].body),
              R"({"image_dir":")" + c.image +
                  R"(","resolution":"0.05","origin":[1,2,0],"occupied_thresh":"0.65",)"
                  R"("free_thresh":"0.196","origin_x":"1","origin_y":"2","origin_z":"0"})");
  }
}

// What a map server refuses to load never reaches the fleet: nothing is sent.
TEST_F(MapsUpTest, DescriptionsThatMapServersRefuseAreNotSent) {
  const std::string full = mapDescription("maps/site/floor1.pgm");
  // Removes the whole line of a key: for "negate: 0" the newline is 9 characters after the start,
  // so 10 are erased. The key has to be present and its value on one line; for an absent key erase
  // would throw std::out_of_range.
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
  // All cases share service_, so a single request from any of them fails here. The image itself
  // exists, which leaves the description as the only reason to stop.
  EXPECT_TRUE(service_.requests().empty());
}

// negate as a boolean, as the ROS 2 map server reads it, and mode in any letter case.
TEST_F(MapsUpTest, BooleanNegateAndUpperCaseModeAreAccepted) {
  const std::string full = mapDescription("maps/site/floor1.pgm");
  // Cuts the text just before negate, dropping the lines after it too, so each case has to supply
  // negate and both thresholds itself.
  const std::string base = full.substr(0, full.find("negate:"));
  struct Case {
    std::string yaml;
    std::string json;  // between origin and the thresholds
  };
  // false behaves like 0 and is left out of the JSON, while true and 1 both go up as 1.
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
    // "Scale" must arrive in lower case, because a ROS 1 map server compares the mode exactly.
    const std::string mode =
        c.yaml.find("mode: Scale") != std::string::npos ? R"("mode":"scale",)" : "";
    EXPECT_EQ(open(requests[1].body),
              R"({"image_dir":"maps/site/floor1.pgm",)" + mode +
                  R"("resolution":"0.05","origin":[1,2,0],)" + c.json +
                  R"("occupied_thresh":"0.65","free_thresh":"0.196","origin_x":"1",)"
                  R"("origin_y":"2","origin_z":"0"})");
  }
}

// ---- against the simulator ----

TEST(MapsSimulator, UploadedMapComesDownOnceForEachVersion) {
  TempDir store;
  // The map directory is relative, so a download resolves it against its own working directory,
  // here fresh.
  Simulator sim({"--port=0", "--map-dir=site-maps", "--map-store=" + store.path()});
  FakeHome home;
  // init stores the simulator's address in the home, so the later runs need no override.
  RunResult r = runOrvel(home, {"init", "-pin", sim.pin()}, {{"ORVEL_HOST_OVERRIDE", sim.url()}});
  ASSERT_EQ(r.status, 0) << r.out;

  TempDir up;
  ::mkdir((up / "maps").c_str(), 0755);
  ::mkdir((up / "maps/site").c_str(), 0755);
  const std::string image = imageBytes(3 << 20);
  writeText(up / "maps/site/floor1.pgm", image);
  writeText(up / "map.yaml", kMapYaml);
  // The downloading side has its own directory, so the files found there can only have come
  // through the simulator. Its site-maps has to exist beforehand, as the tool does not create the
  // image directory.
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
  // The description comes back with what the upload did not hold: version "1" from the service,
  // negate 0 although it was left out, and the generated image name in place of
  // maps/site/floor1.pgm.
  EXPECT_EQ(yamlAsJson(description),
            R"({"free_thresh": 0.196, "image": "orvel_map_gen.pgm", "mode": "trinary", )"
            R"("negate": 0, "occupied_thresh": 0.65, "origin": [-10, -10.5, 0], )"
            R"("resolution": 0.05, "version": "1"})"
            "\n");

  // Nothing was uploaded in between, so the served version still equals the stored one.
  r = runOrvelIn(home, fresh.path(), {"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.out, "Maps already up to date\n");

  // Only the image changes and the description stays the same, yet the new upload must raise the
  // version, or the next download would keep the old image.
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
