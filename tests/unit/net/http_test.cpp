#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/fake_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/process_state.hpp"
#include "support/raw_server.hpp"

namespace orvel::net {
namespace {

using orvel::testing::FakeRequest;
using orvel::testing::FakeService;
using orvel::testing::RawHttpServer;
using orvel::testing::RefusingPort;
using orvel::testing::ScopedEnv;
using orvel::testing::Scripted;
using orvel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Request get(const std::string& url, std::vector<Header> headers = {}) {
  return Request{"GET", url, std::move(headers), ""};
}

TEST(HttpStatusText, ComesFromTheStatusLineOrTheStandardPhrase) {
  struct Case {
    std::string statusLine;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 201 Created", "201 Created"},
      {"HTTP/1.1 200 Fine By Us", "200 Fine By Us"},
      {"HTTP/1.0 503 Come Back Later", "503 Come Back Later"},
      {"HTTP/1.1 404 ", "404 Not Found"},
      {"HTTP/1.1 401", "401 Unauthorized"},
      {"HTTP/1.1 299 ", "299"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawHttpServer server(c.statusLine + "\r\nX-Thing: a b \r\nContent-Length: 2\r\n\r\nhi");
    auto response = send(get(server.url() + "/x"), ClientKind::Map);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->statusText, c.expected);
    EXPECT_EQ(response->status, std::stoi(c.statusLine.substr(9, 3)));
    EXPECT_EQ(response->body, "hi");
    EXPECT_EQ(response->header("x-thing"), "a b");
    EXPECT_FALSE(response->bodyError.has_value());
  }
}

TEST(HttpStatusText, FakeServiceAnswers) {
  FakeService service;
  service.on("GET", "/created", Scripted{201, "made", {{"X-Id", "7"}}});
  for (ClientKind kind :
       {ClientKind::Direct, ClientKind::SkipTls, ClientKind::Agent, ClientKind::Map}) {
    auto created = send(get(service.url() + "/created"), kind);
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(created->statusText, "201 Created");
    EXPECT_EQ(created->body, "made");
    EXPECT_EQ(created->header("X-Id"), "7");

    auto missing = send(get(service.url() + "/nowhere"), kind);
    ASSERT_TRUE(missing.ok()) << missing.error().message();
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->statusText, "404 Not Found");
    EXPECT_EQ(missing->body, "not found");
  }
}

TEST(HttpRequest, HeadersGoOutOnceAndNoUserAgentOfItsOwn) {
  FakeService service;
  service.on("GET", "/r/verify/", Scripted{200, "ok"});
  auto response = send(get(service.url() + "/r/verify/?a=1", {{"X-Orvel-Setup-Token", "old"},
                                                              {"Content-Type", "text/plain"},
                                                              {"x-orvel-setup-token", "tok"}}),
                       ClientKind::Direct);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "ok");

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/r/verify/?a=1");
  EXPECT_EQ(seen[0].headerCount("X-Orvel-Setup-Token"), 1u);
  EXPECT_EQ(seen[0].header("X-Orvel-Setup-Token"), "tok");
  EXPECT_EQ(seen[0].headerCount("Content-Type"), 1u);
  EXPECT_FALSE(seen[0].hasHeader("User-Agent"));
  EXPECT_FALSE(seen[0].hasHeader("Content-Length"));
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpRequest, GivenUserAgentIsSentAsIs) {
  FakeService service;
  const std::string agent = "Mozilla/5.0 (platform; rv:gecko-version) Gecko/gecko-trail";
  auto response = send(get(service.url() + "/", {{"User-Agent", agent}}), ClientKind::Agent);
  ASSERT_TRUE(response.ok()) << response.error().message();
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headerCount("User-Agent"), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), agent);
}

TEST(HttpRequest, BodiesGoOutExactlyWithNoTypeAdded) {
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {"POST", ""},
      {"POST", "line1\r\nline2\0with nul"},
      {"PATCH", ""},
      {"PATCH", std::string("sealed\0blocks", 13)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    FakeService service;
    service.on(c.method, "/t/details/", Scripted{200, "done"});
    auto response =
        send(Request{c.method, service.url() + "/t/details/", {}, c.body}, ClientKind::Direct);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "done");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
    EXPECT_FALSE(seen[0].hasHeader("Expect"));
  }
}

TEST(HttpRequest, LineBreakInHeaderIsRefusedWithoutShowingTheValue) {
  FakeService service;
  auto response =
      send(get(service.url() + "/r/verify/", {{"X-Orvel-Setup-Token", "secret\r\nX-Injected: 1"}}),
           ClientKind::Direct);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Get \"" + service.url() +
                                            "/r/verify/\": invalid header field value for "
                                            "\"X-Orvel-Setup-Token\"");
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpRequest, ProxyComesFromTheEnvironment) {
  FakeService proxy;
  ScopedEnv httpProxy("http_proxy", proxy.url().c_str());
  ScopedEnv noProxy("no_proxy", "");
  ScopedEnv noProxyUpper("NO_PROXY", "");
  for (ClientKind kind :
       {ClientKind::Direct, ClientKind::SkipTls, ClientKind::Agent, ClientKind::Map}) {
    auto response = send(get("http://fleet.invalid/r/setup/"), kind);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "not found");
  }
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const FakeRequest& r : seen) EXPECT_EQ(r.path, "http://fleet.invalid/r/setup/");
}

TEST(HttpRedirect, SameOriginIsFollowedWithHeaders) {
  struct Case {
    int status;
    std::string method;  // of the second request
    std::string body;    // of the second request
  };
  const Case cases[] = {
      {301, "GET", ""},         {302, "GET", ""},         {303, "GET", ""},
      {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeService service;
    service.on("POST", "/r/setup/", Scripted{c.status, "", {{"Location", "/r/setup/v2"}}});
    service.on(c.method, "/r/setup/v2", Scripted{200, "landed"});
    Request request{
        "POST", service.url() + "/r/setup/", {{"X-Orvel-Setup-Token", "tok"}}, "payload"};
    auto response = send(request, ClientKind::Direct);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->statusText, "200 OK");
    EXPECT_EQ(response->body, "landed");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].path, "/r/setup/v2");
    EXPECT_EQ(seen[1].body, c.body);
    EXPECT_EQ(seen[1].header("X-Orvel-Setup-Token"), "tok");
    EXPECT_EQ(seen[1].headerCount("X-Orvel-Setup-Token"), 1u);
  }
}

TEST(HttpRedirect, OtherOriginOrMissingLocationIsReturned) {
  FakeService service;
  FakeService elsewhere;
  service.on("GET", "/away", Scripted{302, "moved", {{"Location", elsewhere.url() + "/steal"}}});
  service.on("GET", "/nowhere", Scripted{301, "no location"});
  service.on(
      "GET", "/scheme",
      Scripted{
          307, "", {{"Location", "https://127.0.0.1:" + std::to_string(service.port()) + "/x"}}});

  auto away =
      send(get(service.url() + "/away", {{"X-Orvel-Setup-Token", "tok"}}), ClientKind::Direct);
  ASSERT_TRUE(away.ok()) << away.error().message();
  EXPECT_EQ(away->statusText, "302 Found");
  EXPECT_EQ(away->body, "moved");
  EXPECT_EQ(away->header("Location"), elsewhere.url() + "/steal");
  EXPECT_TRUE(elsewhere.requests().empty());

  auto nowhere = send(get(service.url() + "/nowhere"), ClientKind::Map);
  ASSERT_TRUE(nowhere.ok()) << nowhere.error().message();
  EXPECT_EQ(nowhere->statusText, "301 Moved Permanently");
  EXPECT_EQ(nowhere->body, "no location");

  auto scheme = send(get(service.url() + "/scheme"), ClientKind::Map);
  ASSERT_TRUE(scheme.ok()) << scheme.error().message();
  EXPECT_EQ(scheme->status, 307);
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST(HttpRedirect, StopsAfterTenHops) {
  FakeService service;
  service.on("GET", "/loop", Scripted{302, "", {{"Location", "/loop"}}});
  auto response = send(get(service.url() + "/loop"), ClientKind::Direct);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(service.requests().size(), 11u);
}

TEST(HttpTls, SelfSignedCertificateOnlyPassesWithoutVerification) {
  FakeService service(true);
  service.on("GET", "/r/system/", Scripted{200, "secure"});
  const std::string url = service.url() + "/r/system/";
  for (ClientKind kind : {ClientKind::Direct, ClientKind::Agent, ClientKind::Map}) {
    auto refused = send(get(url), kind);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(), StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));
  }
  auto accepted = send(get(url), ClientKind::SkipTls);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->body, "secure");
  EXPECT_EQ(accepted->statusText, "200 OK");
}

TEST(HttpFailure, MessageNamesMethodAndUrlWithoutCredentials) {
  const RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  auto response =
      send(Request{"POST", "http://robot:s3cret@127.0.0.1:" + port + "/r/system/", {}, "pin"},
           ClientKind::Direct);
  ASSERT_FALSE(response.ok());
  const std::string& message = response.error().message();
  EXPECT_THAT(message, StartsWith("Post \"http://127.0.0.1:" + port + "/r/system/\": "));
  EXPECT_THAT(message, Not(HasSubstr("s3cret")));
  EXPECT_THAT(message, Not(HasSubstr("robot")));
  EXPECT_GT(message.size(),
            std::string("Post \"http://127.0.0.1:" + port + "/r/system/\": ").size());
}

TEST(HttpFailure, BodyCutShortAfterHeadersIsABodyError) {
  FakeService service;
  service.on("GET", "/t/gen.pgm", Scripted{200, std::string(10000, 'p'), {}, 0, true});
  auto response = send(get(service.url() + "/t/gen.pgm"), ClientKind::Map);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_THAT(response->bodyError->message(),
              StartsWith("Get \"" + service.url() + "/t/gen.pgm\": "));
  EXPECT_LT(response->body.size(), 10000u);
}

// The stall limit counts bytes: less than 1 KiB within the window fails the transfer on every
// client, whether nothing comes at all or a trickle does, well before the overall limits of 10 and
// 15 seconds; a slow transfer that keeps moving 1 KiB a window passes.
TEST(HttpFailure, StallLimitCountsBytesOnEveryClient) {
  ScopedEnv stall("ORVEL_STALL_TIMEOUT", "2");
  FakeService service;
  service.on("GET", "/silent", Scripted{200, "late", {}, 20000});
  // Two bytes a second: libcurl's own low-speed limit of one byte a second never fires on it.
  service.on("GET", "/drip", Scripted{.body = std::string(200, 'd'), .bytesPerSecond = 2});
  service.on("GET", "/steady", Scripted{.body = std::string(6000, 's'), .bytesPerSecond = 1536});
  struct Case {
    std::string path;
    bool passes;
    bool beforeHeaders;
  };
  const Case cases[] = {
      {"/silent", false, true}, {"/drip", false, false}, {"/steady", true, false}};
  const ClientKind kinds[] = {ClientKind::Direct, ClientKind::SkipTls, ClientKind::Agent,
                              ClientKind::Map};
  for (const Case& c : cases) {
    std::vector<std::future<std::pair<Result<Response>, std::chrono::milliseconds>>> runs;
    for (ClientKind kind : kinds) {
      runs.push_back(std::async(std::launch::async, [&service, path = c.path, kind] {
        const auto start = std::chrono::steady_clock::now();
        auto response = send(get(service.url() + path), kind);
        return std::make_pair(std::move(response),
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start));
      }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(c.path + " on client " + std::to_string(i));
      auto [response, elapsed] = runs[i].get();
      if (c.passes) {
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_FALSE(response->bodyError.has_value()) << response->bodyError->message();
        EXPECT_EQ(response->body.size(), 6000u);
        continue;
      }
      const std::string expected =
          "Get \"" + service.url() + c.path +
          "\": transfer stalled: less than 1 KiB moved in 2 seconds (ORVEL_STALL_TIMEOUT)";
      if (c.beforeHeaders) {
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().message(), expected);
      } else {
        ASSERT_TRUE(response.ok()) << response.error().message();
        ASSERT_TRUE(response->bodyError.has_value());
        EXPECT_EQ(response->bodyError->message(), expected);
        EXPECT_LT(response->body.size(), 200u);
      }
      // The message names the stall limit, not the overall ones: only the lower bound is timed.
      EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    }
  }
}

TEST(HttpFailure, InvalidStallSettingIsIgnored) {
  ScopedEnv stall("ORVEL_STALL_TIMEOUT", "1s");
  FakeService service;
  service.on("GET", "/slow", Scripted{200, "fine", {}, 2500});
  auto response = send(get(service.url() + "/slow"), ClientKind::Map);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "fine");
}

// The one slow test: the fixed 10 s limit of the agent, expiring once before and once after the
// headers, both at the same time. The service would answer only after ten minutes: the messages
// tell the overall limit from the stall limit (a minute by default) and the time from an earlier
// end, so no upper bound is needed that a loaded machine could overstep.
TEST(HttpFailure, AgentLimitBeforeAndAfterHeaders) {
  FakeService service;
  service.on("GET", "/r/schedules/", Scripted{200, "never", {}, 600000});
  service.on("GET", "/orvel/help", Scripted{200, std::string(100, 'h'), {}, 0, false, 600000});
  auto start = std::chrono::steady_clock::now();
  auto beforeHeaders = std::async(std::launch::async, [&] {
    return send(get(service.url() + "/r/schedules/"), ClientKind::Agent);
  });
  auto afterHeaders = std::async(std::launch::async, [&] {
    return send(get(service.url() + "/orvel/help"), ClientKind::Agent);
  });
  auto before = beforeHeaders.get();
  auto after = afterHeaders.get();
  auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(before.ok());
  EXPECT_THAT(before.error().message(),
              StartsWith("Get \"" + service.url() + "/r/schedules/\": Operation timed out"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->status, 200);
  ASSERT_TRUE(after->bodyError.has_value());
  EXPECT_THAT(after->bodyError->message(), HasSubstr("Operation timed out"));
  EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
}

TEST(HttpStreaming, OkBodyGoesToTheReceiverOthersToTheResponse) {
  std::string image(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  FakeService service;
  service.on("GET", "/t/gen.pgm", Scripted{200, image});
  service.on("GET", "/t/denied", Scripted{403, "no token"});

  std::string received;
  int chunks = 0;
  auto receive = [&](std::string_view chunk) -> Status {
    received.append(chunk);
    ++chunks;
    return ok();
  };
  auto response = sendStreaming(get(service.url() + "/t/gen.pgm"), ClientKind::Map, receive);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  EXPECT_FALSE(response->bodyError.has_value());
  EXPECT_TRUE(received == image);
  EXPECT_GT(chunks, 1);

  received.clear();
  chunks = 0;
  auto denied = sendStreaming(get(service.url() + "/t/denied"), ClientKind::Map, receive);
  ASSERT_TRUE(denied.ok()) << denied.error().message();
  EXPECT_EQ(denied->statusText, "403 Forbidden");
  EXPECT_EQ(denied->body, "no token");
  EXPECT_EQ(chunks, 0);
}

TEST(HttpStreaming, ReceiverErrorAbortsAndComesBackUnchanged) {
  FakeService service;
  service.on("GET", "/t/gen.pgm", Scripted{200, std::string(1024 * 1024, 'p')});
  int calls = 0;
  auto response = sendStreaming(get(service.url() + "/t/gen.pgm"), ClientKind::Map,
                                [&](std::string_view) -> Status {
                                  ++calls;
                                  return Error("write disk: No space left on device");
                                });
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_EQ(response->bodyError->message(), "write disk: No space left on device");
  EXPECT_EQ(calls, 1);
}

TEST(HttpStreaming, FollowedRedirectBodyIsNotStreamed) {
  FakeService service;
  service.on("GET", "/t/gen.pgm", Scripted{302, "redirect text", {{"Location", "/t/v2.pgm"}}});
  service.on("GET", "/t/v2.pgm", Scripted{200, "P5 image"});
  std::string received;
  auto response = sendStreaming(get(service.url() + "/t/gen.pgm"), ClientKind::Map,
                                [&](std::string_view chunk) -> Status {
                                  received.append(chunk);
                                  return ok();
                                });
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(received, "P5 image");
  EXPECT_TRUE(response->body.empty());
}

}  // namespace
}  // namespace orvel::net
