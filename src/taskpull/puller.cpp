#include "codec/json.hpp"
#include "taskpull/command.hpp"
#include "utils/requester.hpp"

namespace orvel::taskpull {

namespace {

// The schedules answer is held whole until it is converted as it arrives; a large fleet's
// schedules outgrow the limit of the other answers.
constexpr uint64_t kScheduleBodyLimit = uint64_t{1} << 30;

template <class List>
Result<ScheduleList> readList(const std::string& body) {
  List list;
  if (auto st = codec::readJson(body, list); !st) {
    return Error("error reading response - " + st.error().message());
  }
  return ScheduleList(std::move(list));
}

}  // namespace

Result<ScheduleList> puller::pullTasks(const std::string& format) const {
  auto agent = utils::GetApiAgent(params->Site, system);
  agent->WithTokens();
  agent->bodyLimit = kScheduleBodyLimit;
  if (auto st = agent->Get("/r/schedules/?data_format=" + format); !st) {
    return Error("error retrieving schedules - " + st.error().message());
  }
  const std::string body = *agent->GetResponseBody();
  if (format == "json") return readList<std::optional<std::vector<models::ScheduledTask>>>(body);
  return readList<std::optional<std::vector<models::SmachScheduledTask>>>(body);
}

}  // namespace orvel::taskpull
