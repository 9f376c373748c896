#include "models/maps.hpp"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "codec/yaml.hpp"

namespace orvel::models {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits with an optional point, at least one digit in all; returns where they end.
size_t mantissaEnd(std::string_view s, size_t i, bool hex) {
  auto digit = hex ? isHexDigit : isDigit;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  return digits == 0 ? std::string_view::npos : i;
}

// An exponent marker, an optional sign and at least one decimal digit; returns where it ends.
size_t exponentEnd(std::string_view s, size_t i) {
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i == start ? std::string_view::npos : i;
}

// The strict syntax first: strtof would also take leading blanks, "nan(...)", hexadecimal
// mantissas without an exponent and a trailing remainder.
bool isNumberSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (base::equalFoldAscii(rest, "inf") || base::equalFoldAscii(rest, "infinity") ||
      base::equalFoldAscii(rest, "nan")) {
    return true;
  }
  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  i = mantissaEnd(s, i, hex);
  if (i == std::string_view::npos) return false;
  if (hex) {
    // A hexadecimal mantissa needs its binary exponent.
    if (i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
    i = exponentEnd(s, i);
  } else if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i = exponentEnd(s, i);
  }
  return i == s.size();
}

// Parsing must not depend on the decimal point of whatever locale the process runs in.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

Result<float> parseSingle(std::string_view text) {
  auto failure = [&](std::string_view reason) {
    return Error("parsing " + base::quote(text) + ": " + std::string(reason));
  };
  if (!isNumberSyntax(text)) return failure("invalid syntax");
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const float value = strtof_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return failure("invalid syntax");
  // ERANGE also reports underflow, which rounds to 0 or a subnormal and is accepted.
  if (errno == ERANGE && std::isinf(value)) return failure("value out of range");
  return value;
}

Status MapConfig::Validate() {
  if (Origin.size() >= 2) {
    OriginX = Origin[0];
    OriginY = Origin[1];
  }
  // A fourth value would make the third something other than the yaw.
  if (Origin.size() == 3) OriginZ = Origin[2];
  return verifyPathExists();
}

Status MapConfig::verifyPathExists() const {
  // Whether the file exists is the upload's concern.
  if (ImagePath.empty()) return Error("no image path specified");
  return ok();
}

Status MapConfig::ValidateGenerated() {
  if (ImagePath.empty()) return Error("no map uploaded to the server");
  // The directory stays the service's choice (the uploading robot named it), but not one that
  // the system would read differently from the text, before anything is created there.
  if (base::hasControlCharacter(ImagePath)) {
    return Error("image_dir " + base::quote(ImagePath) + " holds a control character");
  }
  const std::string dir = ImagePath;
  FilePath = base::joinPath({dir, kGeneratedMapDescription});
  ImagePath = base::joinPath({dir, kGeneratedMapImage});
  return ok();
}

Result<bool> MapConfig::ShouldUpdateMap() const {
  if (FilePath.empty()) return Error("Run ValidateGenerated first");
  auto text = base::readFile(FilePath);
  // Whatever keeps the stored description from being read, a fresh download repairs it.
  if (!text) return true;
  MapConfig stored;
  if (auto st = codec::readYaml(*text, stored); !st) return st.error();
  return stored.Version != Version;
}

std::string MapConfig::generatedText() const {
  MapConfig written = *this;
  if (!ImagePath.empty()) written.ImagePath = base::baseName(ImagePath);
  return codec::writeYaml(written, codec::YamlLayout::FourSpace);
}

Status MapConfig::WriteGenerated() const {
  base::ChangeList changes(false);
  return WriteGenerated(changes);
}

Status MapConfig::WriteGenerated(base::ChangeList& changes) const {
  if (FilePath.empty()) return Error("run ValidateGenerated first");
  if (auto failure = changes.replaceFile(FilePath, generatedText(), 0644)) {
    return Error::wrap("error writing configuration to file", failure->cause);
  }
  return ok();
}

Status MapConfig::RefreshGenerated(base::ChangeList& changes) const {
  if (FilePath.empty()) return Error("run ValidateGenerated first");
  auto stored = base::readFile(FilePath);
  if (stored && *stored == generatedText()) return ok();
  return WriteGenerated(changes);
}

namespace {

// The map servers' words for a boolean negate become the number they stand for.
void negateAsNumber(codec::detail::YamlNode& root) {
  for (auto& [key, value] : root.entries) {
    if (key != "negate") continue;
    codec::detail::YamlFaults faults;
    bool negate = false;
    codec::detail::decodeYaml(faults, value, codec::detail::YamlTarget{key}, negate);
    if (faults.status() && value.kind == codec::detail::YamlNode::Kind::Scalar) {
      value.text = negate ? "1" : "0";
    }
  }
}

bool isExistingPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<LocalMapDescription> ReadMapDescription(std::string_view text) {
  auto tree = codec::detail::parseYaml(text);
  if (!tree) return tree.error();
  negateAsNumber(*tree);
  LocalMapDescription description;
  codec::detail::YamlFaults faults;
  codec::detail::decodeYaml(faults, *tree, codec::detail::YamlTarget{}, description.config);
  if (auto st = faults.status(); !st) return st.error();
  for (const auto& [key, value] : tree->entries) {
    if (value.kind != codec::detail::YamlNode::Kind::Null) description.keys.push_back(key);
  }
  return description;
}

Status ValidateForMapServer(LocalMapDescription& description, std::string_view file) {
  MapConfig& config = description.config;
  if (auto st = config.Validate(); !st) return st;
  auto given = [&](std::string_view key) {
    for (const std::string& k : description.keys) {
      if (k == key) return true;
    }
    return false;
  };
  for (std::string_view key :
       {"resolution", "origin", "occupied_thresh", "free_thresh", "negate"}) {
    if (!given(key)) return Error("no " + std::string(key) + " in " + std::string(file));
  }
  // x and y alone are still taken, the yaw then going up as 0.
  if (config.Origin.size() != 2 && config.Origin.size() != 3) {
    return Error("origin in " + std::string(file) + " holds " +
                 std::to_string(config.Origin.size()) + " numbers, not x, y and yaw");
  }
  if (!given("mode")) return ok();
  // The ROS 2 map server takes the word in any letter case, ROS 1 only in lower case.
  for (std::string_view word : {"trinary", "scale", "raw"}) {
    if (base::equalFoldAscii(config.Mode, word)) {
      config.Mode = word;
      return ok();
    }
  }
  return Error("mode " + base::quote(config.Mode) + " in " + std::string(file) +
               " is not trinary, scale or raw");
}

std::string ResolveImagePath(std::string_view descriptionPath, std::string_view imagePath) {
  if (imagePath.starts_with('/')) return std::string(imagePath);
  std::string beside = base::joinPath({base::dirName(descriptionPath), imagePath});
  if (isExistingPath(beside)) return beside;
  const std::string fromWorkingDirectory(imagePath);
  return isExistingPath(fromWorkingDirectory) ? fromWorkingDirectory : beside;
}

Result<MapConfig> MapConfigMarshalHelper::ToMapConfig() const {
  MapConfig config{ImagePath,  Mode,     Resolution, {},      Negate,  OccupiedThresh,
                   FreeThresh, FilePath, Version,    OriginX, OriginY, OriginZ};
  config.Origin.reserve(Origin.size());
  for (const std::string& text : Origin) {
    auto value = parseSingle(text);
    if (!value) return value.error();
    config.Origin.push_back(*value);
  }
  return config;
}

}  // namespace orvel::models
