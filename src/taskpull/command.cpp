#include "taskpull/command.hpp"

#include "base/console.hpp"
#include "base/path.hpp"
#include "base/user.hpp"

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
  models::PullSchedulesResult& result = params.Results->PullSchedules;
  result.Format = format;
  result.File = path;

  auto system = models::LoadSystem();
  if (!system) return system.error();
  params.Site = &(*system)->Site;

  // Converted while it is read; the file replaces the earlier one only when everything worked.
  Conversion conversion(format, path);
  const Status pulled = puller{&params, *system}.pullTasks(format, conversion);
  // A conversion that gave up stopped the transfer: why it gave up is the failure to report.
  if (conversion.gaveUp()) return conversion.finish();
  if (!pulled) return pulled;
  if (auto converted = conversion.finish(); !converted) return converted;
  // An answer identical to the file in place leaves that file as it was.
  for (const models::FileResult& file : models::TakeFileResults(*params.Results)) {
    result.BytesChanged |= file.Path == path && file.Result == "written";
  }
  result.Schedules = static_cast<int32_t>(conversion.schedules());
  base::print("OK. Written to file: " + path + "\n");
  return ok();
}

}  // namespace orvel::taskpull
