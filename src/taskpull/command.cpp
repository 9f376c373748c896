#include "taskpull/command.hpp"

#include "base/console.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/user.hpp"
#include "codec/json.hpp"
#include "codec/yaml.hpp"

namespace orvel::taskpull {

Status validateFormat(const std::string& format) {
  if (format == "json" || format == "smach") return ok();
  return Error("invalid format " + format);
}

Status Run(models::RunParams& params) {
  const std::string format = *params.Format;
  if (auto st = validateFormat(format); !st) return st;
  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving user", user.error());
  const std::string fileName = format == "json" ? "tasks.yaml" : "tasks." + format + ".json";
  const std::string path = base::joinPath({user->home, ".orvel/", fileName});

  auto system = models::LoadSystem();
  if (!system) return system.error();
  params.Site = &(*system)->Site;

  auto tasks = puller{&params, *system}.pullTasks(format);
  if (!tasks) return tasks.error();
  const std::string text = std::visit(
      [&](const auto& list) {
        using List = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<List, std::optional<std::vector<models::ScheduledTask>>>) {
          return codec::writeYaml(list, codec::YamlLayout::FourSpace);
        } else {
          return codec::writeJson(list);
        }
      },
      *tasks);

  // Written whole or not at all: a failed write keeps the earlier schedules.
  if (auto failure = base::replaceFile(path, text, 0666)) {
    if (failure->stage == base::WriteStage::Open) return Error("error opening file " + path);
    return Error::wrap("error writing tasks to file", failure->cause);
  }
  base::print("OK. Written to file: " + path + "\n");
  return ok();
}

}  // namespace orvel::taskpull
