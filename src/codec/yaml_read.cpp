// The YAML reader: yaml-cpp's events become a tree that keeps each scalar's text and whether it
// was plain, and refuses a key written twice; the field tables then decode the tree (yaml.hpp).

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <sstream>
#include <unordered_map>

#include "base/text.hpp"
#include "codec/number.hpp"
#include "codec/yaml.hpp"

namespace orvel::codec::detail {

namespace {

using NodeKind = YamlNode::Kind;

// Aliases are expanded into copies, so a small document of nested aliases, or one long text
// aliased many times, could grow the tree far beyond its own size. What the copies add is bounded;
// the document itself is bounded by the size of the file that holds it.
constexpr size_t kMaxAliasedNodes = 100'000;
constexpr size_t kMaxAliasedText = 16u << 20;

std::string atLine(int line, std::string_view message) {
  return "line " + std::to_string(line) + ": " + std::string(message);
}

// yaml-cpp takes a quoted scalar that the text ends inside of as closed at the end; the quote
// that opens it at source[at] must be matched.
bool quoteIsClosed(std::string_view source, size_t at) {
  if (at >= source.size() || (source[at] != '\'' && source[at] != '"')) return true;
  const char quote = source[at];
  for (size_t i = at + 1; i < source.size(); ++i) {
    if (quote == '"' && source[i] == '\\') {
      ++i;
    } else if (source[i] == quote) {
      if (quote == '\'' && i + 1 < source.size() && source[i + 1] == '\'') {
        ++i;
      } else {
        return true;
      }
    }
  }
  return false;
}

class YamlTreeBuilder : public YAML::EventHandler {
 public:
  // The parser's offsets leave out a byte order mark.
  explicit YamlTreeBuilder(std::string_view source)
      : source_(source), offset_(source.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n;
    n.line = mark.line + 1;
    add(std::move(n), anchor, Extent{});
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!error_.empty()) return;
    const int line = mark.line + 1;
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      YamlNode n;
      n.line = line;
      return add(std::move(n), 0, Extent{});
    }
    if (!allowCopy(it->second.extent, line)) return;
    add(it->second.node, 0, it->second.extent);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n;
    n.kind = NodeKind::Scalar;
    // As the JSON reader does: the parser passes bytes that are no UTF-8 through, and no writer
    // could give them back.
    n.text = base::toValidUtf8(value);
    // "?" marks a plain scalar; a quoted or block scalar is "!", and an explicit !!str is text.
    n.plain =
        tag == "?" || (tag.starts_with("tag:yaml.org,2002:") && tag != "tag:yaml.org,2002:str");
    n.line = mark.line + 1;
    if (tag == "!" && mark.pos >= 0 &&
        !quoteIsClosed(source_, static_cast<size_t>(mark.pos) + offset_)) {
      return fail(atLine(n.line, "quoted text is not closed"));
    }
    const Extent extent{1, n.text.size()};
    add(std::move(n), anchor, extent);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(NodeKind::Sequence, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(NodeKind::Mapping, mark, anchor);
  }
  void OnMapEnd() override { close(); }

  Result<YamlNode> result() && {
    if (!error_.empty()) return Error(error_);
    return std::move(root_);
  }

 private:
  // What a node holds in all: nodes, and bytes of scalar text (keys included).
  struct Extent {
    size_t nodes = 1;
    size_t text = 0;
  };
  struct Frame {
    YamlNode node;
    YAML::anchor_t anchor = 0;
    Extent extent;
    std::optional<YamlNode> key;
    std::unordered_map<std::string, int> keyLines;
  };
  struct Anchored {
    YamlNode node;
    Extent extent;
  };

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  void open(NodeKind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    Frame f;
    f.node.kind = kind;
    f.node.line = mark.line + 1;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(f.node), f.anchor, f.extent);
  }

  // Checked before a copy is made: the copy itself is what must not happen. The copy kept for an
  // anchor counts as well, or nested anchors around one long text would copy it at every level.
  bool allowCopy(const Extent& extent, int line) {
    copiedNodes_ += extent.nodes;
    copiedText_ += extent.text;
    if (copiedNodes_ > kMaxAliasedNodes) {
      fail(atLine(line,
                  "aliases expand to more than " + std::to_string(kMaxAliasedNodes) + " nodes"));
    } else if (copiedText_ > kMaxAliasedText) {
      fail(atLine(line, "aliases expand to more than " + std::to_string(kMaxAliasedText >> 20) +
                            " MiB of text"));
    }
    return error_.empty();
  }

  void add(YamlNode n, YAML::anchor_t anchor, const Extent& extent) {
    if (!error_.empty()) return;
    if (anchor != 0) {
      if (!allowCopy(extent, n.line)) return;
      anchors_[anchor] = Anchored{n, extent};
    }
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    f.extent.nodes += extent.nodes;
    f.extent.text += extent.text;
    if (f.node.kind == NodeKind::Sequence) {
      f.node.items.push_back(std::move(n));
      return;
    }
    if (!f.key) {
      if (n.kind == NodeKind::Sequence || n.kind == NodeKind::Mapping) {
        return fail(atLine(n.line, "a mapping key must be a scalar"));
      }
      f.key = std::move(n);
      return;
    }
    std::string key = std::move(f.key->text);
    const int keyLine = f.key->line;
    f.key.reset();
    const auto [it, inserted] = f.keyLines.emplace(key, keyLine);
    if (!inserted) {
      return fail(atLine(keyLine, "mapping key \"" + key + "\" already defined at line " +
                                      std::to_string(it->second)));
    }
    f.node.entries.push_back({std::move(key), std::move(n)});
  }

  std::string_view source_;
  size_t offset_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  size_t copiedNodes_ = 0;
  size_t copiedText_ = 0;
  YamlNode root_;
  std::string error_;
};

std::string_view kindName(const YamlNode& n) {
  switch (n.kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::Scalar:
      return "text";
    case NodeKind::Sequence:
      return "list";
    case NodeKind::Mapping:
      return "mapping";
  }
  return "value";
}

bool isTrueWord(std::string_view s) {
  for (std::string_view w :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == w) return true;
  }
  return false;
}

bool isFalseWord(std::string_view s) {
  for (std::string_view w :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == w) return true;
  }
  return false;
}

// A whole number within [min, max]: an integer form, or a decimal form with an integral value.
template <class I>
void decodeInteger(YamlFaults& f, const YamlNode& n, const YamlTarget& t, I& out,
                   std::string_view wanted) {
  out = 0;
  if (n.kind == NodeKind::Null) return;
  if (n.kind != NodeKind::Scalar || !n.plain) return f.wrongKind(n, t, wanted);
  constexpr auto kMin = static_cast<double>(std::numeric_limits<I>::min());
  constexpr auto kMax = static_cast<double>(std::numeric_limits<I>::max());
  if (auto whole = parseYamlInteger(n.text)) {
    if (*whole < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        *whole > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return f.wrongKind(n, t, wanted);
    }
    out = static_cast<I>(*whole);
    return;
  }
  double d = 0;
  if (parseYamlFloat(n.text, d) != Parsed::Ok || !std::isfinite(d) || d != std::trunc(d) ||
      d < kMin || d > kMax) {
    return f.wrongKind(n, t, wanted);
  }
  out = static_cast<I>(d);
}

template <class F>
void decodeFloating(YamlFaults& f, const YamlNode& n, const YamlTarget& t, F& out,
                    std::string_view wanted) {
  out = 0;
  if (n.kind == NodeKind::Null) return;
  if (n.kind != NodeKind::Scalar || !n.plain) return f.wrongKind(n, t, wanted);
  F value = 0;
  if (parseYamlFloat(n.text, value) != Parsed::Ok) return f.wrongKind(n, t, wanted);
  out = value;
}

Value toValue(const YamlNode& n) {
  switch (n.kind) {
    case NodeKind::Null:
      return Value();
    case NodeKind::Scalar: {
      if (!n.plain) return Value(n.text);
      // YAML 1.1 booleans, without the one-letter forms that readers disagree on.
      if (n.text.size() > 1 && isTrueWord(n.text)) return Value(true);
      if (n.text.size() > 1 && isFalseWord(n.text)) return Value(false);
      double d = 0;
      if (parseYamlFloat(n.text, d) == Parsed::Ok) return Value(d);
      return Value(n.text);
    }
    case NodeKind::Sequence: {
      Value::List list;
      for (const auto& item : n.items) list.push_back(toValue(item));
      return Value(std::move(list));
    }
    case NodeKind::Mapping: {
      ValueMap map;
      for (const auto& [key, item] : n.entries) map[key] = toValue(item);
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Result<YamlNode> parseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    YamlTreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder)) return YamlNode{};
    return std::move(builder).result();
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error(e.msg);
    return Error("line " + std::to_string(e.mark.line + 1) + ", column " +
                 std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::bad_alloc&) {
    throw;  // running out of memory is the process's to report, not a fault in the text
  } catch (const std::exception& e) {
    return Error(std::string("cannot parse YAML: ") + e.what());
  }
}

void YamlFaults::wrongKind(const YamlNode& node, const YamlTarget& target,
                           std::string_view wanted) {
  if (first_) return;
  std::string message = "cannot read " + std::string(kindName(node));
  if (node.kind == NodeKind::Scalar) {
    constexpr size_t kShown = 40;
    message += " \"" + node.text.substr(0, kShown) + (node.text.size() > kShown ? "...\"" : "\"");
  }
  message += " into " + std::string(wanted);
  if (!target.key.empty()) message += " field \"" + std::string(target.key) + "\"";
  first_ = Error(atLine(node.line, message));
}

Status YamlFaults::status() const {
  if (first_) return *first_;
  return ok();
}

size_t matchYamlKey(const std::string_view* keys, size_t count, std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (!keys[i].empty() && keys[i] == key) return i;
  }
  return count;
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, std::string& out) {
  out.clear();
  if (n.kind == NodeKind::Null) return;
  if (n.kind != NodeKind::Scalar) return f.wrongKind(n, t, "text");
  out = n.text;
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, bool& out) {
  out = false;
  if (n.kind == NodeKind::Null) return;
  if (n.kind == NodeKind::Scalar && n.plain && isTrueWord(n.text)) {
    out = true;
  } else if (!(n.kind == NodeKind::Scalar && n.plain && isFalseWord(n.text))) {
    f.wrongKind(n, t, "boolean");
  }
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, int32_t& out) {
  decodeInteger(f, n, t, out, "integer");
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, uint32_t& out) {
  decodeInteger(f, n, t, out, "unsigned integer");
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, float& out) {
  decodeFloating(f, n, t, out, "single-precision number");
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t, double& out) {
  decodeFloating(f, n, t, out, "number");
}

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<std::string>& out) {
  out.reset();
  if (n.kind == NodeKind::Null) return;
  if (n.kind != NodeKind::Scalar) return f.wrongKind(n, t, "text");
  out = n.text;
}

void decodeYaml(YamlFaults&, const YamlNode& n, const YamlTarget&, Value& out) { out = toValue(n); }

void decodeYaml(YamlFaults& f, const YamlNode& n, const YamlTarget& t,
                std::optional<ValueMap>& out) {
  out.reset();
  if (n.kind == NodeKind::Null) return;
  if (n.kind != NodeKind::Mapping) return f.wrongKind(n, t, "map");
  out = std::get<ValueMap>(toValue(n).data);
}

}  // namespace orvel::codec::detail
