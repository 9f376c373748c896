/*
 * Runs one map command. Run picks up or down by the mode, gives it a MapRun of references to the
 * system record, the service, the change list and the result, and collects the file results
 * afterwards. up reads and validates the local description, sends the image and then the sealed
 * description. down fetches and opens the service's description, validates it, and downloads the
 * image only when an update is due, before the new configuration is written. A dry run of up turns
 * off into planUpload once validation has passed, while down passes the change list to each step
 * that writes.
 */
#include "maps/command.hpp"

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "maps/requests.hpp"
#include "models/maps.hpp"

namespace orvel::maps {

namespace {

// A dry run of up: everything the upload would open, read and seal is checked as the upload
// would, and nothing is sent.
Status planUpload(const std::string &image, const models::MapConfig &config, MapRun &run) {
  // createRequest opens and measures the image but sends nothing, so a missing file or a directory
  // fails here under the same prefix as in a real upload.
  auto upload = createRequest(run.service.host() + "/t/upload/", image, run.system.Token);
  if (!upload) return Error::wrap("error uploading image", upload.error());
  // Only the success of the sealing matters here; the sealed text is dropped.
  auto sealed = run.system.EncryptObject(config);
  if (!sealed) return Error("error encrypting data - " + sealed.error().message());
  run.changes.carryOut("upload", image,
                       "would upload " + base::escapeForTerminal(image) + " (" +
                           std::to_string(upload->size) + " bytes)",
                       true);
  std::string description = "would send the map description";
  if (!config.Version.empty())
    description += ", version " + base::escapeForTerminal(config.Version);
  run.changes.carryOut("post", "", description, true);
  return ok();
}

}  // namespace

Status Run(const models::RunParams &params, models::Service &service, base::ChangeList &changes,
           models::MapsResult &result) {
  // Loaded before anything else, so that an unenrolled machine hears about that
  // first.
  const models::Service::Record &system = service.record();
  if (!system) return Error::wrap("error retrieving system", system.error());

  const std::string &mode = params.MapMode;
  // Recorded before the mode is checked, so the result names an unknown mode too.
  result.Mode = mode;
  // Both modes share one signature, so the path check and the error wrapping below are written
  // once for both. An unknown mode is reported before an empty path.
  Status (*selected)(const std::string &, MapRun &) = nullptr;
  if (mode == "up") {
    selected = up;
  } else if (mode == "down") {
    selected = down;
  } else {
    return Error("unknown mode " + mode);
  }
  const std::string &path = params.ConfigPath;
  if (path.empty()) return Error("path cannot be empty");
  // The first dereference takes the value out of the result, the second follows the pointer it
  // holds. MapRun keeps references, so it must not outlive this call.
  MapRun run{**system, service, changes, result};
  Status done = selected(path, run);
  // Taken before done is looked at, so a run that failed half way still fills in Files.
  result.Files = models::TakeFileResults(changes);
  if (!done) return Error::wrap("error executing map command", done.error());
  return ok();
}

// Reading and validation come before the first request, so a bad description costs no upload.
// Image and description travel in two separate requests: if the second fails, the run returns an
// error although the image has been sent.
Status up(const std::string &path, MapRun &run) {
  const models::SystemConfiguration &system = run.system;
  auto text = base::readFile(path);
  if (!text) return Error("error opening file " + path + " - " + text.error().message());
  auto description = models::ReadMapDescription(*text);
  if (!description)
    return Error::wrap("error reading configuration file " + path, description.error());
  if (auto st = models::ValidateForMapServer(*description, path); !st) {
    return Error::wrap("error validating map configuration", st.error());
  }
  const models::MapConfig &config = description->config;
  // The service keeps the image path as written; only the file sent is looked up.
  const std::string image = models::ResolveImagePath(path, config.ImagePath);
  run.result.Image = image;
  run.result.Version = config.Version;
  // Everything above runs in both kinds of run, so a dry run refuses the same descriptions and
  // fills in Image and Version as well.
  if (run.changes.dryRun()) return planUpload(image, config, run);
  if (auto st = sendImage(image, system.Token, run.service); !st) {
    return Error::wrap("error uploading image", st.error());
  }
  // The service holds the new image from here on, whatever happens next.
  run.changes.markChanged();
  // Seals config with ImagePath as the file gives it, not the resolved image path used for the
  // upload.
  auto sealed = system.EncryptObject(config);
  if (!sealed) return Error("error encrypting data - " + sealed.error().message());
  if (auto st = sendImageData(*sealed, system.Token, run.service); !st) {
    return Error::wrap("error uploading image data", st.error());
  }
  base::printLine("Map uploaded successfully");
  return ok();
}

// The received description passes through decryption, JSON reading, conversion and validation in
// that order, and a failure in any of them returns before a file is written.
Status down(const std::string &path, MapRun &run) {
  const models::SystemConfiguration &system = run.system;
  // The local file is checked before any request, so a wrong path costs no
  // traffic.
  auto text = base::readFile(path);
  if (!text) return Error::wrap("error opening configuration file", text.error());
  // Filled only to prove that the file can be read as this type; nothing below uses its value.
  OrvelConfig local;
  if (auto st = codec::readYaml(*text, local); !st) {
    return Error::wrap("error reading configuration file", st.error());
  }

  auto sealed = getMapData(system.Token, run.service);
  if (!sealed) return Error::wrap("error retrieving configuration from remote FMS", sealed.error());
  auto opened = system.DecryptString(*sealed);
  if (!opened) {
    return Error::wrap("decryption error for retrieved configuration", opened.error());
  }
  // JSON is read into the helper first because turning it into a MapConfig can fail on its own,
  // which is reported as an origin that cannot be parsed.
  models::MapConfigMarshalHelper received;
  if (auto st = codec::readJson(*opened, received); !st) {
    return Error("error unmarshalling data - " + st.error().message());
  }
  auto config = received.ToMapConfig();
  if (!config) return Error::wrap("error parsing origin", config.error());
  // The description came over the network, so it must pass this check before its ImagePath is used
  // below as the place to write.
  if (auto st = config->ValidateGenerated(); !st) {
    return Error::wrap("validation error for retrieved configuration", st.error());
  }
  run.result.Version = config->Version;
  // Two layers: update itself is false when the comparison failed, while *update is false when it
  // worked and no new map is needed.
  auto update = config->ShouldUpdateMap();
  if (!update) return Error::wrap("error checking with old configuration", update.error());
  if (!*update) {
    // Even without a new map the generated files are refreshed, and a failure there fails the run
    // before it is reported as up to date.
    if (auto st = config->RefreshGenerated(run.changes); !st) {
      return Error::wrap("error writing new map configuration", st.error());
    }
    run.result.UpToDate = true;
    base::printLine("Maps already up to date");
    return ok();
  }
  // The image first: the stored version changes only once the image it
  // describes is in place.
  const std::string download = "would download the map version " +
                               base::escapeForTerminal(config->Version) + " into " +
                               base::escapeForTerminal(config->ImagePath);
  // When this returns false no image request is made, but WriteGenerated below is still called
  // with the same change list.
  if (run.changes.carryOutFile(config->ImagePath, 0666, download)) {
    if (auto st = getImage(system.Token, config->ImagePath, run.service, run.changes); !st) {
      return Error::wrap("error retrieving map image", st.error());
    }
  }
  // A failed download has returned above, so the stored configuration is not rewritten and a later
  // run can find the difference again.
  if (auto st = config->WriteGenerated(run.changes); !st) {
    return Error::wrap("error writing new map configuration", st.error());
  }
  return ok();
}

}  // namespace orvel::maps
