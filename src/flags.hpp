#pragma once
// The command-line option parser. Options take one or two dashes; text options take their value
// after "=" or as the next argument; booleans take a value only after "="; parsing stops at the
// first argument that is not an option, at a lone "-" and after "--".

#include <string>
#include <vector>

namespace orvel {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // Parsing writes the option's value into target, which outlives the FlagSet's parse() and
  // holds the default (the value it has when added).
  void addText(std::string name, std::string& target, std::string usage);
  void addBool(std::string name, bool& target, std::string usage);

  // Parses args; on Help or Error the parser's message (if any) and the usage list are in
  // diagnostics(), for standard error.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& diagnostics() const { return diagnostics_; }
  // After Parsed: a warning when parsing stopped at a boolean spelling right after a boolean
  // option ("-http false"), where the person most likely meant it as the option's value; empty
  // otherwise.
  const std::string& warning() const { return warning_; }

  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    bool isBool = false;
    // Where the value goes.
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(const std::string& name);
  Outcome fail(const std::string& message);

  std::string program_;
  std::vector<Flag> flags_;
  std::string diagnostics_;
  std::string warning_;
};

// Parses the boolean spellings the option syntax accepts.
bool parseBoolText(const std::string& text, bool& out);

}  // namespace orvel
