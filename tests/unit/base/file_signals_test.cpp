// What a signal does to a whole-or-nothing file write in progress: the handlers that clean up
// stand only while a write is open, and a signal midway leaves the earlier file untouched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "base/file.hpp"
#include "support/process.hpp"
#include "support/tree.hpp"

namespace orvel::base {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;
using testing::writeText;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void marker(int) {}

// The handler of sig as it stands.
void (*handlerOf(int sig))(int) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

// Puts back the three dispositions the test found.
class DispositionsKept {
 public:
  DispositionsKept() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~DispositionsKept() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }

 private:
  struct sigaction saved_[3];
};

TEST(AtomicFile, SignalHandlersStandOnlyWhileAWriteIsInProgress) {
  DispositionsKept kept;
  ::signal(SIGINT, marker);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGHUP, SIG_IGN);
  TempDir dir;
  auto expectFound = [&] {
    EXPECT_EQ(handlerOf(SIGINT), &marker);
    EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  };
  auto expectCleaning = [&] {
    EXPECT_NE(handlerOf(SIGINT), &marker);
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGTERM), handlerOf(SIGINT));
    // An ignored signal cannot end the process: it stays ignored.
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  };

  {
    auto first = AtomicFile::create(dir / "a", 0600);
    ASSERT_TRUE(first.ok());
    expectCleaning();
    {
      auto second = AtomicFile::create(dir / "b", 0600);
      ASSERT_TRUE(second.ok());
      expectCleaning();
      EXPECT_FALSE(second->commit());
    }
    // One write is still in progress.
    expectCleaning();
    first->discard();
    expectFound();
  }
  {
    auto moved = [&] {
      auto file = AtomicFile::create(dir / "c", 0600);
      EXPECT_TRUE(file.ok());
      return std::move(file.value());
    }();
    expectCleaning();
  }
  expectFound();
  // A failed creation leaves nothing standing either.
  EXPECT_FALSE(AtomicFile::create(dir / "missing/d", 0600).ok());
  expectFound();
}

// Children that write and get a signal midway; the parent looks at what they left.
TEST(AtomicFile, SignalDuringAWriteRemovesTheTemporaryFileAndEndsTheProcess) {
  struct Case {
    int sig;
    bool earlierHandler;  // a handler of the program's own (a prompt's) stands before the write
  };
  const Case cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.earlierHandler ? ", earlier handler" : ""));
    TempDir dir;
    const std::string target = dir / "target";
    writeText(target, "earlier\n");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    static int markerFd = -1;
    markerFd = pipeFds[1];
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      for (int sig : kSignals) ::signal(sig, SIG_DFL);
      if (c.earlierHandler) {
        // Writes a mark, then ends the process by the signal, as a prompt that puts the terminal
        // back would.
        ::signal(
            c.sig, +[](int sig) {
              (void)!::write(markerFd, "h", 1);
              ::signal(sig, SIG_DFL);
              ::raise(sig);
            });
      }
      auto file = AtomicFile::create(target, 0600, ExistingMode::Secret);
      if (!file.ok() || !file->write("half of it").ok()) _exit(3);
      ::raise(c.sig);
      _exit(4);  // not reached: the signal ends the process
    }
    ::close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char buf[8];
    const ssize_t marks = ::read(pipeFds[0], buf, sizeof buf);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(marks, c.earlierHandler ? 1 : 0);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"target"});
    EXPECT_EQ(readText(target), "earlier\n");
  }
}

}  // namespace
}  // namespace orvel::base
