// maps -mode=down end to end: the map is stored and then found up to date, replaced files keep
// their modes, and failures leave the stored map as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maps_fixture.hpp"
#include "support/process_state.hpp"
#include "support/samples.hpp"
#include "support/tree.hpp"

namespace orvel::testing {
namespace {

// The service sends resolution, origin and thresholds as JSON strings but negate as a bare number;
// a bare resolution is refused, as the "bare number" case further down shows. Version "3" differs
// from the "2" in kOldDescription, so a run over the old map has something to download.
const char* kServedJson =
    R"({"image_dir":"maps/","mode":"trinary","resolution":"0.05","origin":["-10","-10.5","0"],)"
    R"("negate":0,"occupied_thresh":"0.65","free_thresh":"0.196","version":"3",)"
    R"("origin_x":"-10","origin_y":"-10.5","origin_z":"0"})";

// A stored map of version 2, as a download of {"image_dir":"maps","version":"2"} writes it.
const char* kOldDescription =
    "image: orvel_map_gen.pgm\nresolution: 0\norigin: []\nnegate: 0\noccupied_thresh: 0\n"
    "free_thresh: 0\nversion: \"2\"\n";
// A whole PGM of one pixel in 12 bytes: an 11-byte header and the value 0x7f. It holds no zero
// byte, so it can be kept as a C string.
const char* kOldImage = "P5\n1 1\n255\n\x7f";

// Sets up a working directory with the target directory maps and the configuration file that -path
// names, but no stored map. Tests that need one call storeOldMap, and the replies have to be
// scripted with serve before run starts the tool.
class MapsDownTest : public MapsTest {
 protected:
  void SetUp() override {
    // The base class enrols the home with service_. Without that the tool fails before it sends a
    // request.
    MapsTest::SetUp();
    ::mkdir(at("maps").c_str(), 0755);
    // This has to be a mapping or empty, since a list is refused before any request. Its keys do
    // not show up in the stored description.
    writeText(at("orvel.yaml"), "fleet: demo\nrobots: [a, b]\n");
  }

  // The description is sealed because the tool decrypts that reply, while the image travels as
  // plain bytes. Tests that expect no image request script one anyway, so that a stray download
  // would succeed and be counted by imageRequests.
  void serve(const std::string& json, Scripted image) {
    service_.on("GET", "/t/details/", Scripted{200, seal(json)});
    service_.on("GET", "/t/gen.pgm", std::move(image));
  }

  // Needs the maps directory made in SetUp. It overwrites both files, so a loop can call it again
  // to restore the old map before the next case.
  void storeOldMap() {
    writeText(at("maps/orvel_map_gen.yaml"), kOldDescription);
    writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
  }

  // Counts image fetches alone, because a run that finds the map up to date still asks for the
  // description. Each comparison adds 1 for a match and 0 otherwise.
  size_t imageRequests() const {
    size_t n = 0;
    for (const auto& req : service_.requests()) n += req.path == "/t/gen.pgm";
    return n;
  }

  const std::string image_ = imageBytes(1 << 20);
};

// The first run finds nothing stored and fetches both parts. The second finds the served version
// "3" equal to the one the first run wrote, and stops after the description.
TEST_F(MapsDownTest, StoresTheMapThenFindsItUpToDate) {
  serve(kServedJson, Scripted{200, image_});
  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both images of 1 MiB on a mismatch.
  EXPECT_TRUE(readText(at("maps/orvel_map_gen.pgm")) == image_) << "image differs";
  // PyYAML is what agents read the description with.
  EXPECT_EQ(yamlAsJson(at("maps/orvel_map_gen.yaml")),
            R"({"free_thresh": 0.196, "image": "orvel_map_gen.pgm", "mode": "trinary", )"
            R"("negate": 0, "occupied_thresh": 0.65, "origin": [-10, -10.5, 0], )"
            R"("resolution": 0.05, "version": "3"})"
            "\n");
  // New files follow the umask from different starting modes: with umask 002 the description gets
  // 0644 and the image 0664, with 022 both get 0644.
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.yaml")), 0644 & ~currentUmask());
  EXPECT_EQ(modeOf(at("maps/orvel_map_gen.pgm")), 0666 & ~currentUmask());
  // The exact listing also catches a temporary file left beside the two results.
  EXPECT_EQ(listDir(at("maps")),
            (std::set<std::string>{"orvel_map_gen.pgm", "orvel_map_gen.yaml"}));

  // The description has to come first, since its version decides whether the image is fetched at
  // all.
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
  // The count covers both runs, so 1 means that the second run fetched no image.
  EXPECT_EQ(imageRequests(), 1u);
}

// The two modes differ from each other and from the 0644 that both new files would get under umask
// 022, so a replacement that does not carry the old mode over is noticed.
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

// Each case starts from the version 2 map and ends with the same two files, byte for byte. The
// "same version" case is the one success among them: it checks that an up-to-date run leaves the
// files alone too.
TEST_F(MapsDownTest, FailuresLeaveTheStoredMapAsItWas) {
  // Two origin numbers are enough to get past the parsing of the description, so the run goes on
  // to the image and fails on the directory instead.
  const std::string missingDir = R"({"image_dir":"missing/","origin":["1","2"],"version":"3"})";
  // The env member is last so that cases without extra environment can leave it out.
  struct Case {
    std::string name;
    std::string pathOption;
    Scripted details;  // body "SEAL:" + json: sealed here
    Scripted image;
    std::string out;  // "PREFIX:" at the start: only the beginning is compared
    size_t requests;
    std::map<std::string, std::string> env;
  };
  // The cases follow the progress of a run, which the request count reflects: 0 when the path
  // option is refused, 1 when the description ends the run, 2 when the image was asked for. Cases
  // compared by prefix end in text from a parser, the decryption or the transport, which is not
  // pinned here.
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
    // A service for each case keeps request counts and scripted replies from carrying over.
    // Enrolling again points the home at its address, which the tool follows because no host
    // override is set.
    FakeService service;
    enrolAt(home_, service.url());
    storeOldMap();
    writeText(at("list.yaml"), "- a\n- b\n");
    Scripted details = c.details;
    // "SEAL:" is 5 characters, so "SEAL:image_dir: maps" is sent as the sealed text "image_dir:
    // maps". Bodies without the marker go out unsealed, which the refused description and the
    // broken envelope need.
    if (startsWith(details.body, "SEAL:")) details.body = seal(details.body.substr(5));
    service.on("GET", "/t/details/", details);
    service.on("GET", "/t/gen.pgm", c.image);

    RunResult r = run({"maps", "-mode=down", "-path=" + c.pathOption}, c.env);
    // "PREFIX:" is 7 characters; what follows it must open the output, and the rest of the output
    // appears only in the failure message.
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
    // A cut or stalled transfer must not leave a partly written file behind.
    EXPECT_EQ(listDir(at("maps")),
              (std::set<std::string>{"orvel_map_gen.pgm", "orvel_map_gen.yaml"}));
    // The tool reports a missing image directory and does not create it.
    EXPECT_FALSE(fileExists(at("missing")));
  }
}

// The stored description alone decides: without a readable version in it the map is downloaded
// even though an image exists, and with the current version nothing is fetched even though the
// image is gone.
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
    // nullopt leaves the file absent, while an empty string creates an empty file; the tool treats
    // both as having no stored version.
    if (c.stored) writeText(at("maps/orvel_map_gen.yaml"), *c.stored);
    if (!c.deleteImage) writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
    service.on("GET", "/t/details/", Scripted{200, seal(kServedJson)});
    // The pixel value 1 differs from the 0x7f of kOldImage, so the check below can tell a replaced
    // image from the old one.
    service.on("GET", "/t/gen.pgm", Scripted{200, "P5\n1 1\n255\n\x01"});
    writeText(at("empty.yaml"), "");

    // An empty configuration file passes the check of the path option.
    RunResult r = run({"maps", "-mode=down", "-path=empty.yaml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.downloads ? "" : "Maps already up to date\n");
    // Two requests are the description and the image; one is the description alone.
    EXPECT_EQ(service.requests().size(), c.downloads ? 2u : 1u);
    if (c.downloads) {
      EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), "P5\n1 1\n255\n\x01");
      EXPECT_NE(readText(at("maps/orvel_map_gen.yaml")).find("version: \"3\""), std::string::npos);
    }
  }
}

// A bare word parses as YAML but is no mapping. Unlike a missing or empty description, it ends the
// run before the image is requested, and the file keeps its content instead of being overwritten.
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
  // The limit of 1 second is far below the scripted stall of 30000 ms, so it is the tool that
  // gives up and not the service that resumes.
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
  // negate is absent as well, but it comes down as 0, whereas the absent mode gets no line at all.
  // Comparing the text rather than the parsed values also pins the key order and the number
  // format.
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
  // Differs from the old text in two places: the image is named without its directory, and the
  // line with the empty mode is gone.
  const std::string current =
      "image: orvel_map_gen.pgm\nresolution: 0.05\norigin:\n    - -10\n"
      "    - -10.5\n    - 0\nnegate: 0\noccupied_thresh: 0.65\nfree_thresh: 0.196\n"
      "version: \"3\"\n";
  writeText(at("maps/orvel_map_gen.yaml"), old);
  writeText(at("maps/orvel_map_gen.pgm"), kOldImage);
  serve(served, Scripted{200, image_});

  RunResult r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The message is the same whether or not the description was rewritten, so the file content has
  // to be checked separately.
  EXPECT_EQ(r.out, "Maps already up to date\n");
  EXPECT_EQ(readText(at("maps/orvel_map_gen.yaml")), current);
  // The served image differs from kOldImage, so a fetched one would show here.
  EXPECT_EQ(readText(at("maps/orvel_map_gen.pgm")), kOldImage);
  EXPECT_EQ(imageRequests(), 0u);

  struct stat before {};
  ASSERT_EQ(::stat(at("maps/orvel_map_gen.yaml").c_str(), &before), 0);
  r = run({"maps", "-mode=down", "-path=orvel.yaml"});
  EXPECT_EQ(r.out, "Maps already up to date\n");
  struct stat after {};
  ASSERT_EQ(::stat(at("maps/orvel_map_gen.yaml").c_str(), &after), 0);
  // Equal content would not reveal a needless rewrite. A new file renamed over the old one has
  // another inode number, so an equal number shows that this did not happen.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(imageRequests(), 0u);
}

}  // namespace
}  // namespace orvel::testing
