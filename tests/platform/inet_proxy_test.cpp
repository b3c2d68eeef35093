// The proxy setting from the environment: which variable counts, the string form it takes,
// what no_proxy covers, and why a setting that cannot be used gives direct access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/inet_proxy.h"
#include "proxy_support.h"

namespace qrntest {
namespace {

TEST(InetProxy, UrlsTakeTheOriginalSettingsForm) {
    struct CCase {
        const char *url;
        const char *proxy;  // null: refused
        const char *reason;
    };
    const std::vector<CCase> cases = {
        {"http://proxy.example:3128", "proxy.example:3128", ""},
        {"HTTP://10.0.0.1:8080/", "10.0.0.1:8080", ""},
        {"  127.0.0.1:3128  ", "127.0.0.1:3128", ""},
        {"http://user:secret@proxy.example:3128", "proxy.example:3128", ""},
        {"socks5://127.0.0.1:1080", "socks=127.0.0.1:1080", ""},
        {"socks5h://gw.example:9050", "socks=gw.example:9050", ""},
        {"http://proxy.example", "proxy.example:1080", ""},
        {"https://proxy.example:443", nullptr, "TLS"},
        {"socks4://127.0.0.1:1080", nullptr, "unsupported scheme"},
        {"ftp://x:21", nullptr, "unsupported scheme"},
        {"http://proxy.example:0", nullptr, "bad port"},
        {"http://proxy.example:65536", nullptr, "bad port"},
        {"http://proxy.example:80x", nullptr, "bad port"},
        {"http://:3128", nullptr, "no host"},
        {"http://[::1]:3128", nullptr, "IPv6"},
        {"http://pro xy:3128", nullptr, "bad host"},
        {"http://a=b;socks=c:1", nullptr, "bad host"},
    };
    for (const CCase &c : cases) {
        SCOPED_TRACE(c.url);
        std::string proxy = "untouched";
        std::string reason;
        EXPECT_EQ(c.proxy != nullptr, ws::InternetProxyFromUrl(c.url, &proxy, &reason));
        if (c.proxy != nullptr) {
            EXPECT_EQ(c.proxy, proxy);
        } else {
            EXPECT_EQ("untouched", proxy);
            EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        }
    }
}

TEST(InetProxy, NoProxyCoversNamesSubdomainsAddressesAndNetworks) {
    const std::string list = "localhost, .corp.example,example.org 10.1.2.3 192.168.0.0/16,,bad/99";
    for (const char *host : {"localhost", "a.corp.example", "corp.example", "EXAMPLE.org", "www.example.org",
                             "10.1.2.3", "192.168.200.7"}) {
        EXPECT_TRUE(ws::InternetProxyBypassed(list, host)) << host;
    }
    for (const char *host : {"notexample.org", "corp.example.net", "10.1.2.4", "192.169.0.1", "", "127.0.0.9"}) {
        EXPECT_FALSE(ws::InternetProxyBypassed(list, host)) << host;
    }
    EXPECT_TRUE(ws::InternetProxyBypassed("*", "anything.example"));
    EXPECT_TRUE(ws::InternetProxyBypassed("0.0.0.0/0", "127.0.0.9"));
    EXPECT_FALSE(ws::InternetProxyBypassed("", "127.0.0.9"));
}

TEST(InetProxy, QueryTakesTheFirstVariableSetAndHonoursNoProxy) {
    ScopedProxyEnv env;
    ws::InetProxySetting none = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessDirect, none.access_type);
    EXPECT_TRUE(none.variable.empty());
    EXPECT_TRUE(none.reason.empty());

    env.Set("HTTP_PROXY", "http://upper-http:1");
    env.Set("all_proxy", "socks5://all:2");
    env.Set("HTTPS_PROXY", "");  // empty counts as unset
    ws::InetProxySetting s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessNamed, s.access_type);
    EXPECT_EQ("socks=all:2", s.proxy);
    EXPECT_EQ("all_proxy", s.variable);

    env.Set("https_proxy", "http://lower-https:3");
    s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ("lower-https:3", s.proxy);
    EXPECT_EQ("https_proxy", s.variable);

    env.Set("NO_PROXY", "127.0.0.0/8");
    s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessDirect, s.access_type);
    EXPECT_TRUE(s.proxy.empty());
    EXPECT_EQ("no_proxy", s.reason);
    EXPECT_EQ(ws::kInetProxyAccessNamed, ws::InternetQueryProxySetting("10.0.0.1").access_type);
    EXPECT_EQ(ws::kInetProxyAccessNamed, ws::InternetQueryProxySetting(nullptr).access_type);

    // A setting that cannot be used is not skipped for the next variable: it was meant.
    env.Clear("NO_PROXY");
    env.Set("https_proxy", "gopher://x:1");
    s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessDirect, s.access_type);
    EXPECT_EQ("https_proxy", s.variable);
    EXPECT_EQ("gopher://x:1", s.value);
    EXPECT_EQ("unsupported scheme", s.reason);
}

}  // namespace
}  // namespace qrntest
