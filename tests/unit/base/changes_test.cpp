/*
 * Checks the unified diff and the change list that either carries out changes or only reports
 * them. The diff tests compare exact hunks for small texts and replay the diff for a large one.
 * The dry-run tests hand file contents to a ChangeList, then read its planned entries and confirm
 * that the directory is as before. The last test asks a real run and a dry run the same questions
 * and compares the answers.
 */
#include "base/changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/diff.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/tree.hpp"

namespace orvel::base {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// The diffs are what `diff -u` prints for the same texts (its headers aside).
TEST(UnifiedDiff, MatchesDiffU) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string hunks;
  };
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n";
  std::string manyChanged = many;
  manyChanged.replace(manyChanged.find("line 3\n"), 7, "line three\n");
  manyChanged.replace(manyChanged.find("line 17\n"), 8, "");
  const std::vector<Case> cases{
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"created", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"emptied", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"line break added at the end", "a", "a\n",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"two hunks far apart", many, manyChanged,
       "@@ -1,6 +1,6 @@\n line 1\n line 2\n-line 3\n+line three\n line 4\n line 5\n line 6\n"
       "@@ -14,7 +14,6 @@\n line 14\n line 15\n line 16\n-line 17\n line 18\n line 19\n"
       " line 20\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = unifiedDiff(c.before, c.after, "old", "new");
    // Equal texts give an empty diff, without even the two header lines.
    EXPECT_EQ(diff, c.hunks.empty() ? "" : "--- old\n+++ new\n" + c.hunks);
  }
}

// However it is computed, applying the diff to the old text gives the new one.
TEST(UnifiedDiff, ManyScatteredChangesStillDescribeTheNewText) {
  std::string before, after;
  for (int i = 0; i < 6000; ++i) {
    before += std::to_string(i) + "\n";
    // Changes every second line, giving x0, 1, x2, 3 and so on, so that 3000 separate changes have
    // to be described.
    after += (i % 2 == 0 ? "x" : "") + std::to_string(i) + "\n";
  }
  const std::string diff = unifiedDiff(before, after, "a", "b");
  std::string oldSide, newSide;
  // Starts after the "+++" line, so the file headers are not taken for removed or added text. The
  // "@@" lines match neither test below and are skipped.
  for (size_t at = diff.find('\n', diff.find("+++")) + 1; at < diff.size();) {
    const size_t end = diff.find('\n', at);
    const std::string line = diff.substr(at, end - at);
    // A context line belongs to both sides, a "+" line only to the new one and a "-" line only to
    // the old one.
    if (line[0] == '+' || line[0] == ' ') newSide += line.substr(1) + "\n";
    if (line[0] == '-' || line[0] == ' ') oldSide += line.substr(1) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(newSide, after);
  EXPECT_EQ(oldSide, before);
}

struct DryRunFixture : ::testing::Test {
  // A fixed umask keeps the modes in the reports independent of the caller's. It is the first
  // member, so it is in force before the directory is made.
  testing::ScopedUmask umask{022};
  TempDir dir;
  ChangeList changes{true};
};

using ChangeListDryRun = DryRunFixture;

TEST_F(ChangeListDryRun, ReportsEachFileAndWritesNothing) {
  writeText(dir / "same.yaml", "a: 1\n");
  writeText(dir / "older.yaml", "a: 1\nb: 2\n");
  writeText(dir / "private.yaml", "a: 1\n");
  // Sets the starting mode explicitly, since the expected message names it.
  ASSERT_EQ(::chmod((dir / "private.yaml").c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "older.yaml").c_str(), &before), 0);

  // In a dry run the answer is false even where a change is reported, so the outcome has to be
  // read from planned().
  EXPECT_FALSE(changes.replaceFile(dir / "same.yaml", "a: 1\n", 0600));
  EXPECT_FALSE(changes.replaceFile(dir / "older.yaml", "a: 1\nb: 3\n", 0600));
  EXPECT_FALSE(changes.replaceFile(dir / "new.yaml", "c: 4\n", 0600));
  // Only the mode would change: a secret's file never keeps a bit for others.
  EXPECT_FALSE(changes.replaceFile(dir / "private.yaml", "a: 1\n", 0600, ExistingMode::Secret));
  auto staged = changes.stage(dir / "streamed.bin", 0644);
  ASSERT_TRUE(staged.ok());
  // The length is given because a string built from the literal alone would stop at the zero byte.
  // That byte makes the content binary, so the report carries a note instead of a diff.
  ASSERT_TRUE(staged->write(std::string("\0\1", 2)).ok());
  EXPECT_FALSE(changes.commit(*staged));

  std::vector<std::string> actions;
  for (const PlannedChange& change : changes.planned()) actions.push_back(change.action);
  // The entries follow the order of the calls, and the indexes used below rely on that.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"unchanged", "updated", "created", "updated", "created"}));
  EXPECT_EQ(changes.planned()[1].diff, "--- " + (dir / "older.yaml") + "\n+++ " +
                                           (dir / "older.yaml") +
                                           "\n@@ -1,2 +1,2 @@\n a: 1\n-b: 2\n+b: 3\n");
  // The result is 0640 and not the requested 0600: the existing mode loses its bits for others and
  // keeps the group's read bit.
  EXPECT_EQ(changes.planned()[3].line,
            "would update " + (dir / "private.yaml") + " (mode 0644 -> 0640)");
  EXPECT_EQ(changes.planned()[4].line, "would create " + (dir / "streamed.bin") + " (binary)");
  EXPECT_TRUE(changes.changed());

  EXPECT_EQ(readText(dir / "older.yaml"), "a: 1\nb: 2\n");
  struct stat after {};
  ASSERT_EQ(::stat((dir / "older.yaml").c_str(), &after), 0);
  // The text alone would not reveal a rewrite with the same bytes; the modification time would.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The three files are the ones written at the start; neither new.yaml nor streamed.bin may
  // appear.
  EXPECT_EQ(testing::listDir(dir.path()).size(), 3u) << "no file created, no temporary left";
}

TEST_F(ChangeListDryRun, MasksSecretsOnBothSidesOfADiff) {
  writeText(dir / "agent.yaml",
            "vehicles:\n- uuid: a\n  token: OLD-VEHICLE-TOKEN\n  password: hunter22\n"
            "note: the key is SETUP-TOKEN-123\n");
  // Only this value is registered by its text and long enough to be masked. The tokens and
  // passwords in the file have to be recognized by their keys.
  changes.addSecret("SETUP-TOKEN-123");
  changes.addSecret("ab");  // too short to mask without masking ordinary words
  EXPECT_FALSE(changes.replaceFile(
      dir / "agent.yaml",
      "vehicles:\n- uuid: ab\n  token: NEW-VEHICLE-TOKEN\n  password: \"hunter33\"\n"
      "\"access_token\": \"tok-1\",\nnote: the key is SETUP-TOKEN-123\n",
      0600));
  const std::string diff = changes.planned().at(0).diff;
  for (const char* secret : {"OLD-VEHICLE-TOKEN", "NEW-VEHICLE-TOKEN", "hunter22", "hunter33",
                             "tok-1", "SETUP-TOKEN-123"}) {
    EXPECT_EQ(diff.find(secret), std::string::npos) << secret << " in\n" << diff;
  }
  // The token differs between the two texts, yet the line appears as context: both sides are
  // masked before they are compared and so become equal. The first of the three blanks is the
  // diff's own mark.
  EXPECT_NE(diff.find("   token: <redacted>\n"), std::string::npos) << diff;
  // Only the value is replaced; the quoted key and the comma after the value remain.
  EXPECT_NE(diff.find("+\"access_token\": <redacted>,\n"), std::string::npos) << diff;
  // The short secret "ab" is left alone here, so the uuid stays readable.
  EXPECT_NE(diff.find("+- uuid: ab\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find(" note: the key is <redacted>\n"), std::string::npos) << diff;
}

TEST_F(ChangeListDryRun, AChangeOfSecretsAloneSaysSoInsteadOfShowingThem) {
  writeText(dir / "agent.yaml", "token: OLD-VEHICLE-TOKEN\n");
  EXPECT_FALSE(changes.replaceFile(dir / "agent.yaml", "token: NEW-VEHICLE-TOKEN\n", 0600));
  const PlannedChange& change = changes.planned().at(0);
  EXPECT_EQ(change.action, "updated");
  // After masking, both sides read the same, so no hunk is left. The action still says updated,
  // because it reflects the real contents.
  EXPECT_EQ(change.diff, "");
  EXPECT_EQ(change.line, "would update " + (dir / "agent.yaml") + " (only masked values differ)");
}

TEST(ChangeList, ARunCarriesOutWhatADryRunOnlyReports) {
  TempDir dir;
  // Both rounds share one directory, so a file left by the real run would also show up in the
  // second.
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    ChangeList changes(dry);
    // True tells the caller to do the work itself; a dry run records the step and answers false.
    EXPECT_EQ(changes.carryOut("post", "", "would post the configuration back", false), !dry);
    // The post is passed with false as its last argument and does not count as a change, even in
    // the dry run that lists it.
    EXPECT_FALSE(changes.changed());
    EXPECT_EQ(changes.carryOutFile(dir / "image.pgm", 0644, "would download"), !dry);
    EXPECT_EQ(changes.changed(), dry) << "a run changes it only once the caller has";
    // The dry run lists both the post and the download, although only the download set changed().
    EXPECT_EQ(changes.planned().size(), dry ? 2u : 0u);
    EXPECT_TRUE(testing::listDir(dir.path()).empty());
  }
}

}  // namespace
}  // namespace orvel::base
