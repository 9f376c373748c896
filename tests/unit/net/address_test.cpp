// Addresses with credentials: how each is split, and what of it may be printed. One table of the
// forms an operator, a proxy variable or a Git configuration can hold.

#include "net/address.hpp"

#include <gtest/gtest.h>

namespace orvel::net {
namespace {

TEST(SplitAddress, FindsWhereItConnectsAndWhetherItHoldsAPassword) {
  struct Case {
    std::string address;
    AddressForm form;
    std::string scheme, user, host, port;
    bool hasPassword;
    bool ipLiteral;
  };
  const Case cases[] = {
      {"https://app.orvel-fms.example.com", AddressForm::Url, "https", "",
       "app.orvel-fms.example.com", "443", false, false},
      {"http://127.0.0.1:8080", AddressForm::Url, "http", "", "127.0.0.1", "8080", false, true},
      {"HTTP://127.0.0.1:8080/", AddressForm::Url, "http", "", "127.0.0.1", "8080", false, true},
      {"http://[::1]:9000", AddressForm::Url, "http", "", "::1", "9000", false, true},
      {"https://user:pw@host.example:8443/base", AddressForm::Url, "https", "user", "host.example",
       "8443", true, false},
      {"https://user@host.example/x.git", AddressForm::Url, "https", "user", "host.example", "443",
       false, false},
      {"https://orvel-cli:tok%40en@code.example/org/repo.git", AddressForm::Url, "https",
       "orvel-cli", "code.example", "443", true, false},
      {"https://u:@host.example/x.git", AddressForm::Url, "https", "u", "host.example", "443", true,
       false},
      {"robot:s3cret@proxy.local:3128", AddressForm::UrlOrHttp, "http", "robot", "proxy.local",
       "3128", true, false},
      {"git@code.example:org/x.git", AddressForm::UrlOrScp, "ssh", "git", "code.example", "22",
       false, false},
      {"code_host:org/x.git", AddressForm::UrlOrScp, "ssh", "", "code_host", "22", false, false},
      {"u_1:p@ss@code.example:org/x.git", AddressForm::UrlOrScp, "ssh", "u_1", "code.example", "22",
       true, false},
      // A scheme and a colon make a URL, with one slash too, as libcurl reads it.
      {"http:/user:pw@host.example/x.git", AddressForm::UrlOrScp, "http", "user", "host.example",
       "80", true, false},
      {"ssh://git@[fd00::1]:2222/org/x.git", AddressForm::UrlOrScp, "ssh", "git", "fd00::1", "2222",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = splitAddress(c.address, c.form);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->scheme, c.scheme);
    EXPECT_EQ(address->user, c.user);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->hasPassword, c.hasPassword);
    EXPECT_EQ(address->ipLiteral, c.ipLiteral);
  }
  EXPECT_EQ(splitAddress("u_1:p@ss@code.example:org/x.git", AddressForm::UrlOrScp)->password,
            "p@ss");
  // Scheme-like starts that no URL reader takes are not read as Git's scp-like form either.
  for (const char* bad : {"", "app", "://nohost", "https://", "/srv/git/x.git",
                          "code.example:org/x.git", "u:p@code.example:org/x.git"}) {
    EXPECT_FALSE(splitAddress(bad, AddressForm::UrlOrScp).has_value()) << bad;
  }
}

TEST(ShownAddress, LeavesNoCredentialInWhatIsPrinted) {
  struct Case {
    std::string address;
    AddressForm form;
    std::string shown;
  };
  const std::string unreadable(kUnreadableAddress);
  const Case cases[] = {
      // Nothing to hide: as written.
      {"http://127.0.0.1:8080", AddressForm::Url, "http://127.0.0.1:8080"},
      {"https://app.example.com/path?q=1", AddressForm::Url, "https://app.example.com/path?q=1"},
      {"/srv/git/x.git", AddressForm::UrlOrScp, "/srv/git/x.git"},
      {"git@code.example:org/x.git", AddressForm::UrlOrScp, "git@code.example:org/x.git"},
      // User only, user and password, percent-encoded parts, IPv6 hosts.
      {"http://robot@proxy.local:3128", AddressForm::UrlOrHttp, "http://proxy.local:3128/"},
      {"http://robot:s3cret@proxy.local:3128", AddressForm::UrlOrHttp, "http://proxy.local:3128/"},
      {"robot:s3cret@proxy.local:3128", AddressForm::UrlOrHttp, "http://proxy.local:3128/"},
      {"https://orvel-cli:tok%40en@code.example/org/repo.git", AddressForm::UrlOrScp,
       "https://code.example/org/repo.git"},
      {"https://u:p%3Ass@[::1]:8443/x.git", AddressForm::UrlOrScp, "https://[::1]:8443/x.git"},
      {"ssh://git:pw@[fd00::1]:2222/org/x.git", AddressForm::UrlOrScp,
       "ssh://[fd00::1]:2222/org/x.git"},
      // The scp-like form keeps its user name; a password ends at the last "@".
      {"u_1:p@code.example:org/x.git", AddressForm::UrlOrScp, "u_1@code.example:org/x.git"},
      {"u_1:p@ss@code.example:org/x.git", AddressForm::UrlOrScp, "u_1@code.example:org/x.git"},
      {"u_1:p:q@code.example:org/x.git", AddressForm::UrlOrScp, "u_1@code.example:org/x.git"},
      // A scheme and a colon make a URL, as libcurl decides, with one slash or none.
      {"http:/user:pw@host.example:8080", AddressForm::Url, "http://host.example:8080/"},
      {"http:/user:pw@host.example:8080", AddressForm::UrlOrScp, "http://host.example:8080/"},
      {"ssh:/git:pw@code.example/org/x.git", AddressForm::UrlOrScp, "ssh://code.example/org/x.git"},
      // What no reader takes is never printed, not even in part, when it may hold a credential.
      {"https://u:p@ss@host/x.git", AddressForm::UrlOrScp, unreadable},
      {"http://robot:s3cret@", AddressForm::UrlOrHttp, unreadable},
      {"https://u:p ss@host/x.git", AddressForm::UrlOrScp, unreadable},
      {"u:p@code.example:org/x.git", AddressForm::UrlOrScp, unreadable},
      {"http:user:pw@host.example/x.git", AddressForm::UrlOrScp, unreadable},
      {"./odd/user:pw@host:x.git", AddressForm::UrlOrScp, unreadable},
      // Without an "@" there is no credential to hide: as written.
      {"code.example:org/x.git", AddressForm::UrlOrScp, "code.example:org/x.git"},
      {"http:odd", AddressForm::UrlOrScp, "http:odd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownAddress(c.address, c.form), c.shown) << c.address;
  }
}

TEST(WithoutCredentialsIn, TakesEveryUserInformationOutOfAMessage) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"failed to fetch https://u:p@ss@host/x.git: 401", "failed to fetch https://host/x.git: 401"},
      {"'https://u:pw@a.example/x' then 'http://v@b.example/y'",
       "'https://a.example/x' then 'http://b.example/y'"},
      {"remote \"ssh://git:pw@[::1]:22/x\" refused", "remote \"ssh://[::1]:22/x\" refused"},
      {"https://tok%40en@host", "https://host"},
      {"no address here: user@host and a://", "no address here: user@host and a://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutCredentialsIn(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace orvel::net
