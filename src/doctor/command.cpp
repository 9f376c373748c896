#include "doctor/command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/console.hpp"
#include "base/user.hpp"
#include "doctor/check.hpp"
#include "doctor/report.hpp"
#include "doctor/runner.hpp"
#include "net/probe.hpp"

namespace orvel::doctor {
namespace {

// Every network check ends by then, so that the whole command ends within 15 s even when the
// service takes every connection and never answers.
constexpr std::chrono::seconds kNetworkBudget{14};

bool wantsColour() { return isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace

Status Run(const models::RunParams& params, models::Service&, base::ChangeList&,
           models::DoctorResult& result) {
  Context context;
  context.params = &params;
  context.deadline = Clock::now() + kNetworkBudget;
  if (auto user = base::currentUser()) context.home = user->home;
  // The network checks run side by side; the client's global state is made before they start.
  if (auto prepared = net::prepareClient(); !prepared) return prepared.error();

  const auto table = checks();
  std::size_t idWidth = 0;
  for (const Check& c : table) idWidth = std::max(idWidth, c.id.size());
  const bool colour = wantsColour();
  const auto findings = runChecks(table, context, [&](std::size_t i, const Finding& finding) {
    base::print(formatFinding(table[i], finding, idWidth, colour));
  });

  describeFindings(table, findings, result);
  const std::string summary = summaryLine(findings);
  const bool failed = std::any_of(findings.begin(), findings.end(),
                                  [](const Finding& f) { return f.outcome == Outcome::Failed; });
  // A failure ends the command as any command's error does: the message, then status 255.
  if (failed) return Error(summary);
  base::printLine(summary);
  return ok();
}

}  // namespace orvel::doctor
