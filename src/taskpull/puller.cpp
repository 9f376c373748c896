#include "taskpull/command.hpp"
#include "utils/requester.hpp"

namespace orvel::taskpull {

Status puller::pullTasks(const std::string& format, Conversion& conversion) const {
  auto agent = utils::GetApiAgent(*service);
  if (!agent) return service->record().error();
  agent->WithTokens();
  // A 200 answer is converted as it arrives and never held whole, so no limit bounds its size;
  // any other answer is held whole within the agent's usual limit.
  auto received =
      agent->GetStreaming("/r/schedules/?data_format=" + format,
                          [&](std::string_view piece) { return conversion.feed(piece); });
  if (!received) return Error("error retrieving schedules - " + received.error().message());
  // A 201 answer's body was read whole rather than streamed.
  const std::string body = *agent->GetResponseBody();
  if (!body.empty()) return conversion.feed(body);
  return ok();
}

}  // namespace orvel::taskpull
