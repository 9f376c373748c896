// The option parser on an argument list: the input split at NUL bytes, one argument each. The
// options are the tool's own set. Whatever parses must parse the same when each option is given
// back in its "--name=value" form.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flags.hpp"
#include "same.hpp"

namespace {

// The parser writes into the values it was given: they stay where they are for as long as it
// lives (sized once, never grown), and an Options is never copied.
struct Options {
  orvel::FlagSet set{"orvel"};
  std::vector<std::string> texts = {"pin", "path", "mode", "site", "format"};
  std::vector<std::string> bools = {"http", "log", "split", "skip_tls", "sim", "json", "dry-run"};
  std::vector<std::string> textValues = std::vector<std::string>(texts.size());
  std::unique_ptr<bool[]> boolValues = std::make_unique<bool[]>(bools.size());

  Options() {
    for (size_t i = 0; i < texts.size(); ++i) {
      set.addText(texts[i], textValues[i], "text " + texts[i]);
    }
    boolValues[0] = true;  // http
    for (size_t i = 0; i < bools.size(); ++i) {
      set.addBool(bools[i], boolValues[i], "boolean " + bools[i]);
    }
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  std::string render() const {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) out += texts[i] + "=" + textValues[i] + "\n";
    for (size_t i = 0; i < bools.size(); ++i) {
      out += bools[i] + "=" + (boolValues[i] ? "true" : "false") + "\n";
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view text = orvel::fuzz::asText(data, size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  Options first;
  const auto outcome = first.set.parse(args);
  if (outcome != orvel::FlagSet::Outcome::Parsed) {
    if (first.set.diagnostics().empty()) orvel::fuzz::mismatch("into an empty message", text, "");
    return 0;
  }
  std::vector<std::string> again;
  for (size_t i = 0; i < first.texts.size(); ++i) {
    again.push_back("--" + first.texts[i] + "=" + first.textValues[i]);
  }
  for (size_t i = 0; i < first.bools.size(); ++i) {
    again.push_back("-" + first.bools[i] + "=" + (first.boolValues[i] ? "true" : "false"));
  }
  Options second;
  if (second.set.parse(again) != orvel::FlagSet::Outcome::Parsed ||
      second.render() != first.render()) {
    orvel::fuzz::mismatch("the options", first.render(), second.render());
  }
  return 0;
}
