// Which proxy a request to the service goes through, by the HTTP client's rules.

#include "doctor/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orvel::doctor {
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

}  // namespace
}  // namespace orvel::doctor
