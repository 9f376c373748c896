#pragma once
// Unified diffs of text, as `diff -u` prints them: what a dry run shows of a file it would change.

#include <string>
#include <string_view>

namespace orvel::base {

// The diff from oldText to newText with three lines of context, headed by the two labels; empty
// when the texts are equal. Texts that differ in very many places are shown as one hunk that
// removes every old line and adds every new one.
std::string unifiedDiff(std::string_view oldText, std::string_view newText,
                        std::string_view oldLabel, std::string_view newLabel);

}  // namespace orvel::base
