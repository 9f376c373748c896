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

// Whether a text holds a C0 control character (NUL included) or DEL. A path element that comes
// from the service and holds one is refused: a NUL cuts the path short where the system reads
// it, and the others make names that no operator can see or type.
bool hasControlCharacter(std::string_view text);

}  // namespace orvel::base
