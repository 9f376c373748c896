// Map routes: the image is streamed to and from a file in the store directory, never held whole in
// memory, so that large maps can be tried against the simulator.

#include "maps.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "codec/json.hpp"
#include "models/envelope.hpp"
#include "models/maps.hpp"
#include "sim.hpp"

namespace fmssim {

namespace {

// A map given to one robot alone (POST /sim/robots/NAME/map): the fleet's description under a
// version of its own, and an image of its own.
struct RobotMap {
  int version = 0;
  std::string imagePath;
};

// The fleet's current map: the last image and description uploaded, and the version given to it;
// and the robots that were given a map of their own since the fleet's map last changed.
class MapStore {
 public:
  MapStore(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  ~MapStore() {
    if (!owned_) return;
    ::unlink(imagePath().c_str());
    dropRobotMaps();
    ::rmdir(dir_.c_str());
  }
  MapStore(const MapStore&) = delete;
  MapStore& operator=(const MapStore&) = delete;

  const std::string& dir() const { return dir_; }
  std::string imagePath() const { return dir_ + "/image.pgm"; }
  std::string robotImagePath(const std::string& robot) const {
    return dir_ + "/image-" + robot + ".pgm";
  }

  // Each version is given once, to the fleet's map or to one robot's: a robot that stored one
  // version never finds it again on a different map.
  int nextVersion() { return ++lastVersion_; }
  // A change of the fleet's map reaches every robot.
  void dropRobotMaps() {
    for (const auto& [robot, map] : robotMaps) ::unlink(map.imagePath.c_str());
    robotMaps.clear();
  }

  std::mutex mutex;
  std::optional<orvel::models::MapConfig> description;  // guarded by mutex
  int version = 0;                                      // guarded by mutex
  std::map<std::string, RobotMap> robotMaps;            // by robot; guarded by mutex

 private:
  int lastVersion_ = 0;  // guarded by mutex
  std::string dir_;
  bool owned_;
};

std::shared_ptr<MapStore> openStore(const State& state) {
  auto it = state.options().extra.find("map-store");
  if (it != state.options().extra.end() && !it->second.empty()) {
    ::mkdir(it->second.c_str(), 0755);
    return std::make_shared<MapStore>(it->second, false);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fms-sim-maps-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("fms-sim: cannot create the map store");
    std::exit(1);
  }
  return std::make_shared<MapStore>(pattern, true);
}

std::string mapDir(const State& state) {
  auto it = state.options().extra.find("map-dir");
  return it != state.options().extra.end() ? it->second : "maps";
}

// The key texts of the request's system, or nothing when the token is unknown (answered 403).
std::optional<EnrolledSystem> authorised(State& state, const httplib::Request& req,
                                         httplib::Response& res) {
  std::lock_guard lock(state.mutex());
  EnrolledSystem* system = authenticate(state, req, res);
  if (system == nullptr) return std::nullopt;
  return *system;
}

void answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string singleText(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// The description the way the service hands it out: the origin as texts, the directory to store
// the map in under "image_dir".
orvel::models::MapConfigMarshalHelper servedForm(const orvel::models::MapConfig& config,
                                                 int version, const std::string& dir) {
  orvel::models::MapConfigMarshalHelper helper;
  helper.ImagePath = dir;
  helper.Mode = config.Mode;
  helper.Resolution = config.Resolution;
  for (float value : config.Origin) helper.Origin.push_back(singleText(value));
  helper.Negate = config.Negate;
  helper.OccupiedThresh = config.OccupiedThresh;
  helper.FreeThresh = config.FreeThresh;
  helper.Version = std::to_string(version);
  helper.OriginX = config.OriginX;
  helper.OriginY = config.OriginY;
  helper.OriginZ = config.OriginZ;
  return helper;
}

// The description served when a map is given by the admin routes before any was uploaded.
orvel::models::MapConfig defaultDescription() {
  orvel::models::MapConfig config;
  config.Mode = "trinary";
  config.Resolution = 0.05f;
  config.Origin = {-10.0f, -10.0f, 0.0f};
  config.OriginX = -10.0f;
  config.OriginY = -10.0f;
  config.Negate = 0;
  config.OccupiedThresh = 0.65f;
  config.FreeThresh = 0.196f;
  return config;
}

// A small grey image whose bytes differ from one version to the next.
std::string generatedImage(int version) {
  std::string pgm = "P5\n# fms-sim map version " + std::to_string(version) + "\n4 4\n255\n";
  pgm.append(16, static_cast<char>(version * 37 % 251));
  return pgm;
}

// Writes the bytes beside path and renames them over it (under the store's lock), so that a
// download opens either the old image or the new one whole.
bool replaceImage(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".admin-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// POST /sim/map and /sim/robots/NAME/map: the body, or a generated image when it is empty,
// becomes the image, under a new version. robot is empty for the fleet's map.
void giveMap(State& state, MapStore& store, const std::string& robot, const httplib::Request& req,
             httplib::Response& res) {
  if (!fromThisMachine(req, res)) return;
  if (!robot.empty()) {
    std::lock_guard lock(state.mutex());
    if (state.robot(robot) == nullptr) {
      answer(res, 404, "unknown robot");
      return;
    }
  }
  std::lock_guard lock(store.mutex);
  const int version = store.nextVersion();
  const std::string image = req.body.empty() ? generatedImage(version) : req.body;
  const std::string path = robot.empty() ? store.imagePath() : store.robotImagePath(robot);
  if (!replaceImage(path, image)) {
    answer(res, 500, "cannot store the image");
    return;
  }
  if (robot.empty()) {
    if (!store.description) store.description = defaultDescription();
    store.version = version;
    store.dropRobotMaps();
  } else {
    store.robotMaps[robot] = RobotMap{version, path};
  }
  answer(res, 200, std::to_string(version) + "\n");
  std::printf("fms-sim: %s map now at version %d (%zu bytes)\n",
              robot.empty() ? "the fleet's" : (robot + "'s").c_str(), version, image.size());
  std::fflush(stdout);
}

void receiveImage(State& state, MapStore& store, const httplib::Request& req,
                  httplib::Response& res, const httplib::ContentReader& reader) {
  // The body is read even when refused, so that the client hears the answer instead of a reset.
  auto system = authorised(state, req, res);
  if (!system || !req.is_multipart_form_data()) {
    // A multipart body can only be read through the parts reader.
    auto drain = [](const char*, size_t) { return true; };
    if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; }, drain);
    } else {
      reader(drain);
    }
    if (system) answer(res, 400, "expected multipart/form-data");
    return;
  }
  const std::string temp = store.imagePath() + ".upload-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(&req));
  int fd = -1;
  bool inImage = false;
  bool failed = false;
  uint64_t size = 0;
  reader(
      [&](const httplib::MultipartFormData& part) {
        inImage = part.name == "image" && fd < 0;
        if (inImage) {
          fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          failed = fd < 0;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        if (!inImage || failed) return true;
        failed = !writeAll(fd, data, n);
        size += n;
        return true;
      });
  if (fd >= 0) ::close(fd);
  if (fd < 0 || failed) {
    ::unlink(temp.c_str());
    answer(res, fd < 0 && !failed ? 400 : 500,
           fd < 0 && !failed ? "no file part \"image\"" : "cannot store the image");
    return;
  }
  {
    std::lock_guard lock(store.mutex);
    ::rename(temp.c_str(), store.imagePath().c_str());
  }
  std::printf("fms-sim: map image received (%llu bytes)\n", static_cast<unsigned long long>(size));
  std::fflush(stdout);
  answer(res, 200, "ok");
}

void receiveDescription(State& state, MapStore& store, const httplib::Request& req,
                        httplib::Response& res) {
  auto system = authorised(state, req, res);
  if (!system) return;
  auto opened = orvel::models::decryptEnvelope(system->privateKeyPem, req.body);
  if (!opened) {
    answer(res, 400, "cannot open the description: " + opened.error().message());
    return;
  }
  orvel::models::MapConfig config;
  if (auto st = orvel::codec::readJson(*opened, config); !st) {
    answer(res, 400, "cannot read the description: " + st.error().message());
    return;
  }
  int version = 0;
  {
    std::lock_guard lock(store.mutex);
    store.description = config;
    version = store.version = store.nextVersion();
    store.dropRobotMaps();
  }
  std::printf("fms-sim: map description stored as version %d\n", version);
  std::fflush(stdout);
  answer(res, 200, "ok");
}

void serveDescription(State& state, MapStore& store, const httplib::Request& req,
                      httplib::Response& res) {
  auto system = authorised(state, req, res);
  if (!system) return;
  std::string json = "{}";  // no "image_dir": nothing uploaded yet
  {
    std::lock_guard lock(store.mutex);
    auto own = store.robotMaps.find(system->robot);
    if (own != store.robotMaps.end()) {
      json = orvel::codec::writeJson(servedForm(store.description.value_or(defaultDescription()),
                                                own->second.version, mapDir(state)));
    } else if (store.description) {
      json = orvel::codec::writeJson(servedForm(*store.description, store.version, mapDir(state)));
    }
  }
  auto key = orvel::models::parsePublicKeyPem(system->publicKeyPem);
  auto sealed =
      key ? orvel::models::encryptEnvelope(*key, json) : orvel::Result<std::string>(key.error());
  if (!sealed) {
    answer(res, 500, sealed.error().message());
    return;
  }
  answer(res, 200, *sealed);
}

void serveImage(State& state, MapStore& store, const httplib::Request& req,
                httplib::Response& res) {
  auto system = authorised(state, req, res);
  if (!system) return;
  int fd = -1;
  {
    // Opened under the lock: an upload landing meanwhile replaces the name, not this file.
    std::lock_guard lock(store.mutex);
    auto own = store.robotMaps.find(system->robot);
    const std::string path =
        own != store.robotMaps.end() ? own->second.imagePath : store.imagePath();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    answer(res, 404, "no map image uploaded");
    return;
  }
  res.status = 200;
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[1 << 16];
        size_t want = length < sizeof buf ? length : sizeof buf;
        ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
        if (n <= 0) return false;
        return sink.write(buf, static_cast<size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

}  // namespace

void registerMapRoutes(httplib::Server& server, State& state) {
  std::shared_ptr<MapStore> store = openStore(state);
  // On standard error: standard output starts with the address line that scripts read.
  std::fprintf(stderr, "fms-sim: maps kept in %s, served for the directory %s\n",
               store->dir().c_str(), mapDir(state).c_str());
  server.Post("/t/upload/", [&state, store](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    receiveImage(state, *store, req, res, reader);
  });
  server.Patch("/t/details/", [&state, store](const httplib::Request& req, httplib::Response& res) {
    receiveDescription(state, *store, req, res);
  });
  server.Get("/t/details/", [&state, store](const httplib::Request& req, httplib::Response& res) {
    serveDescription(state, *store, req, res);
  });
  server.Get("/t/gen.pgm", [&state, store](const httplib::Request& req, httplib::Response& res) {
    serveImage(state, *store, req, res);
  });
  server.Post("/sim/map", [&state, store](const httplib::Request& req, httplib::Response& res) {
    giveMap(state, *store, "", req, res);
  });
  server.Post(R"(/sim/robots/([^/]+)/map)",
              [&state, store](const httplib::Request& req, httplib::Response& res) {
                giveMap(state, *store, req.matches[1], req, res);
              });
}

}  // namespace fmssim
