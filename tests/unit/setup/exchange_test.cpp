/*
 * Drives the setup exchange against local listeners: fetching the sealed configuration with GET,
 * posting an envelope back, and downloading the device configuration into a file. A test scripts
 * an answer on the fake service, or points site_ at another listener or a refusing port, and then
 * calls client(), which builds a fresh service client from the fixture's current fields. Changes
 * to site_, skipTls_ and log_ therefore have to come before that call. The tests then check the
 * returned status, the captured console text, the recorded request or the directory contents. All
 * of them share one key pair, so what sealed() encrypts can be opened by the call under test.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.hpp"
#include "models/constants.hpp"
#include "models/envelope.hpp"
#include "setup/requests.hpp"
#include "support/enrolment.hpp"
#include "support/fake_service.hpp"
#include "support/golden.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace orvel::setup {
namespace {

using testing::FakeRequest;
using testing::FakeService;
using ::testing::HasSubstr;
using testing::listDir;
using testing::modeOf;
using testing::readGolden;
using testing::readText;
using testing::Scripted;
using ::testing::StartsWith;
using testing::StdoutCapture;
using testing::TempDir;
using testing::writeText;

const std::string kToken = "setup-token-0123";

// One key pair for the whole program: generating one takes a noticeable moment.
const models::SystemConfiguration& enrolledSystem() {
  // The static local is built on the first call and then shared by reference, so it is const: a
  // test that changed it would affect those that run later.
  static const models::SystemConfiguration system = [] {
    models::SystemConfiguration s;
    s.UUID = "sys-42";
    s.Token = "record-token-9876";
    s.PublicKey = testing::testKeys().publicPem;
    s.PrivateKey = testing::testKeys().privatePem;
    // loadKeys() comes after both PEM fields are filled in. EXPECT_TRUE is used because
    // GoogleTest's ASSERT macros need a function returning void, and this lambda returns the
    // system.
    EXPECT_TRUE(s.loadKeys().ok());
    return s;
  }();
  return system;
}

// Encrypts with the shared system, so the result is an envelope that GetConfiguration can open
// when given enrolledSystem(). If encryption fails, the failure is recorded and an empty string
// comes back, because a failed result must not be dereferenced.
std::string sealed(std::string_view text) {
  auto envelope = enrolledSystem().EncryptString(text);
  EXPECT_TRUE(envelope.ok());
  return envelope.ok() ? *envelope : std::string();
}

// Run parameters aimed at a fake service, as setup has them after pointing Site at the record.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { site_ = service_.url(); }
  // The service client as the command builds it from these options.
  models::Service client() const {
    // Built anew on each call, so a change to site_, skipTls_ or log_ takes effect with the next
    // client() and not on one already handed out.
    models::RunParams params;
    params.Site = site_;
    params.InsecureSkipVerify = skipTls_;
    params.Log = log_;
    return models::Service(params, std::nullopt);
  }
  // The one request the operation made.
  FakeRequest onlyRequest() {
    const auto requests = service_.requests();
    EXPECT_EQ(requests.size(), 1u);
    // The size check above does not stop the test, so an empty list must not reach front(). A
    // blank FakeRequest makes the caller's comparisons fail instead.
    return requests.empty() ? FakeRequest{} : requests.front();
  }

  // Checks the count as well as the value, since a header sent twice could still show the right
  // value when looked up by name. The token is a parameter because fetch and post send the
  // caller's token while the download sends the one in the record.
  static void expectCommonHeaders(const FakeRequest& r, const std::string& token) {
    EXPECT_EQ(r.headerCount("X-Orvel-Setup-Token"), 1u);
    EXPECT_EQ(r.header("X-Orvel-Setup-Token"), token);
    EXPECT_EQ(r.headerCount("User-Agent"), 1u);
    EXPECT_EQ(r.header("User-Agent"), models::kPlaceholderUserAgent);
  }

  testing::HostOverrideCleared noOverride_;
  FakeService service_;
  std::string site_;
  bool skipTls_ = false;
  bool log_ = false;
  // With false the writes go to disk, which the download tests rely on when they read the file
  // back.
  base::ChangeList changes_{false};
};

TEST_F(ExchangeTest, FetchOpensAndDecodesTheConfiguration) {
  const std::string json = readGolden("records/full.input.json");
  // Status 200 with a sealed body is the one combination here that lets the fetch succeed. The
  // path must match the route the client asks for.
  service_.on("GET", "/r/setup/", Scripted{200, sealed(json)});
  StdoutCapture out;
  auto conf = GetConfiguration(kToken, client(), enrolledSystem());
  EXPECT_EQ(out.take(), "");
  ASSERT_TRUE(conf.ok()) << conf.error().message();
  // Writing the decoded record back as JSON compares all its written fields at once. The golden
  // file ends in a newline that writeJson does not add, hence the "\n".
  EXPECT_EQ(codec::writeJson(*conf) + "\n", readGolden("records/full.json"));

  const FakeRequest r = onlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/r/setup/");
  EXPECT_EQ(r.bodySize, 0u);
  expectCommonHeaders(r, kToken);
}

TEST_F(ExchangeTest, FetchFailuresByStatus) {
  // 401 is the only status with its own message. 201 and 204 are listed because they count as
  // success in HTTP, yet the fetch accepts 200 alone.
  const std::pair<int, const char*> cases[] = {
      {401, "wrong PIN"},
      {403, "something went wrong"},
      {404, "something went wrong"},
      {500, "something went wrong"},
      {201, "something went wrong"},
      {204, "something went wrong"},
  };
  for (const auto& [status, message] : cases) {
    // A valid envelope in the body shows that only the status decides.
    service_.on("GET", "/r/setup/", Scripted{status, sealed(R"({"fleet":"f"})")});
    StdoutCapture out;
    auto conf = GetConfiguration(kToken, client(), enrolledSystem());
    EXPECT_EQ(out.take(), "") << status;
    ASSERT_FALSE(conf.ok()) << status;
    EXPECT_EQ(conf.error().message(), message) << status;
  }
}

TEST_F(ExchangeTest, FetchPassesEnvelopeAndDecoderErrorsOnUnchanged) {
  const auto& system = enrolledSystem();
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The cases fail at successive stages. An empty body has length 0, a multiple of 344, so it
  // opens to empty text and the JSON parser complains. The plain text is 23 characters long, which
  // is no multiple of 344, so opening fails. The last body opens properly and is valid JSON, but
  // its uuid is the number 7 where text is expected.
  const Case cases[] = {
      {"empty body opens to empty text", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"not an envelope", "plain text, no envelope",
       "error decrypting data - envelope length 23 is not a multiple of 344"},
      {"wrong kind inside", sealed(R"({"vehicles":[{"uuid":7}]})"),
       R"(cannot read number into text field "uuid")"},
  };
  for (const Case& c : cases) {
    service_.on("GET", "/r/setup/", Scripted{200, c.body});
    auto conf = GetConfiguration(kToken, client(), system);
    ASSERT_FALSE(conf.ok()) << c.name;
    EXPECT_EQ(conf.error().message(), c.message) << c.name;
  }
}

TEST_F(ExchangeTest, FetchWithoutResponseReturnsTheTransportError) {
  const testing::RefusingPort refusing;
  // Has to precede client(), which copies site_ into the run parameters. SetUp() had pointed it at
  // the fake service.
  site_ = refusing.url();
  auto conf = GetConfiguration(kToken, client(), enrolledSystem());
  ASSERT_FALSE(conf.ok());
  EXPECT_THAT(conf.error().message(), HasSubstr("/r/setup/"));
}

// The fake service's server library drops a header without a value, so this one listens on a raw
// socket and keeps the request head as it came.
class RawListener {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname() reads it back for
  // the URL. Connections are queued from listen() on, so a client may connect before the thread
  // reaches accept().
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serveOne(); });
  }
  // Also has to work when no client ever connected: the thread is then still blocked in accept(),
  // and shutting the listening socket down wakes it on Linux. Without that the join would wait
  // forever.
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread cannot use a number that the process
    // has meanwhile given to another file.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // The head of the one request served, once it has been answered.
  const std::string& head() {
    // Joining first makes the read of head_ free of a data race, because serveOne() appends to it
    // on the other thread. The call blocks until the request has been answered; later calls find
    // nothing to join and return the same text.
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serveOne() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    // Reached when the destructor shuts the socket down before a client has come; head_ then stays
    // empty.
    if (conn < 0) return;
    char buf[4096];
    // TCP may deliver the head in several pieces, so the search for the blank line that ends it
    // runs over everything gathered so far, not just the latest read.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    // 401 gives the caller a result that cannot be mistaken for a transport error: the fetch turns
    // it into "wrong PIN". A zero length and the close tell the client that nothing more follows.
    const std::string reply =
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  }

  int fd_ = -1;
  std::string url_;
  std::string head_;
  std::thread thread_;
};

TEST_F(ExchangeTest, EmptyTokenIsSentAsAnEmptyHeader) {
  RawListener raw;
  site_ = raw.url();
  auto conf = GetConfiguration("", client(), enrolledSystem());
  ASSERT_FALSE(conf.ok());
  EXPECT_EQ(conf.error().message(), "wrong PIN");
  // Taken after the fetch has returned, since head() waits for the request to be served.
  const std::string head = raw.head();
  // The pattern allows only spaces between the colon and the line end, so a missing header and one
  // with a value both fail.
  EXPECT_THAT(head, ::testing::ContainsRegex("\r\nX-Orvel-Setup-Token: *\r\n")) << head;
}

TEST_F(ExchangeTest, PostSendsTheEnvelopeAsText) {
  service_.on("POST", "/r/setup/", Scripted{200, "ignored"});
  const std::string envelope = sealed(readGolden("records/full.json"));
  // Logging is on for the client and the call alike, and the console must still stay empty: the
  // body of a 200 answer is not printed.
  log_ = true;
  StdoutCapture out;
  const Status st = SendToFMS(envelope, kToken, client(), log_);
  EXPECT_EQ(out.take(), "");
  ASSERT_TRUE(st.ok()) << st.error().message();
  const FakeRequest r = onlyRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/r/setup/");
  EXPECT_EQ(r.body, envelope);
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  expectCommonHeaders(r, kToken);
}

TEST_F(ExchangeTest, PostFailuresByStatusAndLogging) {
  struct Case {
    int status;
    bool log;
    const char* message;
    const char* printed;
  };
  // Any status but 200 is reported with its code and reason. The service's text is printed for 400
  // with logging on and in no other row: 400 without logging, and 401 or 500 with it, print
  // nothing.
  const Case cases[] = {
      {400, false, "got a 400 Bad Request response", ""},
      {400, true, "got a 400 Bad Request response", "fleet uuid unknown\n"},
      {201, true, "got a 201 Created response", ""},
      {204, false, "got a 204 No Content response", ""},
      {401, true, "got a 401 Unauthorized response", ""},
      {500, true, "got a 500 Internal Server Error response", ""},
  };
  for (const Case& c : cases) {
    // A 204 answer carries no body in HTTP, so the script gives it none.
    const std::string body = c.status == 204 ? "" : "fleet uuid unknown";
    service_.on("POST", "/r/setup/", Scripted{c.status, body});
    StdoutCapture out;
    // The client is built with log_ still false, so the printing seen here follows the log
    // argument alone.
    const Status st = postEnvironment(kToken, client(), "envelope", c.log);
    EXPECT_EQ(out.take(), c.printed) << c.status << " log " << c.log;
    ASSERT_FALSE(st.ok()) << c.status;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST_F(ExchangeTest, PostWithoutResponseReturnsTheTransportError) {
  const testing::RefusingPort refusing;
  site_ = refusing.url();
  const Status st = SendToFMS("envelope", kToken, client(), true);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("/r/setup/"));
}

TEST_F(ExchangeTest, SkipTlsIsAnnouncedOnceBeforeEachRequest) {
  // All three operations run under one capture, and the expected text holds one notice for each.
  // The download's success line comes after its own notice, which shows that the notice is printed
  // before the work is done.
  skipTls_ = true;
  service_.on("GET", "/r/setup/", Scripted{200, sealed("{}")});
  service_.on("POST", "/r/setup/", Scripted{200, ""});
  service_.on("GET", "/r/export-opc/sys-42", Scripted{200, "doc"});
  TempDir dir;
  StdoutCapture out;
  EXPECT_TRUE(GetConfiguration(kToken, client(), enrolledSystem()).ok());
  EXPECT_TRUE(SendToFMS("e", kToken, client(), false).ok());
  EXPECT_TRUE(DownloadDeviceConfiguration(enrolledSystem(), dir.path(), client(), changes_).ok());
  EXPECT_EQ(out.take(),
            "skipping TLS\nskipping TLS\nskipping TLS\n"
            "Device configuration downloaded successfully\n");
  EXPECT_EQ(service_.requests().size(), 3u);
}

// Byte values that a text-only path would lose: NUL, CR LF, invalid UTF-8.
const std::string kDeviceDocument = std::string("opc:\r\n  id: \"x\"\n\0\xff\xfe end", 24);

TEST_F(ExchangeTest, DownloadStoresTheBodyByteForByte) {
  // kDeviceDocument is built with an explicit length because a plain literal would end at the
  // embedded NUL. The literal has 23 characters, so length 24 also takes in its terminating NUL,
  // and the stored file must hold that byte too.
  service_.on("GET", "/r/export-opc/sys-42", Scripted{200, kDeviceDocument});
  TempDir dir;
  // With the umask cleared, the 0600 checked below can only come from the mode the download asks
  // for. The umask belongs to the whole process, so it is put back before the first ASSERT, which
  // could leave the test early.
  const mode_t savedUmask = ::umask(0);
  StdoutCapture out;
  // The token comes from the record, not from the caller.
  const Status st =
      DownloadDeviceConfiguration(enrolledSystem(), dir.path() + "//", client(), changes_);
  const std::string console = out.take();
  ::umask(savedUmask);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(console, "Device configuration downloaded successfully\n");
  const std::string file = dir / "device_configuration.yaml";
  EXPECT_EQ(readText(file), kDeviceDocument);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device_configuration.yaml"});

  const FakeRequest r = onlyRequest();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/r/export-opc/sys-42");
  expectCommonHeaders(r, enrolledSystem().Token);
}

TEST_F(ExchangeTest, DownloadReplacesTheWholeEarlierFile) {
  TempDir dir;
  const std::string file = dir / "device_configuration.yaml";
  // Much longer than either new body, so bytes left over from an overwrite without truncation
  // would show in the comparison.
  writeText(file, std::string(50000, 'o'));
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // The first pass turns 0644 into 0640 by dropping the bits for others, and the second finds 0640
  // and must leave it alone. The empty body shows that an empty answer still replaces the file.
  for (const std::string& body : {std::string("short: 1\n"), std::string()}) {
    service_.on("GET", "/r/export-opc/sys-42", Scripted{200, body});
    StdoutCapture out;
    ASSERT_TRUE(DownloadDeviceConfiguration(enrolledSystem(), dir.path(), client(), changes_).ok());
    EXPECT_EQ(readText(file), body);
    // The export may hold broker credentials: the owner's and group's bits stay, others' go.
    EXPECT_EQ(modeOf(file), 0640u);
  }
  // Also shows that no temporary file stays behind next to the target.
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device_configuration.yaml"});
}

TEST_F(ExchangeTest, FailedDownloadLeavesNoFileOrTheEarlierOne) {
  struct Case {
    const char* name;
    Scripted answer;
    std::string dirName;  // below the test directory; "" for the directory itself
    const char* messageStart;
  };
  // The message tells the stage: a status other than 200 is a download error, a body that breaks
  // off after a 200 is a write error, and a directory that does not exist is a creation error.
  const Case cases[] = {
      {"not found", Scripted{404, "no such system"}, "",
       "error downloading device configuration - 404 Not Found"},
      {"server error", Scripted{500, ""}, "",
       "error downloading device configuration - 500 Internal Server Error"},
      {"created is not ok", Scripted{201, "doc"}, "",
       "error downloading device configuration - 201 Created"},
      {"body cut short", Scripted{200, std::string(200000, 'z'), {}, 0, true}, "",
       "error writing device configuration to file - "},
      {"directory missing", Scripted{200, "doc"}, "missing",
       "error creating device configuration file - "},
  };
  // Every case runs twice, without and with a file already in place, and each run gets a fresh
  // directory so that the listing shows this run's leftovers alone.
  for (const bool earlier : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", earlier file" : ", no earlier file"));
      TempDir dir;
      const std::string file = dir / "device_configuration.yaml";
      if (earlier) writeText(file, "earlier: document\n");
      service_.on("GET", "/r/export-opc/sys-42", c.answer);
      StdoutCapture out;
      const Status st = DownloadDeviceConfiguration(
          enrolledSystem(), c.dirName.empty() ? dir.path() : dir / c.dirName, client(), changes_);
      EXPECT_EQ(out.take(), "");
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), StartsWith(c.messageStart));
      // For the missing directory the earlier file lies in the parent, so the listing also shows
      // that "missing" was not created.
      if (earlier) {
        EXPECT_EQ(readText(file), "earlier: document\n");
        EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device_configuration.yaml"});
      } else {
        EXPECT_TRUE(listDir(dir.path()).empty());
      }
    }
  }
}

TEST_F(ExchangeTest, DownloadFailingToWriteKeepsTheEarlierFile) {
  service_.on("GET", "/r/export-opc/sys-42", Scripted{200, std::string(100000, 'd')});
  TempDir dir;
  const std::string file = dir / "device_configuration.yaml";
  writeText(file, "earlier: document\n");
  // The body has 100000 bytes and the limit is 1000, so the write fails partway. The callback
  // returns text, and "ok" on an unexpected success fails the prefix check below.
  const std::string message = testing::withFileSizeLimit(1000, [&] {
    const Status st = DownloadDeviceConfiguration(enrolledSystem(), dir.path(), client(), changes_);
    return st.ok() ? std::string("ok") : st.error().message();
  });
  EXPECT_THAT(message, StartsWith("error writing device configuration to file - "));
  // This is the system's text for EFBIG, so the cause of the failed write reaches the caller.
  EXPECT_THAT(message, HasSubstr("File too large"));
  EXPECT_EQ(readText(file), "earlier: document\n");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"device_configuration.yaml"});
}

TEST_F(ExchangeTest, DownloadWithoutResponse) {
  const testing::RefusingPort refusing;
  site_ = refusing.url();
  TempDir dir;
  const Status st = DownloadDeviceConfiguration(enrolledSystem(), dir.path(), client(), changes_);
  ASSERT_FALSE(st.ok());
  // Unlike the fetch and post tests, this one expects the operation's own prefix in front of the
  // transport error.
  EXPECT_THAT(st.error().message(), StartsWith("error downloading device configuration - "));
  EXPECT_THAT(st.error().message(), HasSubstr("/r/export-opc/sys-42"));
  EXPECT_TRUE(listDir(dir.path()).empty());
}

}  // namespace
}  // namespace orvel::setup
