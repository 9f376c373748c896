#include "help/command.hpp"

#include "base/console.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"
#include "models/constants.hpp"
#include "models/displaytext.hpp"
#include "utils/requester.hpp"

namespace orvel::help {

Status Run(models::RunParams& params) { return run("help", params); }

Status RunLegal(models::RunParams& params) { return run("legal", params); }

Status run(const std::string& ns, models::RunParams& params) {
  auto agent = utils::GetApiAgent(params.Site, nullptr);
  // These texts need no credentials: a machine that was never enrolled can still read them.
  if (!agent) agent = std::make_unique<utils::ApiAgent>(models::GetOrvelHost(params.Site), nullptr);
  agent->NoAuthentication();
  if (auto st = agent->Get("/orvel/" + ns + ".cli/"); !st) {
    return Error("error retrieving help - " + st.error().message());
  }
  models::DisplayText text;
  if (auto st = codec::readJson(*agent->GetResponseBody(), text); !st) {
    return Error("error reading response - " + st.error().message());
  }
  params.Results->Text.Text = text.Value;
  base::printLine(base::escapeForTerminal(text.Value));
  return ok();
}

}  // namespace orvel::help
