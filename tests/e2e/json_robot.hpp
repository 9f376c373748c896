#pragma once
// The tool with -json against the simulator, as a reader other than the tool sees its objects:
// one enrolled robot of a vendor fleet whose agent repository is a local one, and the checks of
// an object against the field table of its result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/json.hpp"
#include "models/results.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/process.hpp"
#include "support/samples.hpp"
#include "support/simulator.hpp"

namespace orvel::testing {

using codec::detail::JsonNode;

// The output as a reader other than the tool's own sees it (nlohmann's, event by event): keys in
// document order with duplicates kept, each number as it was written.
class NodeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonNode root;

  bool null() override { return put(JsonNode{}); }
  bool boolean(bool b) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return number(text); }
  bool string(string_t& s) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = s;
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool number(std::string text) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.text = std::move(text);
    return put(std::move(n));
  }
  // Where the next value goes: the root, an array's next item, or an object's member.
  JsonNode* place(JsonNode value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    JsonNode& parent = *open_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(value));
      return &parent.items.back();
    }
    parent.members.push_back({key_, std::move(value)});
    return &parent.members.back().value;
  }
  bool put(JsonNode value) {
    place(std::move(value));
    return true;
  }
  bool open(JsonNode::Kind kind) {
    JsonNode n;
    n.kind = kind;
    open_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<JsonNode*> open_;  // containers being filled; a container is only appended to
                                 // while it is the innermost one, so the pointers stay valid
  std::string key_;
};

inline std::optional<JsonNode> parseOutput(const std::string& text) {
  NodeBuilder builder;
  if (!nlohmann::json::sax_parse(text, &builder)) return std::nullopt;
  return std::move(builder.root);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};
template <class T>
struct IsVector<std::optional<std::vector<T>>> : std::true_type {
  using Item = T;
};

// Checks node against R's field table: every key it holds is declared, every declared key is
// there unless it may be left out, and each value has the kind of its member.
template <codec::Record R>
void expectMatchesTable(const JsonNode& node, const std::string& where);

template <class M>
void expectKind(const JsonNode& node, const std::string& where) {
  using Kind = JsonNode::Kind;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>) {
    EXPECT_EQ(node.kind, Kind::String) << where;
  } else if constexpr (std::is_same_v<M, bool>) {
    EXPECT_EQ(node.kind, Kind::Bool) << where;
  } else if constexpr (std::is_same_v<M, int32_t>) {
    EXPECT_EQ(node.kind, Kind::Number) << where;
    EXPECT_EQ(node.text.find_first_not_of("-0123456789"), std::string::npos) << where;
  } else if constexpr (IsVector<M>::value) {
    ASSERT_EQ(node.kind, Kind::Array) << where;
    using Item = typename IsVector<M>::Item;
    for (size_t i = 0; i < node.items.size(); ++i) {
      expectKind<Item>(node.items[i], where + "[" + std::to_string(i) + "]");
    }
  } else {
    expectMatchesTable<M>(node, where);
  }
}

template <codec::Record R>
void expectMatchesTable(const JsonNode& node, const std::string& where) {
  ASSERT_EQ(node.kind, JsonNode::Kind::Object) << where;
  std::map<std::string, const JsonNode*> members;
  for (const auto& m : node.members) {
    EXPECT_TRUE(members.emplace(m.key, &m.value).second) << where << ": " << m.key << " twice";
  }
  size_t declared = 0;
  codec::detail::forEachField<R>([&](const auto& field) {
    using M = std::remove_cvref_t<decltype(std::declval<R>().*(field.member))>;
    const std::string key(field.json);
    auto it = members.find(key);
    if (it == members.end()) {
      EXPECT_TRUE(field.flags & (codec::kOmitEmptyJson | codec::kOmitAbsentJson))
          << where << ": no " << key;
      return;
    }
    ++declared;
    expectKind<M>(*it->second, where + "." + key);
  });
  EXPECT_EQ(declared, members.size()) << where << ": keys that the table does not declare";
}

// The one object on standard output, checked against R's table.
template <codec::Record R>
JsonNode resultOf(const RunResult& r, const std::string& command) {
  auto parsed = parseOutput(r.out);
  EXPECT_TRUE(parsed.has_value()) << command << ": " << r.out;
  if (!parsed) return {};
  EXPECT_EQ(r.out.back(), '\n') << command;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << command << ": more than one line";
  expectMatchesTable<R>(*parsed, command);
  return *parsed;
}

inline const JsonNode* member(const JsonNode& node, const std::string& key) {
  for (const auto& m : node.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

inline std::string text(const JsonNode& node, const std::string& key) {
  const JsonNode* found = member(node, key);
  return found != nullptr && found->kind == JsonNode::Kind::String ? found->text : "<none>";
}

inline std::string number(const JsonNode& node, const std::string& key) {
  const JsonNode* found = member(node, key);
  return found != nullptr && found->kind == JsonNode::Kind::Number ? found->text : "<none>";
}

inline bool flag(const JsonNode& node, const std::string& key) {
  const JsonNode* found = member(node, key);
  EXPECT_NE(found, nullptr) << key;
  return found != nullptr && found->boolean;
}

struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Every regular file below dir (the .git directory of a clone left out), by path.
inline std::map<std::string, FileStamp> stamps(const std::string& dir) {
  std::map<std::string, FileStamp> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out[it->path().string()] = FileStamp{st.st_ino, st.st_mtim};
    }
  }
  return out;
}

inline constexpr const char* kJsonAccessToken = "json-access-token-secret";

// One enrolled robot of a vendor fleet whose agent repository is a local one.
class JsonRobot : public ::testing::Test {
 protected:
  // fleet: the simulator serves a fleet of one robot, "robot-001", whose fleet configuration
  // can be given a new revision.
  explicit JsonRobot(bool fleet = false) : fleet_(fleet), sim_(simulatorOptions()) {}

  std::vector<std::string> simulatorOptions() const {
    std::vector<std::string> options{"--port=0", "--integration-type=KEENON", "--vehicles=2",
                                     "--mqtt-id=json-robot", "--map-store=" + (work_ / "store")};
    if (fleet_) {
      options.push_back("--robots=1");
      options.push_back("--pins-file=" + (work_ / "pins"));
    }
    return options;
  }

  std::string pin() const {
    if (!fleet_) return sim_.pin();
    const std::string line = readText(work_ / "pins");
    const size_t space = line.find(' ');
    return line.substr(space + 1, line.find('\n') - space - 1);
  }

  void SetUp() override {
    std::filesystem::create_directories(work_ / "ws");
    std::filesystem::create_directories(work_ / "cwd/maps");
    const std::string repo = work_ / "keenon.git";
    ASSERT_EQ(git({"init", "-q", "--bare", "-b", "main", repo}).status, 0);
    ASSERT_EQ(git({"clone", "-q", repo, work_ / "scratch"}).status, 0);
    writeText(work_ / "scratch/README.md", "agent\n");
    ASSERT_EQ(git({"-C", work_ / "scratch", "add", "README.md"}).status, 0);
    ASSERT_EQ(git({"-C", work_ / "scratch", "-c", "user.name=A", "-c", "user.email=a@example.com",
                   "commit", "-qm", "agent"})
                  .status,
              0);
    ASSERT_EQ(git({"-C", work_ / "scratch", "push", "-q", "origin", "main"}).status, 0);
    repoUrl_ = "file://" + repo;
  }

  RunResult git(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", work_.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    return runProgram("/usr/bin/git", o);
  }

  RunResult run(std::vector<std::string> args, std::string input = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"ORVEL_HOST_OVERRIDE", sim_.url()},
             {"KEENON_REPO_HTTP_URL", repoUrl_},
             {"PACKAGE_PATH", work_ / "ws"},
             {"CONFIG_PATH", "config"},
             {"ROS_VERSION", "1"},
             {"LSAN_OPTIONS", "print_suppressions=0"}};
    o.input = std::move(input);
    o.cwd = work_ / "cwd";
    o.timeoutSeconds = 60;
    RunResult r = runOrvel(home_, o);
    EXPECT_EQ(r.out.find(kJsonAccessToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kJsonAccessToken), std::string::npos) << r.err;
    return r;
  }

  void enrol() {
    RunResult r = run({"init", "-pin", pin(), "-json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonNode result = resultOf<models::InitResult>(r, "init");
    EXPECT_TRUE(flag(result, "changed"));
    EXPECT_EQ(text(result, "fleet"), "demo-fleet");
    EXPECT_TRUE(sim_.printed("enrolled system " + text(result, "system"))) << sim_.output();
    EXPECT_EQ(lastLine(r.err), "System successfully setup\n");
  }

  TempDir work_;
  FakeHome home_;
  bool fleet_;
  Simulator sim_;
  std::string repoUrl_;
};

}  // namespace orvel::testing
