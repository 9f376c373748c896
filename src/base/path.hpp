#pragma once
// Paths are joined with "/" and cleaned lexically: repeated separators and "." elements collapse,
// ".." removes the element before it, a trailing separator is dropped.

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvel::base {

// Lexical cleaning; the empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);

// The last element of a path ("" for ""), as a file name for multipart uploads and the like.
std::string baseName(std::string_view path);

// The directory part of a path ("." when it has none).
std::string dirName(std::string_view path);

}  // namespace orvel::base
