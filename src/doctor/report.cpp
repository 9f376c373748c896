#include "doctor/report.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace orvel::doctor {
namespace {

struct Mark {
  std::string_view text;
  std::string_view colour;  // terminal colour code
};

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
  if (id.size() < idWidth) id.resize(idWidth, ' ');
  line +=
      " " + id + "  " + std::string(check.description) + ": " + printable(finding.detail) + "\n";
  if (finding.outcome != Outcome::Ok && !finding.hint.empty()) {
    line += std::string(mark.text.size() + 1, ' ') + "hint: " + printable(finding.hint) + "\n";
  }
  return line;
}

std::string summaryLine(std::span<const Finding> findings) {
  int counts[4] = {0, 0, 0, 0};
  for (const Finding& f : findings) ++counts[static_cast<int>(f.outcome)];
  return std::to_string(counts[static_cast<int>(Outcome::Ok)]) + " ok, " +
         std::to_string(counts[static_cast<int>(Outcome::Warning)]) + " warnings, " +
         std::to_string(counts[static_cast<int>(Outcome::Failed)]) + " failed, " +
         std::to_string(counts[static_cast<int>(Outcome::Skipped)]) + " skipped";
}

}  // namespace orvel::doctor
