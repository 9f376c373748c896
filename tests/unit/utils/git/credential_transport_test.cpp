// Where the access token may go: the address as written after the user's rewriting decides.

#include <gtest/gtest.h>

#include "utils/git/common.hpp"
#include "utils/git/credentials.hpp"

namespace orvel::utils::git {
namespace {

TEST(CredentialTransport, LoopbackHostsAsWritten) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"localhost.", false},
      {"my.localhost", false},
      {"localhost.example", false},
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"::1", false},
      {"", false},
      {"10.0.0.1", false},
      {"mirror.example.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(CredentialTransport, PlainHttpCarriesCredentialsOnlyToLoopback) {
  struct Case {
    std::string url;
    bool sendsToken;  // a vendor type; false: the public agents, which send none
    bool allowed;
  };
  const Case cases[] = {
      {"https://git.example.org/org/agent.git", true, true},
      {"HTTPS://git.example.org/org/agent.git", true, true},
      {"ssh://git@git.example.org/org/agent.git", true, true},
      {"git@git.example.org:org/agent.git", true, true},
      {"file:///srv/git/agent.git", true, true},
      {"/srv/git/agent.git", true, true},
      {"http://127.0.0.1:8080/agent.git", true, true},
      {"http://localhost/agent.git", true, true},
      {"http://[::1]:9000/agent.git", true, true},
      {"http://user@127.0.0.1/agent.git", true, true},
      {"http://git.example.org/org/agent.git", true, false},
      {"HTTP://git.example.org/org/agent.git", true, false},
      {"http://git.example.org/org/agent.git", false, true},
      {"http://reader:secret@git.example.org/agent.git", false, false},
      {"http://reader@git.example.org/agent.git", false, true},
      // The host is what follows the last "@" of the authority, not what a path or query holds.
      {"http://127.0.0.1@git.example.org/agent.git", true, false},
      {"http://git.example.org/127.0.0.1/agent.git", true, false},
      {"http://git.example.org?@127.0.0.1/agent.git", true, false},
      {"http://git.example.org#@127.0.0.1/agent.git", true, false},
      // Addresses that parsers read differently count as remote.
      {"http://a@b@127.0.0.1/agent.git", true, false},
      {"http://127.0.0.1:80x/agent.git", true, false},
      {"http://[::1/agent.git", true, false},
  };
  for (const Case& c : cases) {
    Transfer t;
    t.sendBasic = c.sendsToken;
    Status status = checkCredentialTransport(c.url, t);
    EXPECT_EQ(status.ok(), c.allowed) << c.url;
    if (!status.ok()) {
      EXPECT_NE(status.error().message().find("is not sent over plain http"), std::string::npos);
      EXPECT_NE(status.error().message().find("https"), std::string::npos);
      EXPECT_EQ(status.error().message().find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvel::utils::git
