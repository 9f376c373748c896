// The bound on answers held in memory, and exceptions raised while an answer arrives: both are
// handled in the body callback, so they are tested with small limits against the fake service.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "net/http.hpp"
#include "support/fake_service.hpp"

namespace orvel::net {
namespace {

using orvel::testing::FakeService;
using orvel::testing::Scripted;

TEST(BodyLimit, AnswersHeldInMemoryStopAtTheLimit) {
  struct Case {
    std::string name;
    Scripted answer;
    uint64_t limit;
    bool streamed;      // sent with sendStreaming
    std::string error;  // "" for success
  };
  const std::string limitKiB = "answer body exceeds the limit of 1 KiB";
  const Case cases[] = {
      {"exactly the limit", Scripted{200, std::string(1024, 'a')}, 1024, false, ""},
      {"one byte more", Scripted{200, std::string(1025, 'a')}, 1024, false, limitKiB},
      {"no length, never ending", Scripted{.body = "abc", .endless = true}, 1024, false, limitKiB},
      {"error body", Scripted{500, std::string(4096, 'e')}, 1024, false, limitKiB},
      {"error body while streaming", Scripted{404, std::string(4096, 'e')}, 1024, true, limitKiB},
      {"streamed 200 is not held", Scripted{200, std::string(4096, 's')}, 1024, true, ""},
      {"limit in mebibytes", Scripted{.body = "abc", .endless = true}, 3 << 20, false,
       "answer body exceeds the limit of 3 MiB"},
      {"limit of no round size", Scripted{200, std::string(2000, 'a')}, 1500, false,
       "answer body exceeds the limit of 1500 bytes"},
      {"headers count too", Scripted{200, "ok", {{"X-Padding", std::string(2048, 'p')}}}, 1024,
       false, "answer headers exceed the limit of 1 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.on("GET", "/answer", c.answer);
    Request request{.method = "GET", .url = service.url() + "/answer", .bodyLimit = c.limit};
    std::string streamed;
    auto onChunk = [&](std::string_view chunk) -> Status {
      streamed.append(chunk);
      return ok();
    };
    auto response = c.streamed ? sendStreaming(request, ClientKind::Map, onChunk)
                               : send(request, ClientKind::Map);
    if (c.error.empty()) {
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_FALSE(response->bodyError);
      EXPECT_EQ(c.streamed ? streamed : response->body, c.answer.body);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message(), "Get \"" + request.url + "\": " + c.error);
    }
  }
}

TEST(BodyLimit, DefaultLimitIs64MiB) {
  FakeService service;
  service.on("GET", "/answer", Scripted{.body = "x", .endless = true});
  const Request request{.method = "GET", .url = service.url() + "/answer"};
  auto response = send(request, ClientKind::Map);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "Get \"" + request.url + "\": answer body exceeds the limit of 64 MiB");
}

// An exception from the receiver must not unwind through libcurl: it comes out of the call once
// the transfer has been ended, with its type.
TEST(BodyLimit, ExceptionsWhileReceivingComeOutOfTheCall) {
  FakeService service;
  service.on("GET", "/answer", Scripted{200, std::string(100000, 'x')});
  const Request request{.method = "GET", .url = service.url() + "/answer"};
  EXPECT_THROW((void)sendStreaming(request, ClientKind::Map,
                                   [](std::string_view) -> Status { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_THROW((void)sendStreaming(
                   request, ClientKind::Map,
                   [](std::string_view) -> Status { throw std::runtime_error("disk on fire"); }),
               std::runtime_error);
  // The client works as before afterwards.
  auto response = send(request, ClientKind::Map);
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->body.size(), 100000u);
}

}  // namespace
}  // namespace orvel::net
