/*
 * Finds the commit that HEAD points to and renders it as text in the style of git log.
 * headCommit() hands back an owning handle, and commitSummary() only borrows the commit, reading
 * its author and message in place while it formats them.
 */
#include "utils/git/commit_summary.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace orvel::utils::git {
namespace {

std::string formatAuthorDate(const git_time& when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The clock as the author saw it: their own offset, not ours.
  const time_t local = static_cast<time_t>(when.time) + static_cast<time_t>(when.offset) * 60;
  struct tm tm {};
  gmtime_r(&local, &tm);
  // The sign is printed separately, so the division works on the absolute value: -90 becomes
  // -0130.
  const int offset = when.offset < 0 ? -when.offset : when.offset;
  return fmt::format("{} {} {:02d} {:02d}:{:02d}:{:02d} {:04d} {}{:02d}{:02d}", kDays[tm.tm_wday],
                     kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     tm.tm_year + 1900, when.offset < 0 ? '-' : '+', offset / 60, offset % 60);
}

std::string indentMessage(std::string_view message) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = message.find('\n', start);
    const std::string_view line =
        message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty lines get no indent, so no trailing spaces appear. A final line end is kept: "fix\n"
    // becomes "    fix\n".
    if (!line.empty()) out.append("    ").append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<Object> headCommit(git_repository* repo) {
  git_reference* head = nullptr;
  // Fails on a repository without commits, where HEAD names a branch that does not exist yet.
  if (int rc = git_repository_head(&head, repo); rc < 0) return gitError(rc);
  Reference owned(head);
  git_object* commit = nullptr;
  if (int rc = git_reference_peel(&commit, head, GIT_OBJECT_COMMIT); rc < 0) return gitError(rc);
  return Object(commit);
}

std::string commitSummary(const git_commit* commit) {
  char hash[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hash, sizeof hash, git_commit_id(commit));
  const git_signature* author = git_commit_author(commit);
  const char* message = git_commit_message_raw(commit);
  // A missing message becomes an empty string, since a string_view must not be built from a null
  // pointer.
  return fmt::format("commit {}\nAuthor: {} <{}>\nDate:   {}\n\n{}\n\n", hash, author->name,
                     author->email, formatAuthorDate(author->when),
                     indentMessage(message != nullptr ? message : ""));
}

}  // namespace orvel::utils::git
