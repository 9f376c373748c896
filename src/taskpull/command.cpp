#include "taskpull/command.hpp"

#include "base/console.hpp"
#include "base/path.hpp"
#include "base/user.hpp"

namespace orvel::taskpull {

Status validateFormat(const std::string& format) {
  if (format == "json" || format == "smach") return ok();
  return Error("invalid format " + format);
}

Status Run(const models::RunParams& params, models::Service& service, base::ChangeList& changes,
           models::PullSchedulesResult& result) {
  const std::string& format = params.Format;
  if (auto st = validateFormat(format); !st) return st;
  auto user = base::currentUser();
  if (!user) return Error::wrap("error retrieving user", user.error());
  const std::string fileName = format == "json" ? "tasks.yaml" : "tasks." + format + ".json";
  const std::string path = base::joinPath({user->home, ".orvel/", fileName});
  result.Format = format;
  result.File = path;

  const models::Service::Record& system = service.record();
  if (!system) return system.error();

  // Converted while it is read; the file replaces the earlier one only when everything worked.
  // The request only reads, so a dry run makes it too and compares what it would write.
  Conversion conversion(format, path, changes);
  const Status pulled = puller{&service, *system}.pullTasks(format, conversion);
  // A conversion that gave up stopped the transfer: why it gave up is the failure to report.
  if (conversion.gaveUp()) return conversion.finish();
  if (!pulled) return pulled;
  if (auto converted = conversion.finish(); !converted) return converted;
  // An answer identical to the file in place leaves that file as it was.
  for (const models::FileResult& file : models::TakeFileResults(changes)) {
    result.BytesChanged |= file.Path == path && file.Result != "unchanged";
  }
  result.Schedules = static_cast<int32_t>(conversion.schedules());
  if (!changes.dryRun()) base::print("OK. Written to file: " + path + "\n");
  return ok();
}

}  // namespace orvel::taskpull
