// Whole-or-nothing file replacement: the mode and owner a replaced file ends up with, what a
// write compares, and the temporary files of killed runs. Signals: file_signals_test.cpp.

#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/changes.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/tree.hpp"

namespace orvel::base {
namespace {

using testing::listDir;
using testing::readText;
using testing::ScopedUmask;
using testing::TempDir;
using testing::writeText;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

enum class Earlier { None, Regular, LinkToExecutable, LinkToDirectory, OtherOwner };

TEST(AtomicFile, ModeAndOwnerOfTheReplacedFile) {
  ScopedUmask umask(022);
  struct Case {
    std::string name;
    Earlier earlier;
    mode_t earlierMode;
    ExistingMode existing;
    mode_t newFileMode;
    mode_t want;
  };
  const Case cases[] = {
      {"new, keep", Earlier::None, 0, ExistingMode::Keep, 0666, 0644},
      {"new, secret", Earlier::None, 0, ExistingMode::Secret, 0600, 0600},
      {"new, reset", Earlier::None, 0, ExistingMode::Reset, 0600, 0600},
      {"0604 kept whole", Earlier::Regular, 0604, ExistingMode::Keep, 0666, 0604},
      {"0750 kept whole", Earlier::Regular, 0750, ExistingMode::Keep, 0666, 0750},
      {"secret 0644 loses others", Earlier::Regular, 0644, ExistingMode::Secret, 0600, 0640},
      {"secret 0660 kept", Earlier::Regular, 0660, ExistingMode::Secret, 0600, 0660},
      {"secret 0707 loses others", Earlier::Regular, 0707, ExistingMode::Secret, 0600, 0700},
      {"secret 0400 kept", Earlier::Regular, 0400, ExistingMode::Secret, 0600, 0400},
      {"reset 0644", Earlier::Regular, 0644, ExistingMode::Reset, 0600, 0600},
      {"keep, link to an executable", Earlier::LinkToExecutable, 0, ExistingMode::Keep, 0666, 0644},
      {"secret, link to an executable", Earlier::LinkToExecutable, 0, ExistingMode::Secret, 0600,
       0600},
      {"keep, link to a directory", Earlier::LinkToDirectory, 0, ExistingMode::Keep, 0666, 0644},
      {"keep, other owner", Earlier::OtherOwner, 0664, ExistingMode::Keep, 0666, 0664},
      {"secret, other owner", Earlier::OtherOwner, 0644, ExistingMode::Secret, 0600, 0640},
      {"reset, other owner", Earlier::OtherOwner, 0644, ExistingMode::Reset, 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can hand a file to another user, and only root keeps the owner it replaces.
    if (c.earlier == Earlier::OtherOwner && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string target = dir / "target.yaml";
    const std::string executable = dir / "tool.sh";
    writeText(executable, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(executable.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    switch (c.earlier) {
      case Earlier::None:
        break;
      case Earlier::Regular:
      case Earlier::OtherOwner:
        writeText(target, "earlier\n");
        if (c.earlier == Earlier::OtherOwner) {
          ASSERT_EQ(::chown(target.c_str(), kNobody, kNogroup), 0);
        }
        ASSERT_EQ(::chmod(target.c_str(), c.earlierMode), 0);
        break;
      case Earlier::LinkToExecutable:
        ASSERT_EQ(::symlink(executable.c_str(), target.c_str()), 0);
        break;
      case Earlier::LinkToDirectory:
        ASSERT_EQ(::symlink((dir / "sub").c_str(), target.c_str()), 0);
        break;
    }

    auto failure = replaceFile(target, "new\n", c.newFileMode, c.existing);
    ASSERT_FALSE(failure) << failure->cause.message();

    const struct stat st = lstatOf(target);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << (st.st_mode & 07777);
    const bool otherOwner = c.earlier == Earlier::OtherOwner;
    EXPECT_EQ(st.st_uid, otherOwner ? kNobody : ::geteuid());
    EXPECT_EQ(st.st_gid, otherOwner ? kNogroup : ::getegid());
    EXPECT_EQ(readText(target), "new\n");
    // What a link pointed at is left alone.
    EXPECT_EQ(readText(executable), "#!/bin/sh\n");
    EXPECT_EQ(lstatOf(executable).st_mode & 07777, 0755u);
    EXPECT_TRUE(listDir(dir / "sub").empty());
    EXPECT_EQ(lstatOf(dir / "sub").st_mode & 07777, 0700u);
    EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"sub", "target.yaml", "tool.sh"}));
  }
}

TEST(AtomicFile, AFileThatAlreadyHoldsTheResultIsKeptAsItIs) {
  ScopedUmask umask(022);
  const std::string big(200 * 1024, 'm');  // past one block of the comparison
  std::string bigEndsApart = big;
  bigEndsApart.back() = 'n';
  enum class Earlier { Regular, LinkToSame };
  struct Case {
    std::string name;
    Earlier earlier;
    std::string earlierBytes;
    mode_t earlierMode;
    std::string bytes;
    ExistingMode existing;
    bool kept;
  };
  const Case cases[] = {
      {"same bytes and mode", Earlier::Regular, "a: 1\n", 0644, "a: 1\n", ExistingMode::Keep, true},
      {"same bytes, secret, private", Earlier::Regular, "k\n", 0600, "k\n", ExistingMode::Secret,
       true},
      {"same bytes, secret, readable by others", Earlier::Regular, "k\n", 0644, "k\n",
       ExistingMode::Secret, false},
      {"same bytes, reset to 0600 from 0640", Earlier::Regular, "k\n", 0640, "k\n",
       ExistingMode::Reset, false},
      {"one byte differs", Earlier::Regular, "a: 1\n", 0644, "a: 2\n", ExistingMode::Keep, false},
      {"longer", Earlier::Regular, "a: 1\n", 0644, "a: 1\nb: 2\n", ExistingMode::Keep, false},
      {"shorter", Earlier::Regular, "a: 1\nb: 2\n", 0644, "a: 1\n", ExistingMode::Keep, false},
      {"empty over empty", Earlier::Regular, "", 0644, "", ExistingMode::Keep, true},
      {"large, same", Earlier::Regular, big, 0644, big, ExistingMode::Keep, true},
      {"large, last byte differs", Earlier::Regular, big, 0644, bigEndsApart, ExistingMode::Keep,
       false},
      {"a link to the same bytes", Earlier::LinkToSame, "a: 1\n", 0644, "a: 1\n",
       ExistingMode::Keep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "target.yaml";
    const std::string elsewhere = dir / "elsewhere.yaml";
    const std::string written = c.earlier == Earlier::Regular ? target : elsewhere;
    writeText(written, c.earlierBytes);
    ASSERT_EQ(::chmod(written.c_str(), c.earlierMode), 0);
    if (c.earlier == Earlier::LinkToSame) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), target.c_str()), 0);
    }
    // A modification time that a rewrite within the same clock tick could not keep by accident.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
    const struct stat before = lstatOf(target);

    // Through the change list, which records what each commit did.
    ChangeList changes(false);
    auto file = changes.stage(target, 0600, c.existing);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(file->write(c.bytes).ok());
    auto failure = changes.commit(*file);
    ASSERT_FALSE(failure) << failure->cause.message();

    const struct stat after = lstatOf(target);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(readText(target), c.bytes);
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(after.st_mtim.tv_sec == 1000000000, c.kept);
    // No temporary file stays behind either way.
    EXPECT_EQ(listDir(dir.path()).size(), c.earlier == Earlier::Regular ? 1u : 2u);
    EXPECT_EQ(changes.changed(), !c.kept);
    const std::vector<FileWrite> writes = changes.takeWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].path, target);
    EXPECT_EQ(writes[0].replaced, !c.kept);
    EXPECT_EQ(writes[0].mode, after.st_mode & 07777);
    EXPECT_EQ(modeText(writes[0].mode).size(), 4u);
  }
}

// Written in pieces, the bytes are compared with the target's as they come: nothing goes to the
// temporary file while they match, and from the first one that differs the file holds the whole
// result, the bytes before it copied from the target.
TEST(AtomicFile, BytesAreComparedWithTheTargetAsTheyAreWritten) {
  ScopedUmask umask(022);
  std::string earlier;
  for (int i = 0; earlier.size() < 300 * 1024; ++i) earlier += "line " + std::to_string(i) + "\n";
  const size_t piece = 70 * 1024;  // more than one block of the comparison
  std::string late = earlier;      // differs in the fourth piece
  late[3 * piece + 5] = '#';
  std::string early = earlier;  // in the first byte
  early[0] = '#';
  enum class Meanwhile { Nothing, ReplacedByRename, ChangedInPlace, ChangedInPlaceTimeSetBack };
  struct Case {
    std::string name;
    std::string bytes;
    Meanwhile meanwhile;  // done to the target after the first piece
    bool kept;
    bool fails;
  };
  const Case cases[] = {
      {"same", earlier, Meanwhile::Nothing, true, false},
      {"differs late", late, Meanwhile::Nothing, false, false},
      {"differs at once", early, Meanwhile::Nothing, false, false},
      {"shorter", earlier.substr(0, 2 * piece + 3), Meanwhile::Nothing, false, false},
      {"longer", earlier + "more\n", Meanwhile::Nothing, false, false},
      // The earlier file's bytes are still at hand to be copied; the new one is what is replaced.
      {"target renamed over, then differs", late, Meanwhile::ReplacedByRename, false, false},
      {"target renamed over, same as before", earlier, Meanwhile::ReplacedByRename, false, false},
      {"target changed in place, then differs", late, Meanwhile::ChangedInPlace, false, true},
      {"target changed in place, same as before", earlier, Meanwhile::ChangedInPlace, false, true},
      // Its size and modification time as they were: only the change time tells.
      {"target changed in place, time set back, then differs", late,
       Meanwhile::ChangedInPlaceTimeSetBack, false, true},
      {"target changed in place, time set back, same as before", earlier,
       Meanwhile::ChangedInPlaceTimeSetBack, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir / "target.yaml";
    writeText(target, earlier);
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), past, 0), 0);
    const struct stat before = lstatOf(target);
    const std::string other = "written by someone else\n";

    auto file = AtomicFile::create(target, 0644);
    ASSERT_TRUE(file.ok()) << file.error().message();
    std::string_view rest = c.bytes;
    bool first = true;
    bool writeFailed = false;
    while (!rest.empty() && !writeFailed) {
      const std::string_view now = rest.substr(0, piece);
      rest.remove_prefix(now.size());
      auto written = file->write(now);
      if (!written) {
        EXPECT_TRUE(c.fails) << written.error().message();
        EXPECT_NE(written.error().message().find("changed while it was being replaced"),
                  std::string::npos)
            << written.error().message();
        writeFailed = true;
        break;
      }
      if (first) {
        first = false;
        // Nothing differed yet: the temporary file is still empty.
        if (c.bytes.compare(0, piece, earlier, 0, piece) == 0) {
          EXPECT_EQ(lstatOf(file->tempPath()).st_size, 0);
        }
        if (c.meanwhile == Meanwhile::ReplacedByRename) {
          const std::string beside = dir / "beside";
          writeText(beside, other);
          ASSERT_EQ(::rename(beside.c_str(), target.c_str()), 0);
        } else if (c.meanwhile != Meanwhile::Nothing) {
          writeText(target, earlier.substr(0, 10) + "#" + earlier.substr(11));
          if (c.meanwhile == Meanwhile::ChangedInPlaceTimeSetBack) {
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), past, 0), 0);
          }
        }
      }
    }
    if (writeFailed) {
      file->discard();
    } else {
      auto failure = file->commit();
      EXPECT_EQ(static_cast<bool>(failure), c.fails)
          << (failure ? failure->cause.message() : std::string("no failure"));
      if (failure) {
        EXPECT_NE(failure->cause.message().find("changed while it was being replaced"),
                  std::string::npos)
            << failure->cause.message();
      }
    }
    if (c.fails) {
      // The target is left as the other writer made it.
      EXPECT_TRUE(readText(target) == earlier.substr(0, 10) + "#" + earlier.substr(11));
    } else {
      EXPECT_EQ(file->kept(), c.kept);
      EXPECT_TRUE(readText(target) == c.bytes);
      EXPECT_EQ(lstatOf(target).st_ino == before.st_ino, c.kept);
    }
    EXPECT_EQ(listDir(dir.path()).size(), 1u);  // no temporary file stays behind
  }
}

// A run killed between creating its temporary file and renaming it leaves the file behind; the
// next write of that target removes exactly such leftovers: its own name pattern, this user's
// regular files, not one that a live writer holds, nothing through a link.
TEST(AtomicFile, TheNextWriteRemovesTheTemporaryFilesOfKilledRuns) {
  TempDir dir;
  const std::string target = dir / "tasks.yaml";
  writeText(target, "old\n");
  const std::string elsewhere = dir / "elsewhere";
  writeText(elsewhere, "kept\n");
  const std::string leftover = dir / ".tasks.yaml.tmp-0a1b2c3d4e";
  const std::string leftover2 = dir / ".tasks.yaml.tmp-zzzzzzzzzz";
  writeText(leftover, "half a file");
  writeText(leftover2, "");
  const std::set<std::string> stays = {
      "tasks.yaml",
      "elsewhere",
      ".tasks.yaml.tmp-live000000",   // a writer holds it
      ".tasks.yaml.tmp-link000000",   // a link, even to a leftover
      ".tasks.yaml.tmp-dir0000000",   // not a file
      ".tasks.yaml.tmp-0A1B2C3D4E",   // not a name this tool makes
      ".tasks.yaml.tmp-0a1b2c3d4",    // one character short
      ".tasks.yaml.tmp-0a1b2c3d4ef",  // one too many
      ".tasks.yaml.tmp-0a1b2c3d4e~",  // an editor's copy
      "tasks.yaml.tmp-0a1b2c3d4e",    // not hidden
      ".config.yaml.tmp-0a1b2c3d4e",  // another target's
      ".tasks.yaml.bak-0a1b2c3d4e",
  };
  for (const auto& name : stays) {
    if (name == "tasks.yaml" || name == "elsewhere") continue;
    if (name.find("link") != std::string::npos) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / name).c_str()), 0);
    } else if (name.find("dir") != std::string::npos) {
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    } else {
      writeText(dir / name, "someone's");
    }
  }
  std::set<std::string> expected = stays;
  if (::geteuid() == 0) {
    // Another user's file of the same pattern is not this user's to remove.
    const std::string theirs = ".tasks.yaml.tmp-theirs0000";
    writeText(dir / theirs, "theirs");
    ASSERT_EQ(::chown((dir / theirs).c_str(), kNobody, kNogroup), 0);
    expected.insert(theirs);
  }
  const int live = ::open((dir / ".tasks.yaml.tmp-live000000").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  EXPECT_FALSE(replaceFile(target, "new\n", 0644));
  EXPECT_EQ(listDir(dir.path()), expected);
  EXPECT_EQ(readText(target), "new\n");
  EXPECT_EQ(readText(elsewhere), "kept\n");

  // A run that finds nothing new removes them too.
  writeText(leftover, "half a file");
  EXPECT_FALSE(replaceFile(target, "new\n", 0644));
  EXPECT_EQ(listDir(dir.path()), expected);

  // Once its writer is gone, the file it held is a leftover like any other.
  ::close(live);
  EXPECT_FALSE(replaceFile(target, "new\n", 0644));
  expected.erase(".tasks.yaml.tmp-live000000");
  EXPECT_EQ(listDir(dir.path()), expected);
}

TEST(AtomicFile, DirectoryAtTheTargetIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "target").c_str(), 0755), 0);
  auto failure = replaceFile(dir / "target", "x", 0600, ExistingMode::Secret);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->stage, WriteStage::Open);
  EXPECT_EQ(failure->cause.message(), "open " + (dir / "target") + ": Is a directory");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace orvel::base
