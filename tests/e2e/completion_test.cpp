// Tab completion of orvel as a person gets it: the completion files that `cmake --install` puts
// in place, loaded by Debian's bash-completion in an interactive bash and by compinit in an
// interactive zsh, each on a pseudo-terminal with a throwaway home. Keys are typed, Tab included;
// the candidates that the shell lists and the words that the finished line passes are read back
// from the screen.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/shell_terminal.hpp"
#include "support/terminal.hpp"

namespace orvel::testing {
namespace {

// Stands in for the program: the words the shell passes, one a line, then a mark.
constexpr const char* kShowWords = "orvel() { printf 'arg<%s>\\n' \"$@\"; echo end-of-words; }\n";

struct CompletionShell {
  std::string name;
  std::vector<std::string> argv;
};

struct CompletionCase {
  std::string keys;                 // typed before Enter; "\t" is the Tab key
  std::vector<std::string> words;   // what the line passes once Enter is pressed
  std::vector<std::string> listed;  // candidates shown on the way, in any order; empty: none
  std::string shown = "";           // text the command line shows when it is run
};

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The package's files where an install puts them, below a root of their own.
    RunOptions install;
    install.args = {"--install", std::filesystem::path(ORVEL_BINARY).parent_path().string(),
                    "--prefix", "/usr"};
    install.env = {{"DESTDIR", root_.path()}};
    RunResult r = runProgram("/usr/bin/cmake", install);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    share_ = root_ / "usr/share";
    ASSERT_TRUE(fileExists(share_ + "/bash-completion/completions/orvel"));
    ASSERT_TRUE(fileExists(share_ + "/zsh/vendor-completions/_orvel"));

    home_ = home_dir_ / "robot";
    for (const std::string dir : {"", "/my maps", "/.zsh"}) {
      ASSERT_EQ(::mkdir((home_ + dir).c_str(), 0755), 0) << dir;
    }
    writeText(home_ + "/my maps/floor 1.yaml", "");
    writeText(home_ + "/my maps/floor 2.yaml", "");
    writeText(home_ + "/map.yaml", "");

    const std::string prompt = "PS1='" + std::string(ShellTerminal::kPrompt) + "'\n";
    // bash-completion looks in the user's completion directory first, so a copy installed on
    // this machine is not the one loaded.
    writeText(home_ + "/.bashrc",
              "export BASH_COMPLETION_USER_DIR='" + share_ + "/bash-completion'\n" +
                  "source /usr/share/bash-completion/bash_completion\n"
                  // Candidates one a line, listed at the first Tab, without asking or paging.
                  "bind 'set show-all-if-ambiguous on'\n"
                  "bind 'set completion-display-width 0'\n"
                  "bind 'set completion-query-items 1000'\n"
                  "bind 'set page-completions off'\n"
                  "bind 'set bell-style none'\n" +
                  kShowWords + prompt + "cd ~\n");
    writeText(home_ + "/.zsh/.zshrc",
              "fpath=('" + share_ + "/zsh/vendor-completions' $fpath)\n" +
                  "autoload -Uz compinit\n"
                  // No question about directories it deems insecure: nobody would answer it.
                  "compinit -u -d \"$ZDOTDIR/.zcompdump\"\n"
                  "unsetopt prompt_sp beep\n"
                  "unset zle_bracketed_paste\n" +
                  kShowWords + prompt + "cd ~\n");
  }

  std::vector<CompletionShell> shells() const {
    return {{"bash", {"/bin/bash", "--rcfile", home_ + "/.bashrc", "-i"}},
            {"zsh", {"/usr/bin/env", "ZDOTDIR=" + home_ + "/.zsh", "/usr/bin/zsh", "-i"}}};
  }

  // Types each case and checks what shows; all cases in one shell.
  void runCases(const CompletionShell& shell, const std::vector<CompletionCase>& cases) {
    ShellTerminal term(shell.argv, home_);
    ASSERT_TRUE(term.started()) << term.screen();
    size_t from = term.screen().size();
    for (const CompletionCase& c : cases) {
      SCOPED_TRACE(shell.name + ": " + std::regex_replace(c.keys, std::regex("\t"), "<Tab>"));
      term.type(c.keys + "\r");
      const size_t end = term.waitFor("end-of-words", from);
      ASSERT_NE(end, std::string::npos) << term.screen().substr(from);
      // The bell goes; a backspace steps back over what the shell writes again.
      std::string text;
      for (char ch : term.screen().substr(from, end - from)) {
        if (ch == '\b') {
          if (!text.empty() && text.back() != '\n' && text.back() != '\r') text.pop_back();
        } else if (ch != '\a') {
          text += ch;
        }
      }
      std::vector<std::string> words, listed;
      for (const std::string& line : renderTerminal(text)) {
        static const std::regex kWord("arg<(.*)>");
        std::smatch m;
        if (std::regex_match(line, m, kWord)) {
          words.push_back(m[1]);
        } else if (line.find("orvel") == std::string::npos && !line.empty()) {
          // A listing: columns set apart by two blanks or more, zsh's descriptions after "--",
          // names with zsh's quoting taken off.
          static const std::regex kColumns(" {2,}");
          static const std::regex kQuoted("\\\\(.)");
          for (std::sregex_token_iterator it(line.begin(), line.end(), kColumns, -1), done;
               it != done; ++it) {
            if (!it->str().empty() && it->str().rfind("-- ", 0) != 0) {
              listed.push_back(std::regex_replace(it->str(), kQuoted, "$1"));
            }
          }
        }
      }
      EXPECT_EQ(words, c.words) << text;
      std::vector<std::string> want = c.listed;
      std::sort(want.begin(), want.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, want) << text;
      if (!c.shown.empty()) {
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
      }
      from = term.waitFor(ShellTerminal::kPrompt, end);
      ASSERT_NE(from, std::string::npos) << term.screen();
    }
  }

  TempDir root_;
  TempDir home_dir_;
  std::string share_;
  std::string home_;
};

TEST_F(Completion, CommandsOptionsValuesAndPathsInBashAndZsh) {
  const std::string floor1 = home_ + "/my maps/floor 1.yaml";
  const std::vector<CompletionCase> cases = {
      // Command words.
      {"orvel ver\t", {"ver"}, {"verify", "version"}},
      {"orvel pu\t", {"pull-schedules"}, {}},
      // Options and their values.
      {"orvel maps -mo\t", {"maps", "-mode"}, {}},
      {"orvel setup -sk\t", {"setup", "-skip_tls"}, {}},
      {"orvel maps -mode \t", {"maps", "-mode"}, {"down", "up"}},
      {"orvel maps -mode d\t", {"maps", "-mode", "down"}, {}},
      {"orvel maps --mode=u\t", {"maps", "--mode=up"}, {}},
      {"orvel pull-schedules -format \t", {"pull-schedules", "-format"}, {"json", "smach"}},
      {"orvel pull-schedules -format s\t", {"pull-schedules", "-format", "smach"}, {}},
      // Paths: relative, below ~, through a directory whose name holds a space, one Tab at a
      // time; the ~ stays as typed on the line, and the shell expands it when it runs.
      {"orvel init -path ma\t", {"init", "-path", "map.yaml"}, {}},
      {"orvel maps -path ~/my\tfloor\\ 1\t",
       {"maps", "-path", floor1},
       {},
       "orvel maps -path ~/my\\ maps/floor\\ 1.yaml"},
      {"orvel maps -path my\\ maps/floor\\ \t",
       {"maps", "-path", "my maps/floor "},
       {"floor 1.yaml", "floor 2.yaml"}},
      {"orvel maps -mode up -path ~/my\\ maps/floor\\ 2\t",
       {"maps", "-mode", "up", "-path", home_ + "/my maps/floor 2.yaml"},
       {}},
      {"orvel maps --path=~/my\\ maps/floor\\ 2\t", {"maps", "--path=~/my maps/floor 2.yaml"}, {}},
  };
  for (const CompletionShell& shell : shells()) runCases(shell, cases);
}

}  // namespace
}  // namespace orvel::testing
