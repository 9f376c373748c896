#pragma once
// The doctor's report: one line per check (a mark, the identifier, the description and the
// finding), the hint indented below a finding that is not ok, and a summary line.

#include <cstddef>
#include <span>
#include <string>

#include "doctor/check.hpp"
#include "models/results.hpp"

namespace orvel::doctor {

// The lines of one finding, each ending in a line break. With colour, only the mark is coloured;
// text that came from outside (files, the service, the environment) has its control characters
// shown escaped, so it cannot steer the terminal.
std::string formatFinding(const Check& check, const Finding& finding, std::size_t idWidth,
                          bool colour);

// "N ok, N warnings, N failed, N skipped".
std::string summaryLine(std::span<const Finding> findings);

// The findings as the result object carries them: one entry per check, in table order, and the
// counts of the summary line.
void describeFindings(std::span<const Check> table, std::span<const Finding> findings,
                      models::DoctorResult& result);

}  // namespace orvel::doctor
