/*
 * Fetches one named text from the service, decodes it from JSON, stores it in the result and
 * prints it. The two command entry points differ only in the name they hand to run, which becomes
 * part of the request path: "help" asks for /orvel/help.cli/.
 */
#include "help/command.hpp"

#include "base/console.hpp"
#include "base/text.hpp"
#include "codec/json.hpp"
#include "models/constants.hpp"
#include "models/displaytext.hpp"
#include "utils/requester.hpp"

namespace orvel::help {

Status Run(const models::RunParams&, models::Service& service, base::ChangeList&,
           models::TextResult& result) {
  return run("help", service, result);
}

Status RunLegal(const models::RunParams&, models::Service& service, base::ChangeList&,
                models::TextResult& result) {
  return run("legal", service, result);
}

Status run(const std::string& ns, models::Service& service, models::TextResult& result) {
  // These texts need no credentials: a machine that was never enrolled can still read them.
  auto agent = std::make_unique<utils::ApiAgent>(service, nullptr);
  agent->NoAuthentication();
  if (auto st = agent->Get("/orvel/" + ns + ".cli/"); !st) {
    return Error("error retrieving help - " + st.error().message());
  }
  models::DisplayText text;
  // The body is read only after Get has succeeded, and a failure in either step leaves result
  // untouched.
  if (auto st = codec::readJson(*agent->GetResponseBody(), text); !st) {
    return Error("error reading response - " + st.error().message());
  }
  // The result keeps the text as received; only the printed copy is escaped.
  result.Text = text.Value;
  base::printLine(base::escapeForTerminal(text.Value));
  return ok();
}

}  // namespace orvel::help
