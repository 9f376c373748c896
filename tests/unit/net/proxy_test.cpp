// Which proxy a request goes through, by the HTTP client's rules; which proxy values are refused
// before a request; and what of them is taken out of the libraries' messages.

#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvel::net {
namespace {

TEST(NoProxy, NamesHostsAsTheHttpClientDoes) {
  struct Case {
    std::string list;
    std::string host;
    bool names;
  };
  const Case cases[] = {
      {"*", "app.orvel-fms.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "app.example.com", true},
      {".example.com", "app.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"app.example.com", "example.com", false},
      {"EXAMPLE.com", "App.Example.COM", true},
      {"example.com", "app.example.com.", true},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"localhost 127.0.0.1", "127.0.0.1", true},
      {"localhost,127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/8", "ten.example.com", false},
      {"", "example.com", false},
      {",,", "example.com", false},
      {"*.example.com", "app.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyNames(c.list, c.host), c.names) << "\"" << c.list << "\" / " << c.host;
  }
}

struct FakeEnvironment {
  std::map<std::string, std::string> values;
  Environment lookup() const {
    return [this](const char* name) -> const char* {
      auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(ProxyRoute, ChoosesTheVariableOfTheScheme) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string proxy;      // the variable used; "" for none
    std::string exclusion;  // the no_proxy variable that applied; "" for none
  };
  const Case cases[] = {
      {"nothing set", {}, "https", "", ""},
      {"https own", {{"https_proxy", "http://p:1"}}, "https", "https_proxy", ""},
      {"https upper case", {{"HTTPS_PROXY", "http://p:1"}}, "https", "HTTPS_PROXY", ""},
      {"https lower case first",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}},
       "https",
       "https_proxy",
       ""},
      {"http lower case", {{"http_proxy", "http://p:1"}}, "http", "http_proxy", ""},
      {"http upper case is not read", {{"HTTP_PROXY", "http://p:1"}}, "http", "", ""},
      {"http falls back to all_proxy",
       {{"HTTP_PROXY", "http://p:1"}, {"all_proxy", "http://q:1"}},
       "http",
       "all_proxy",
       ""},
      {"ALL_PROXY", {{"ALL_PROXY", "http://q:1"}}, "https", "ALL_PROXY", ""},
      {"other scheme's variable", {{"http_proxy", "http://p:1"}}, "https", "", ""},
      {"empty value", {{"https_proxy", ""}}, "https", "", ""},
      {"excluded",
       {{"https_proxy", "http://p:1"}, {"no_proxy", ".example.com"}},
       "https",
       "",
       "no_proxy"},
      {"excluded by NO_PROXY",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", "*"}},
       "https",
       "",
       "NO_PROXY"},
      {"no_proxy first",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "*"}},
       "https",
       "https_proxy",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env{c.env};
    ProxyRoute route = proxyRoute(c.scheme, "app.example.com", env.lookup());
    EXPECT_EQ(route.proxy ? route.proxy->name : "", c.proxy);
    EXPECT_EQ(route.exclusion ? route.exclusion->name : "", c.exclusion);
    // Every variable that is set is listed, whichever applies.
    size_t set = 0;
    for (const auto& [name, value] : c.env) set += !value.empty();
    EXPECT_EQ(route.set.size(), set);
  }
}

// Passwords as operators write them, with the characters that end a URL's authority early.
const char* const kOddPasswords[] = {"Pa#ss", "Pa/ss", "Pa?ss", "Pa ss", "Pa#ss/w?rd x"};

TEST(CheckProxy, RefusesWhatTheLibraryCannotReadNamingOnlyTheSetting) {
  for (const char* password : kOddPasswords) {
    const std::string value = std::string("http://robot:") + password + "@127.0.0.1:3128";
    for (const ProxyClient client : {ProxyClient::Http, ProxyClient::Git}) {
      Status status = checkProxy({"https_proxy", value}, client);
      ASSERT_FALSE(status) << value;
      const std::string message = status.error().message();
      EXPECT_NE(message.find("the proxy address in https_proxy cannot be read"), std::string::npos)
          << message;
      EXPECT_EQ(message.find("robot"), std::string::npos) << message;
      EXPECT_EQ(message.find(password), std::string::npos) << message;
    }
  }
  struct Case {
    std::string value;
    ProxyClient client;
    std::string refusal;  // "" when the proxy is taken
  };
  const Case cases[] = {
      {"http://robot:Pa%23ss%2Fw%3Frd@127.0.0.1:3128", ProxyClient::Http, ""},
      {"http://robot:Pa%23ss@127.0.0.1:3128", ProxyClient::Git, ""},
      {"robot:s3cret@proxy.local:3128", ProxyClient::Http, ""},
      {"robot:s3cret@proxy.local:3128", ProxyClient::Git, "cannot be read"},
      {"https://proxy.local", ProxyClient::Git, ""},
      {"socks5h://robot:s3cret@127.0.0.1:1080", ProxyClient::Http, ""},
      {"socks5h://robot:s3cret@127.0.0.1:1080", ProxyClient::Git,
       "has the scheme socks5h; Git takes http and https proxies only"},
      {"ftp://robot:s3cret@127.0.0.1:21", ProxyClient::Http, "has the scheme ftp"},
      {"http://robot:s3cret@", ProxyClient::Http, "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Status status = checkProxy({"all_proxy", c.value}, c.client);
    EXPECT_EQ(static_cast<bool>(status), c.refusal.empty());
    if (!status) {
      EXPECT_NE(status.error().message().find(c.refusal), std::string::npos)
          << status.error().message();
      EXPECT_EQ(status.error().message().find("s3cret"), std::string::npos);
    }
  }
}

TEST(CheckRequestProxy, LooksOnlyAtTheProxyTheRequestGoesThrough) {
  const std::string bad = "http://robot:Pa#ss@127.0.0.1:3128";
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string refusedFor;  // the variable named; "" when the request may go
  };
  const Case cases[] = {
      {{{"http_proxy", bad}}, "http://127.0.0.1:8080/r/system/", "http_proxy"},
      {{{"https_proxy", bad}}, "https://app.example.com/r/system/", "https_proxy"},
      {{{"ALL_PROXY", bad}}, "https://app.example.com/", "ALL_PROXY"},
      // libcurl reads neither the other scheme's variable nor the upper-case HTTP_PROXY.
      {{{"https_proxy", bad}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", bad}}, "http://127.0.0.1:8080/", ""},
      // The scheme's own variable hides all_proxy, and no_proxy keeps the host direct.
      {{{"http_proxy", "http://127.0.0.1:3128"}, {"all_proxy", bad}}, "http://127.0.0.1/", ""},
      {{{"http_proxy", bad}, {"no_proxy", "127.0.0.1"}}, "http://127.0.0.1:8080/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeEnvironment env{c.env};
    Status status = checkRequestProxy(c.url, env.lookup());
    EXPECT_EQ(static_cast<bool>(status), c.refusedFor.empty());
    if (!status) {
      EXPECT_NE(status.error().message().find("in " + c.refusedFor + " cannot"), std::string::npos)
          << status.error().message();
    }
  }
}

TEST(WithoutProxySettings, TakesProxyValuesAndTheirCredentialsOutOfLibraryMessages) {
  const std::vector<ProxySetting> settings = {
      {"https_proxy", "http://robot:Pa#ss/w?rd@127.0.0.1:3128"},
      {"the Git setting http.proxy", "socks5://git-user:GitPass1@127.0.0.1:1080"},
      {"all_proxy", "proxy:3128"},
  };
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {"Unsupported proxy syntax in 'http://robot:Pa#ss/w?rd@127.0.0.1:3128'",
       "Unsupported proxy syntax in '(the value of https_proxy)'"},
      {"unknown scheme for URL 'socks5://git-user:GitPass1@127.0.0.1:1080'",
       "unknown scheme for URL '(the value of the Git setting http.proxy)'"},
      // Pieces of a value: its user information, its password, read or not.
      {"proxy user robot:Pa#ss/w?rd refused", "proxy user *** refused"},
      {"password Pa#ss/w?rd refused", "password *** refused"},
      {"login git-user:GitPass1 then GitPass1", "login *** then ***"},
      // A value without user information holds no secret, and names the proxy that failed.
      {"Could not resolve proxy: proxy", "Could not resolve proxy: proxy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutProxySettings(c.message, settings), c.shown) << c.message;
  }
}

}  // namespace
}  // namespace orvel::net
