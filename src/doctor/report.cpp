/*
 * Turns findings into the text the operator reads and into the result object. formatFinding writes
 * one check's lines and escapes outside text through printable, while summaryLine and
 * describeFindings both count with countOutcomes, so the printed totals and the stored ones cannot
 * differ. Nothing here keeps state between calls.
 */
#include "doctor/report.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace orvel::doctor {
namespace {

// Both views point at string literals, so a Mark can be returned and copied freely.
struct Mark {
  std::string_view text;
  std::string_view colour;  // terminal colour code
};

// The marks are all six characters wide, which keeps the columns aligned. Skipped leaves the
// switch for the final return, so every path returns a value and the switch needs no default.
Mark markOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return {"[ ok ]", "32"};
    case Outcome::Warning:
      return {"[warn]", "93"};
    case Outcome::Failed:
      return {"[FAIL]", "91"};
    case Outcome::Skipped:
      break;
  }
  return {"[skip]", "2"};
}

// One finding is one line: the terminal-safe form, with the line breaks it keeps escaped too.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : base::escapeForTerminal(text)) {
    // The break becomes four visible characters, so "a", a line feed and "b" print as a\x0ab on
    // one line.
    if (c == '\n') {
      out += "\\x0a";
    } else if (c == '\r') {
      out += "\\x0d";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string formatFinding(const Check& check, const Finding& finding, std::size_t idWidth,
                          bool colour) {
  const Mark mark = markOf(finding.outcome);
  std::string line;
  if (colour) {
    line += "\x1b[" + std::string(mark.colour) + "m" + std::string(mark.text) + "\x1b[0m";
  } else {
    line += mark.text;
  }
  std::string id(check.id);
  // The test matters because resize would cut an identifier longer than idWidth.
  if (id.size() < idWidth) id.resize(idWidth, ' ');
  line +=
      " " + id + "  " + std::string(check.description) + ": " + printable(finding.detail) + "\n";
  if (finding.outcome != Outcome::Ok && !finding.hint.empty()) {
    // The indent is the mark's six characters plus one blank, which puts the hint under the
    // identifier. It is taken from mark.text, not from the line, because colour codes take up
    // bytes but no columns.
    line += std::string(mark.text.size() + 1, ' ') + "hint: " + printable(finding.hint) + "\n";
  }
  return line;
}

namespace {

models::DoctorSummary countOutcomes(std::span<const Finding> findings) {
  models::DoctorSummary counts;
  for (const Finding& f : findings) {
    switch (f.outcome) {
      case Outcome::Ok:
        ++counts.Ok;
        break;
      case Outcome::Warning:
        ++counts.Warnings;
        break;
      case Outcome::Failed:
        ++counts.Failed;
        break;
      case Outcome::Skipped:
        ++counts.Skipped;
        break;
    }
  }
  return counts;
}

// These words go into the result object, apart from the bracketed marks of the terminal lines.
std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Warning:
      return "warning";
    case Outcome::Failed:
      return "failed";
    case Outcome::Skipped:
      break;
  }
  return "skipped";
}

}  // namespace

std::string summaryLine(std::span<const Finding> findings) {
  const models::DoctorSummary counts = countOutcomes(findings);
  return std::to_string(counts.Ok) + " ok, " + std::to_string(counts.Warnings) + " warnings, " +
         std::to_string(counts.Failed) + " failed, " + std::to_string(counts.Skipped) + " skipped";
}

void describeFindings(std::span<const Check> table, std::span<const Finding> findings,
                      models::DoctorResult& result) {
  // Cleared first, so filling the same result twice does not double its entries.
  result.Checks.clear();
  // Entry i of both spans belongs to the same check; the second bound keeps the loop inside the
  // shorter one.
  for (std::size_t i = 0; i < findings.size() && i < table.size(); ++i) {
    // Detail and hint are stored as the check wrote them; the escaping in printable is for the
    // terminal lines only.
    result.Checks.push_back({std::string(table[i].id), std::string(table[i].description),
                             std::string(outcomeName(findings[i].outcome)), findings[i].detail,
                             findings[i].hint});
  }
  result.Summary = countOutcomes(findings);
}

}  // namespace orvel::doctor
