// The proxy setting from the environment: which variable counts, the string form it takes,
// and what no_proxy covers. (Settings that cannot be used are tried through connects in the
// socket layer's proxy tests.)
#include <gtest/gtest.h>

#include <string>

#include "platform/inet_proxy.h"
#include "proxy_support.h"

namespace qrntest {
namespace {

TEST(InetProxy, FirstVariableSetGivesTheSettingsFormUnlessNoProxyCoversTheHost) {
    ScopedProxyEnv env;
    EXPECT_EQ(ws::kInetProxyAccessDirect, ws::InternetQueryProxySetting("127.0.0.9").access_type);

    env.Set("HTTP_PROXY", "http://upper-http:1");
    env.Set("all_proxy", "socks5h://user:secret@all.example:2/");
    env.Set("HTTPS_PROXY", "");  // empty counts as unset
    ws::InetProxySetting s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessNamed, s.access_type);
    EXPECT_EQ("socks=all.example:2", s.proxy);
    EXPECT_EQ("all_proxy", s.variable);
    EXPECT_TRUE(s.reason.empty());
    EXPECT_EQ("user", s.user);
    EXPECT_EQ("secret", s.password);

    for (const auto &form : {std::make_pair("HTTP://10.0.0.1:8080/path", "10.0.0.1:8080"),
                             std::make_pair("  127.0.0.1:3128 ", "127.0.0.1:3128")}) {
        env.Set("https_proxy", form.first);
        s = ws::InternetQueryProxySetting("127.0.0.9");
        EXPECT_EQ(form.second, s.proxy) << form.first;
        EXPECT_EQ("https_proxy", s.variable);
        EXPECT_TRUE(s.user.empty() && s.password.empty());
    }
    // User information is percent-decoded as URLs have it; a '%' that escapes nothing stays.
    std::string proxy, reason, user, password;
    ASSERT_TRUE(ws::InternetProxyFromUrl("http://us%40er:p%3As@s%zz%4@h.example:8080", &proxy, &reason, &user,
                                         &password));
    EXPECT_EQ("h.example:8080", proxy);
    EXPECT_EQ("us@er", user);
    EXPECT_EQ("p:s@s%zz%4", password);
    ASSERT_TRUE(ws::InternetProxyFromUrl("socks5://only-user@h:1", &proxy, &reason, &user, &password));
    EXPECT_EQ("only-user", user);
    EXPECT_EQ("", password);

    env.Set("NO_PROXY", "localhost, .corp.example,example.org 10.1.2.3 192.168.0.0/16,,bad/99");
    for (const char *host : {"localhost", "a.corp.example", "corp.example", "EXAMPLE.org", "www.example.org",
                             "10.1.2.3", "192.168.200.7"}) {
        s = ws::InternetQueryProxySetting(host);
        EXPECT_EQ(ws::kInetProxyAccessDirect, s.access_type) << host;
        EXPECT_EQ("no_proxy", s.reason) << host;
    }
    for (const char *host : {"notexample.org", "corp.example.net", "10.1.2.4", "192.169.0.1", "127.0.0.9", ""}) {
        EXPECT_EQ(ws::kInetProxyAccessNamed, ws::InternetQueryProxySetting(host).access_type) << host;
    }

    // A setting that cannot be used is not passed over for the next variable: it was meant.
    env.Clear("NO_PROXY");
    env.Set("https_proxy", "https://proxy.example:443");
    s = ws::InternetQueryProxySetting("127.0.0.9");
    EXPECT_EQ(ws::kInetProxyAccessDirect, s.access_type);
    EXPECT_EQ("https://proxy.example:443", s.value);
    EXPECT_NE(std::string::npos, s.reason.find("TLS")) << s.reason;
    // Without a port the setting is not guessed at: a bare word, or a URL that names none.
    for (const char *bad : {"http://:3128", "http://pro xy:3128", "http://a=b;socks=c:1", "http://h:65536", "garbage",
                            "http://proxy.example", "socks5://u:p@proxy.example/"}) {
        std::string untouched = "untouched";
        std::string why;
        EXPECT_FALSE(ws::InternetProxyFromUrl(bad, &untouched, &why)) << bad;
        EXPECT_EQ("untouched", untouched);
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
}  // namespace qrntest
