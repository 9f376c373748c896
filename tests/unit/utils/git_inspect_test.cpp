// The code host an SSH repository address connects to.

#include "utils/git_inspect.hpp"

#include <gtest/gtest.h>

namespace orvel::utils {
namespace {

// A port left out means 22, in the scp-like form and in the URL form alike. The brackets around an
// IPv6 address belong to the URL and are dropped from the host.
TEST(SshHostOf, ReadsBothAddressForms) {
  struct Case {
    std::string url;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"git@github.com:orvel-robotics/integrations/keenon.git", "github.com", 22},
      {"github.com:org/repo.git", "github.com", 22},
      {"ssh://git@code.example:2222/org/repo.git", "code.example", 2222},
      {"ssh://code.example/org/repo.git", "code.example", 22},
      {"ssh://robot@127.0.0.1:40022/tmp/repos/keenon.git", "127.0.0.1", 40022},
      {"ssh://git@[::1]:2222/repo.git", "::1", 2222},
      {"git+ssh://git@code.example/repo.git", "code.example", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto host = SshHostOf(c.url);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->host, c.host);
    EXPECT_EQ(host->port, c.port);
  }
  // In "./dir:with/colon" a slash precedes the colon, which makes it a local path. The last two
  // have the SSH form but fail on a port above 65535 and on an empty host.
  for (const char* notSsh :
       {"https://github.com/org/repo.git", "/srv/repos/keenon.git", "./dir:with/colon",
        "ssh://git@code.example:99999/repo.git", "ssh://:22/repo.git"}) {
    EXPECT_FALSE(SshHostOf(notSsh).has_value()) << notSsh;
  }
}

}  // namespace
}  // namespace orvel::utils
