#pragma once
// Coloured console text and operator prompts. The prompts read through one reader shared by the
// whole run (see line_reader.hpp) and never write the answer to the console.

#include <string>

namespace orvel::prompt {

// Writes a line end, then the text between the colour escape and the reset escape, with no line
// end after it. Colour names are "red", "green", "yellow", "cyan" and "white"; any other name,
// letter case included, selects white.
void PrintColoredText(const std::string& text, bool bold, const std::string& color);

// Shows the question and returns the next line of standard input without its surrounding white
// space; end of input or a read error gives what was read until then.
std::string PromptUserForInput(const std::string& text, bool bold, const std::string& color);

// As PromptUserForInput, but a terminal does not echo what is typed; its echo is switched back on
// afterwards, also when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT meanwhile.
std::string PromptUserForSecret(const std::string& text, bool bold, const std::string& color);

}  // namespace orvel::prompt
