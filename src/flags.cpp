/*
 * Keeps a list of options that point at the caller's variables, walks the arguments once and
 * writes each value through those pointers as it is met. An error further along therefore leaves
 * the earlier options already changed. Help and errors put their text, ending in the usage list,
 * in diagnostics_, while a stop at a misplaced boolean word still counts as parsed and only sets
 * warning_.
 */
#include "flags.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orvel {

void FlagSet::addText(std::string name, std::string& target, std::string usage) {
  // Copies the target's present value as the default text, so usage() still shows the default
  // after parsing has overwritten the target.
  Flag f{std::move(name), std::move(usage), target};
  f.text = &target;
  flags_.push_back(std::move(f));
}

void FlagSet::addBool(std::string name, bool& target, std::string usage) {
  Flag f{std::move(name), std::move(usage), target ? "true" : "false"};
  f.isBool = true;
  f.boolean = &target;
  flags_.push_back(std::move(f));
}

// The pointer leads into flags_, so adding another option can invalidate it. With duplicate names
// the first one added wins.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The return value tells whether the text was recognised, not what it means: "F" returns true and
// sets out to false. Other text, such as "yes" or "tRUE", leaves out untouched.
bool parseBoolText(const std::string& text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

FlagSet::Outcome FlagSet::fail(const std::string& message) {
  diagnostics_ = message + "\n" + usage();
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  const Flag* bareBoolean = nullptr;  // the previous argument, a boolean option without "="
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      // Only the spelling matters here: after "-http false" the option stays true and the word is
      // left unread.
      bool ignored = false;
      if (bareBoolean != nullptr && parseBoolText(arg, ignored)) {
        warning_ = "the words from " + base::quote(arg) +
                   " on were ignored: a boolean option takes a value only after \"=\" (-" +
                   bareBoolean->name + "=" + base::escapeForTerminal(arg) + ")";
      }
      break;
    }
    bareBoolean = nullptr;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + base::escapeForTerminal(arg));
    // From here on i is the argument after the option, where a text option looks for its value.
    ++i;
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". "-a=" counts as having a
    // value, an empty one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the program has not added an option of that name itself.
      if (name == "help" || name == "h") {
        diagnostics_ = usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + base::escapeForTerminal(name));
    }
    if (flag->isBool) {
      if (hasValue) {
        bool b = false;
        if (!parseBoolText(value, b)) {
          return fail("invalid boolean value " + base::quote(value) + " for -" +
                      base::escapeForTerminal(name) + ": parse error");
        }
        *flag->boolean = b;
      } else {
        *flag->boolean = true;
        bareBoolean = flag;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return fail("flag needs an argument: -" + base::escapeForTerminal(name));
      }
      // Takes the next argument whatever it looks like, even one that starts with a dash.
      value = args[i++];
    }
    *flag->text = value;
  }
  return Outcome::Parsed;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // Only a one-letter boolean, as in "  -v", is short enough to keep its description on the same
    // line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usageText = f->usage;
    // The inserted text is six characters long; stepping over it keeps the search from finding the
    // same line break again.
    for (size_t pos = 0; (pos = usageText.find('\n', pos)) != std::string::npos; pos += 6) {
      usageText.replace(pos, 1, "\n    \t");
    }
    line += usageText;
    if (f->isBool) {
      if (f->defaultText != "false") line += " (default " + f->defaultText + ")";
    } else if (!f->defaultText.empty()) {
      line += " (default " + base::quote(f->defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace orvel
