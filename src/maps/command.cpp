#include "maps/command.hpp"

#include "base/console.hpp"
#include "base/file.hpp"
#include "codec/json.hpp"
#include "codec/yaml.hpp"
#include "maps/requests.hpp"
#include "models/maps.hpp"

namespace orvel::maps {

Status Run(models::RunParams &params) {
  // Loaded before anything else, so that an unenrolled machine hears about that
  // first.
  auto system = models::LoadSystem();
  if (!system) return Error::wrap("error retrieving system", system.error());
  params.Site = &(*system)->Site;

  const std::string mode = params.MapMode != nullptr ? *params.MapMode : std::string();
  params.Results->Maps.Mode = mode;
  Status (*selected)(const std::string &, const models::SystemConfiguration &,
                     models::RunParams &) = nullptr;
  if (mode == "up") {
    selected = up;
  } else if (mode == "down") {
    selected = down;
  } else {
    return Error("unknown mode " + mode);
  }
  const std::string path = params.ConfigPath != nullptr ? *params.ConfigPath : std::string();
  if (path.empty()) return Error("path cannot be empty");
  Status done = selected(path, **system, params);
  params.Results->Maps.Files = models::TakeFileResults(*params.Results);
  if (!done) return Error::wrap("error executing map command", done.error());
  return ok();
}

Status up(const std::string &path, const models::SystemConfiguration &system,
          models::RunParams &params) {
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
  params.Results->Maps.Image = image;
  params.Results->Maps.Version = config.Version;
  if (auto st = sendImage(image, system.Token, params); !st) {
    return Error::wrap("error uploading image", st.error());
  }
  // The service holds the new image from here on, whatever happens next.
  params.Results->Changed = true;
  auto sealed = system.EncryptObject(config);
  if (!sealed) return Error("error encrypting data - " + sealed.error().message());
  if (auto st = sendImageData(*sealed, system.Token, params); !st) {
    return Error::wrap("error uploading image data", st.error());
  }
  base::printLine("Map uploaded successfully");
  return ok();
}

Status down(const std::string &path, const models::SystemConfiguration &system,
            models::RunParams &params) {
  // The local file is checked before any request, so a wrong path costs no
  // traffic.
  auto text = base::readFile(path);
  if (!text) return Error::wrap("error opening configuration file", text.error());
  OrvelConfig local;
  if (auto st = codec::readYaml(*text, local); !st) {
    return Error::wrap("error reading configuration file", st.error());
  }

  auto sealed = getMapData(system.Token, params);
  if (!sealed) return Error::wrap("error retrieving configuration from remote FMS", sealed.error());
  auto opened = system.DecryptString(*sealed);
  if (!opened) {
    return Error::wrap("decryption error for retrieved configuration", opened.error());
  }
  models::MapConfigMarshalHelper received;
  if (auto st = codec::readJson(*opened, received); !st) {
    return Error("error unmarshalling data - " + st.error().message());
  }
  auto config = received.ToMapConfig();
  if (!config) return Error::wrap("error parsing origin", config.error());
  if (auto st = config->ValidateGenerated(); !st) {
    return Error::wrap("validation error for retrieved configuration", st.error());
  }
  params.Results->Maps.Version = config->Version;
  auto update = config->ShouldUpdateMap();
  if (!update) return Error::wrap("error checking with old configuration", update.error());
  if (!*update) {
    if (auto st = config->RefreshGenerated(); !st) {
      return Error::wrap("error writing new map configuration", st.error());
    }
    params.Results->Maps.UpToDate = true;
    base::printLine("Maps already up to date");
    return ok();
  }
  // The image first: the stored version changes only once the image it
  // describes is in place.
  if (auto st = getImage(system.Token, config->ImagePath, params); !st) {
    return Error::wrap("error retrieving map image", st.error());
  }
  if (auto st = config->WriteGenerated(); !st) {
    return Error::wrap("error writing new map configuration", st.error());
  }
  return ok();
}

}  // namespace orvel::maps
