/*
 * Turns two texts into a unified diff with line-level edits. Both are split into lines that are
 * views into the caller's text, so they must not outlive it. Equal lines at the start and end are
 * set aside, and a shortest edit search runs on what is left. The result is one list of edits
 * covering both texts from top to bottom, and that list is then cut into hunks with their context.
 */
#include "base/diff.hpp"

#include <algorithm>
#include <vector>

namespace orvel::base {

namespace {

constexpr size_t kContext = 3;
// Beyond this many differing lines, the shortest edit is not worth its time and memory.
constexpr int kMaxEdits = 2000;

struct Line {
  std::string_view text;
  bool newline = true;  // false for a last line without its line break
};

// An empty text gives no lines, "a\n" gives one, and "a" gives one with newline false.
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back({text, false});
      break;
    }
    lines.push_back({text.substr(0, end), true});
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A last line that only gained or lost its line break counts as different, so it shows up as a
// removal and an addition.
bool same(const Line& a, const Line& b) { return a.text == b.text && a.newline == b.newline; }

enum class Op : char { Keep = ' ', Remove = '-', Add = '+' };

// Both indexes are set for each edit: an Add's oldIndex is the number of old lines before it, and
// a Remove's newIndex the number of new ones. Hunk headers rely on this.
struct Edit {
  Op op;
  size_t oldIndex;
  size_t newIndex;
};

// Myers' greedy shortest edit script between a[ab..ae) and b[bb..be); false when it needs more
// than kMaxEdits edits.
bool shortestEdit(const std::vector<Line>& a, size_t ab, size_t ae, const std::vector<Line>& b,
                  size_t bb, size_t be, std::vector<Edit>& out) {
  const int n = static_cast<int>(ae - ab);
  const int m = static_cast<int>(be - bb);
  const int limit = std::min(n + m, kMaxEdits);
  // Diagonals k = x - y run from -limit to limit and their neighbours are read too, so the shift
  // by limit + 1 keeps every index within v.
  const int offset = limit + 1;
  std::vector<int> v(2 * static_cast<size_t>(offset) + 1, 0);
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= limit && found < 0; ++d) {
    // Saved before round d changes it: trace[d] holds how far round d - 1 got, which the walk back
    // needs.
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                  ? v[offset + k + 1]
                  : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && same(a[ab + x], b[bb + y])) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  std::vector<Edit> reversed;
  int x = n;
  int y = m;
  for (int d = found; d > 0; --d) {
    const std::vector<int>& pv = trace[static_cast<size_t>(d)];
    const int k = x - y;
    const bool down = k == -d || (k != d && pv[offset + k - 1] < pv[offset + k + 1]);
    const int prevK = down ? k + 1 : k - 1;
    const int prevX = pv[offset + prevK];
    const int prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      --x, --y;
      reversed.push_back({Op::Keep, ab + x, bb + y});
    }
    if (down) {
      --y;
      reversed.push_back({Op::Add, ab + x, bb + y});
    } else {
      --x;
      reversed.push_back({Op::Remove, ab + x, bb + y});
    }
  }
  while (x > 0 && y > 0) {
    --x, --y;
    reversed.push_back({Op::Keep, ab + x, bb + y});
  }
  out.insert(out.end(), reversed.rbegin(), reversed.rend());
  return true;
}

std::vector<Edit> editScript(const std::vector<Line>& a, const std::vector<Line>& b) {
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && same(a[prefix], b[prefix])) ++prefix;
  size_t suffix = 0;
  // Stopping at the prefix keeps a line from being counted twice: for "x" against "x", "x" the
  // prefix is 1 and the suffix 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         same(a[a.size() - 1 - suffix], b[b.size() - 1 - suffix])) {
    ++suffix;
  }
  std::vector<Edit> edits;
  for (size_t i = 0; i < prefix; ++i) edits.push_back({Op::Keep, i, i});
  const size_t ae = a.size() - suffix;
  const size_t be = b.size() - suffix;
  // On failure nothing was appended to edits, so the plain replacement can follow the prefix
  // directly.
  if (!shortestEdit(a, prefix, ae, b, prefix, be, edits)) {
    for (size_t i = prefix; i < ae; ++i) edits.push_back({Op::Remove, i, prefix});
    for (size_t j = prefix; j < be; ++j) edits.push_back({Op::Add, ae, j});
  }
  for (size_t i = 0; i < suffix; ++i) edits.push_back({Op::Keep, ae + i, be + i});
  return edits;
}

// "start,count" of a hunk side; an empty side names the line before it.
std::string range(size_t start, size_t count) {
  // Start 4 with count 2 gives "5,2", with count 1 "5", and with count 0 "4,0".
  const size_t shown = count == 0 ? start : start + 1;
  return count == 1 ? std::to_string(shown) : std::to_string(shown) + "," + std::to_string(count);
}

void appendLine(std::string& out, char mark, const Line& line) {
  out += mark;
  out += line.text;
  out += '\n';
  if (!line.newline) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string unifiedDiff(std::string_view oldText, std::string_view newText,
                        std::string_view oldLabel, std::string_view newLabel) {
  if (oldText == newText) return {};
  const std::vector<Line> a = splitLines(oldText);
  const std::vector<Line> b = splitLines(newText);
  const std::vector<Edit> edits = editScript(a, b);
  std::string out = "--- " + std::string(oldLabel) + "\n+++ " + std::string(newLabel) + "\n";
  size_t i = 0;
  while (i < edits.size()) {
    if (edits[i].op == Op::Keep) {
      ++i;
      continue;
    }
    // A hunk: the changes from here, joined while fewer than 2*context kept lines part them.
    size_t first = i >= kContext ? i - kContext : 0;
    size_t last = i;
    size_t j = i;
    while (j < edits.size()) {
      if (edits[j].op != Op::Keep) {
        last = j++;
        continue;
      }
      size_t run = j;
      while (run < edits.size() && edits[run].op == Op::Keep) ++run;
      // Six kept lines still join two changes, as three after and three before would touch; seven
      // split them, so hunks never overlap.
      if (run == edits.size() || run - j > 2 * kContext) break;
      j = run;
    }
    const size_t end = std::min(edits.size(), last + 1 + kContext);
    size_t oldCount = 0;
    size_t newCount = 0;
    for (size_t e = first; e < end; ++e) {
      if (edits[e].op != Op::Add) ++oldCount;
      if (edits[e].op != Op::Remove) ++newCount;
    }
    out += "@@ -" + range(edits[first].oldIndex, oldCount) + " +" +
           range(edits[first].newIndex, newCount) + " @@\n";
    for (size_t e = first; e < end; ++e) {
      const Edit& edit = edits[e];
      // An Add must read from b, since its oldIndex may be one past the end of a.
      appendLine(out, static_cast<char>(edit.op),
                 edit.op == Op::Add ? b[edit.newIndex] : a[edit.oldIndex]);
    }
    i = end;
  }
  return out;
}

}  // namespace orvel::base
