#pragma once
// Coloured console text and operator prompts. The prompts read through one reader shared by the
// whole run (see line_reader.hpp) and never write the answer to the console.

#include <string>

namespace orvel::prompt {

// Writes a line end, then the text (its control characters escaped, see escapeForTerminal)
// between the colour escape and the reset escape, with no line end after it. Colour names are
// "red", "green", "yellow", "cyan" and "white"; any other name, letter case included, selects
// white.
void PrintColoredText(const std::string& text, bool bold, const std::string& color);

// Shows the question and returns the next line of standard input without its surrounding white
// space; end of input or a read error gives what was read until then.
std::string PromptUserForInput(const std::string& text, bool bold, const std::string& color);

// As PromptUserForInput, but a terminal does not echo what is typed. Its settings are put back
// afterwards, and also before the process is ended (SIGINT, SIGTERM, SIGHUP, SIGQUIT) or stopped
// (SIGTSTP, SIGTTIN, SIGTTOU) meanwhile; once a stopped process continues, echo is off again and
// the question is shown again. Signal dispositions are as they were once it returns.
std::string PromptUserForSecret(const std::string& text, bool bold, const std::string& color);

}  // namespace orvel::prompt
