// TCP connects to port 443 through the proxy that the environment names: the handshakes byte
// for byte, hostile proxies (refusals, garbage, floods, closes, replies a byte at a time),
// real proxies that refuse, and the settings that must leave a connect direct.
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "proxy_support.h"
#include "socket/sock_proxy.h"
#include "socket_fixture.h"

namespace socktest {
namespace {

using qrntest::CProxyProgram;
using qrntest::ScopedProxyEnv;
using qrntest::TraceCapture;

using SockProxy = SocketTest;

// Host order; none of these is bound unless a test says so, since a proxy answers for it.
constexpr uint32_t kDestIp = 0x7f002b09;  // 127.0.43.9
constexpr const char *kDestText = "127.0.43.9";
// A refusal must come at once, not when the owner gives up.
constexpr int kRefusalMs = 1000;

const std::string kConnectRequest =
    std::string("CONNECT ") + kDestText + ":443 HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n\r\n";
const std::string kMethodRequest("\x05\x03\x00\x01\x02", 5);
const std::string kSocksConnectRequest = std::string("\x05\x01\x00\x03\x0a", 5) + kDestText + "\x01\xbb";

// A listening socket on dest_ip:443, for connects that must arrive directly.
int ListenOn443(uint32_t dest_ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in address = qrntest::RawAddress(dest_ip, qrntest::kProxiedPort);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The proxy's side of one connect, driven by hand.
class CFakeProxySide {
public:
    CFakeProxySide(int fd, const TraceCapture &trace) : m_fd(fd), m_trace(trace) {}
    ~CFakeProxySide() { Close(); }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    std::string Read(size_t n) { return qrntest::RawRecv(m_fd, n); }
    // One byte at a time, each sent only when the socket layer has read the one before, so
    // that every byte is a read of its own.
    void ReplyByteAtATime(const std::string &reply) {
        for (char c : reply) {
            const int seen = m_trace.Count({"response="});
            qrntest::RawSend(m_fd, &c, 1);
            ASSERT_TRUE(WaitUntil([&] { return m_trace.Count({"response="}) > seen; }));
        }
    }
    void Reply(const std::string &reply) { qrntest::RawSend(m_fd, reply); }
    int fd() const { return m_fd; }

private:
    int m_fd;
    const TraceCapture &m_trace;
};

struct CProxyCase {
    const char *name;
    bool socks;
    std::function<void(CFakeProxySide &)> proxy;
    bool connects;
};

std::string Bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

const std::string kSocksIpv6Reply = Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0x01, 0xbb});

TEST_F(SockProxy, HandshakesSurviveSlowProxiesAndEndAtOnceOnRefusalGarbageOrClose) {
    ScopedProxyEnv env;
    const std::vector<CProxyCase> cases = {
        {"http 200 a byte at a time", false,
         [](CFakeProxySide &p) { p.ReplyByteAtATime("HTTP/1.1 200 Connection established\r\n\r\n"); }, true},
        {"http 200 with odd reason in two pieces", false,
         [](CFakeProxySide &p) {
             p.Reply("HTTP/1.0 200 ");
             p.Reply("whatever you like\r\nVia: x\r\n\r\n");
         },
         true},
        {"http 200 with bytes behind it in the same read", false,
         [](CFakeProxySide &p) { p.Reply("HTTP/1.1 200 OK\r\n\r\nEXTRA"); }, true},
        {"http 407", false, [](CFakeProxySide &p) { p.Reply("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"); },
         false},
        {"http garbage", false,
         [](CFakeProxySide &p) {
             static const char junk[] = "\x16\x03\x01\x00 200 junk\r\n\r\n";
             p.Reply(std::string(junk, sizeof(junk) - 1));
         },
         false},
        {"http no status", false, [](CFakeProxySide &p) { p.Reply("HTTP/1.1 \r\n\r\n"); }, false},
        {"http header without end", false, [](CFakeProxySide &p) { p.Reply(std::string(20000, 'A')); }, false},
        {"http zeros without end", false, [](CFakeProxySide &p) { p.Reply(std::string(20000, '\0')); }, false},
        {"http closes before replying", false, [](CFakeProxySide &p) { p.Close(); }, false},
        {"http closes inside the reply", false,
         [](CFakeProxySide &p) {
             p.Reply("HTTP/1.1 200 OK\r\n");
             p.Close();
         },
         false},
        {"socks a byte at a time, long bound address", true,
         [](CFakeProxySide &p) {
             p.ReplyByteAtATime(Bytes({5, 0}));
             EXPECT_EQ(kSocksConnectRequest, p.Read(kSocksConnectRequest.size()));
             p.ReplyByteAtATime(kSocksIpv6Reply);
         },
         true},
        {"socks asks for a password", true, [](CFakeProxySide &p) { p.Reply(Bytes({5, 2})); }, false},
        {"socks three bytes of method reply", true, [](CFakeProxySide &p) { p.Reply(Bytes({5, 0, 0})); }, false},
        {"socks not socks", true, [](CFakeProxySide &p) { p.Reply("HT"); }, false},
        {"socks refuses with two bytes", true,
         [](CFakeProxySide &p) {
             p.Reply(Bytes({5, 0}));
             EXPECT_EQ(kSocksConnectRequest, p.Read(kSocksConnectRequest.size()));
             p.Reply(Bytes({5, 2}));
         },
         false},
        {"socks unknown address type", true,
         [](CFakeProxySide &p) {
             p.Reply(Bytes({5, 0}));
             EXPECT_EQ(kSocksConnectRequest, p.Read(kSocksConnectRequest.size()));
             p.Reply(Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}));
         },
         false},
        {"socks closes after the method", true,
         [](CFakeProxySide &p) {
             p.Reply(Bytes({5, 0}));
             EXPECT_EQ(kSocksConnectRequest, p.Read(kSocksConnectRequest.size()));
             p.Close();
         },
         false},
    };
    uint16_t proxy_port = 0;
    const int listener = qrntest::RawListen(&proxy_port);
    ASSERT_GE(listener, 0);
    for (const CProxyCase &c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        env.Set("https_proxy", std::string(c.socks ? "socks5://" : "") + "127.0.0.1:" + std::to_string(proxy_port));
        EventRecorder &rec = NewRecorder();
        const int h = VSOCK::socket(sock::kTypeTcp, &EventRecorder::Callback, rec.Context());
        ASSERT_EQ(0, VSOCK::connect(h, VSOCK::build_address(kDestIp, qrntest::kProxiedPort)));
        EXPECT_EQ(1, trace.Count({"proxy_type=", c.socks ? "SOCKS" : "HTTP", "proxy_addr=", "127.0.0.1", ", proxy_port=",
                                  std::to_string(proxy_port)}));
        CFakeProxySide proxy(qrntest::RawAccept(listener), trace);
        ASSERT_GE(proxy.fd(), 0);
        const std::string &request = c.socks ? kMethodRequest : kConnectRequest;
        ASSERT_EQ(request, proxy.Read(request.size()));
        c.proxy(proxy);
        const Event outcome = rec.WaitFor(sock::kEventConnected, c.connects ? qrntest::kWaitMs : kRefusalMs);
        ASSERT_EQ(sock::kEventConnected, outcome.msg);
        EXPECT_EQ(static_cast<uintptr_t>(c.connects ? sock::kConnectOk : sock::kConnectFailed), outcome.p1);
        if (!c.connects) {
            EXPECT_TRUE(WaitUntil([&] { return sock_debug::state(h) == -1; })) << "the handle is gone";
            continue;
        }
        // The tunnel carries bytes both ways, and nothing of the reply reaches the owner.
        EXPECT_EQ(sock::kStateConnected, sock_debug::state(h));
        ASSERT_EQ(4, VSOCK::send(h, "ping", 4, 0));
        EXPECT_EQ("ping", proxy.Read(4));
        proxy.Reply("hello");
        const Event readable = rec.WaitFor(sock::kEventReadable);
        ASSERT_EQ(sock::kEventReadable, readable.msg);
        EXPECT_EQ(5u, readable.p1);
        char got[8] = {};
        EXPECT_EQ(5, VSOCK::recv(h, got, sizeof(got), 0));
        EXPECT_EQ("hello", std::string(got, 5));
        EXPECT_EQ(0, VSOCK::close(h));
    }
    ::close(listener);
}

// The settings that must not divert a connect: another port, 127.0.0.1, a destination that
// no_proxy covers, and a setting that cannot be used (which is traced with its reason).
TEST_F(SockProxy, ConnectsDirectlyWhereNoProxyApplies) {
    if (!qrntest::CanBindPrivilegedPorts()) GTEST_SKIP() << "binding port 443 needs root";
    ScopedProxyEnv env;
    const uint32_t direct_ip = 0x7f002b0a;  // 127.0.43.10
    const int direct = ListenOn443(direct_ip);
    ASSERT_GE(direct, 0);
    uint16_t other_port = 0;
    const int other = qrntest::RawListen(&other_port);
    // Nothing listens at the proxy: a connect that went there would fail.
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(FreePort());

    struct CDirectCase {
        const char *name;
        std::string https_proxy;
        std::string no_proxy;
        uint32_t ip;
        uint16_t port;
        int fd;  // the listener that must see the connect; -1: none (a refusal is expected)
        bool consulted;
        std::vector<std::string> traced;
    };
    const std::vector<CDirectCase> cases = {
        {"another port", dead_proxy, "", kLoopback, other_port, other, false, {}},
        {"127.0.0.1 port 443", dead_proxy, "", kLoopback, qrntest::kProxiedPort, -1, false, {}},
        {"no_proxy network", dead_proxy, "example.com, 127.0.43.0/24", direct_ip, 443, direct, true,
         {"proxy setting not used", "reason=", "no_proxy"}},
        {"no_proxy star", dead_proxy, "*", direct_ip, 443, direct, true, {"reason=", "no_proxy"}},
        {"socks4", "socks4://127.0.0.1:1080", "", direct_ip, 443, direct, true,
         {"value=", "socks4://", "unsupported scheme"}},
        {"bad port", "http://127.0.0.1:99999", "", direct_ip, 443, direct, true, {"reason=", "bad port"}},
        {"ipv6 proxy", "http://[::1]:3128", "", direct_ip, 443, direct, true, {"reason=", "IPv6"}},
    };
    for (const CDirectCase &c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        env.Set("https_proxy", c.https_proxy);
        if (c.no_proxy.empty()) {
            env.Clear("no_proxy");
        } else {
            env.Set("no_proxy", c.no_proxy);
        }
        EventRecorder &rec = NewRecorder();
        const int h = VSOCK::socket(sock::kTypeTcp, &EventRecorder::Callback, rec.Context());
        const int result = VSOCK::connect(h, VSOCK::build_address(c.ip, c.port));
        EXPECT_EQ(0, trace.Count({"proxy_type="}));
        EXPECT_EQ(c.consulted, trace.Count({"VBaseSocket::get_proxy_from_ie"}) > 0);
        if (!c.traced.empty()) {
            EXPECT_EQ(1, trace.Count(c.traced));
        }
        if (c.fd < 0) {
            if (result == 0) {
                EXPECT_EQ(sock::kEventConnected, rec.WaitFor(sock::kEventConnected).msg);
            }
            continue;
        }
        ASSERT_EQ(0, result);
        const Event outcome = rec.WaitFor(sock::kEventConnected);
        EXPECT_EQ(static_cast<uintptr_t>(sock::kConnectOk), outcome.p1);
        const int accepted = qrntest::RawAccept(c.fd);
        EXPECT_GE(accepted, 0);
        ::close(accepted);
        VSOCK::close(h);
    }
    ::close(direct);
    ::close(other);
}

// Real proxies that refuse: tinyproxy answering 403 to a port it does not allow, dante
// answering reply code 2 for a destination its rules block. And dante letting one through.
TEST_F(SockProxy, RealProxiesRefuseAtOnceOrCarryTheTunnel) {
    if (!qrntest::CanBindPrivilegedPorts()) GTEST_SKIP() << "binding port 443 needs root";
    const uint32_t open_ip = 0x7f002b0b;  // 127.0.43.11
    CProxyProgram tinyproxy(CProxyProgram::kTinyproxy, "8443");
    CProxyProgram dante(CProxyProgram::kDante, kDestText);
    for (CProxyProgram *program : {&tinyproxy, &dante}) {
        if (!program->Missing().empty()) GTEST_SKIP() << program->Missing();
        ASSERT_TRUE(program->Start()) << program->Output();
    }
    const int server = ListenOn443(open_ip);
    ASSERT_GE(server, 0);
    ScopedProxyEnv env;
    for (CProxyProgram *program : {&tinyproxy, &dante}) {
        SCOPED_TRACE(program->Url());
        TraceCapture trace;
        env.Set("https_proxy", program->Url());
        EventRecorder &rec = NewRecorder();
        const int h = VSOCK::socket(sock::kTypeTcp, &EventRecorder::Callback, rec.Context());
        ASSERT_EQ(0, VSOCK::connect(h, VSOCK::build_address(kDestIp, qrntest::kProxiedPort)));
        const Event outcome = rec.WaitFor(sock::kEventConnected, kRefusalMs);
        ASSERT_EQ(sock::kEventConnected, outcome.msg) << program->Output();
        EXPECT_EQ(static_cast<uintptr_t>(sock::kConnectFailed), outcome.p1);
        // What the proxy said is in the trace: 403, or reply code 2 after the method.
        EXPECT_EQ(1, trace.Count({"response=", program == &dante ? "5:2:" : " 403 "})) << ::testing::PrintToString(trace.Lines());
    }
    TraceCapture trace;
    EventRecorder &rec = NewRecorder();
    const int h = VSOCK::socket(sock::kTypeTcp, &EventRecorder::Callback, rec.Context());
    ASSERT_EQ(0, VSOCK::connect(h, VSOCK::build_address(open_ip, qrntest::kProxiedPort)));
    const Event outcome = rec.WaitFor(sock::kEventConnected);
    EXPECT_EQ(static_cast<uintptr_t>(sock::kConnectOk), outcome.p1) << dante.Output();
    EXPECT_EQ(1, trace.Count({"send, socket=", ", ask=", "5", ", ret=", "5"}));
    const int accepted = qrntest::RawAccept(server);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(5, VSOCK::send(h, "hello", 5, 0));
    EXPECT_EQ("hello", qrntest::RawRecv(accepted, 5));
    qrntest::RawSend(accepted, "world");
    ASSERT_EQ(sock::kEventReadable, rec.WaitFor(sock::kEventReadable).msg);
    char got[8] = {};
    EXPECT_EQ(5, VSOCK::recv(h, got, sizeof(got), 0));
    EXPECT_EQ("world", std::string(got, 5));
    VSOCK::close(h);
    ::close(accepted);
    ::close(server);
    dante.Stop();
    tinyproxy.Stop();
}

TEST(SockProxyWire, RequestsByteForByteAndStatusLines) {
    uint8_t out[sock::kSocksRequestCapacity];
    const char *dest = "192.168.1.20";
    ASSERT_EQ(19, build_socks5_request(5, 1, sock::kSocksAddrDomain, dest, 12, 443, out, sizeof(out)));
    EXPECT_EQ(std::string("\x05\x01\x00\x03\x0c" "192.168.1.20\x01\xbb", 19), std::string(reinterpret_cast<char *>(out), 19));
    const uint8_t ip[4] = {10, 0, 0, 1};
    ASSERT_EQ(10, build_socks5_request(5, 1, sock::kSocksAddrIpv4, ip, 4, 8080, out, sizeof(out)));
    EXPECT_EQ(std::string("\x05\x01\x00\x01\x0a\x00\x00\x01\x1f\x90", 10), std::string(reinterpret_cast<char *>(out), 10));
    const std::string longest(255, 'a');
    EXPECT_EQ(262, build_socks5_request(5, 1, sock::kSocksAddrDomain, longest.data(), 255, 1, out, sizeof(out)));
    EXPECT_EQ(-1, build_socks5_request(5, 1, sock::kSocksAddrDomain, longest.data(), 256, 1, out, sizeof(out)));
    EXPECT_EQ(-1, build_socks5_request(5, 1, sock::kSocksAddrDomain, dest, 12, 443, out, 18));
    EXPECT_EQ(-1, build_socks5_request(5, 1, sock::kSocksAddrIpv4, ip, 3, 443, out, sizeof(out)));
    EXPECT_EQ(-1, build_socks5_request(5, 1, 7, ip, 4, 443, out, sizeof(out)));

    // Credentials: Basic in the CONNECT request (nothing added without a user), and the
    // SOCKS5 username/password request.
    EXPECT_EQ(kConnectRequest, build_http_connect(kDestText, 443, "", "ignored"));
    EXPECT_EQ(std::string("CONNECT ") + kDestText +
                  ":443 HTTP/1.1\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                  "Proxy-Connection: Keep-Alive\r\n\r\n",
              build_http_connect(kDestText, 443, "Aladdin", "open sesame"));
    for (const auto &v : {std::make_pair("", ""), std::make_pair("f", "Zg=="), std::make_pair("fo", "Zm8="),
                          std::make_pair("foo", "Zm9v"), std::make_pair("foobar", "Zm9vYmFy")}) {
        EXPECT_EQ(v.second, base64_encode(v.first));
    }
    uint8_t auth[sock::kSocksAuthCapacity];
    ASSERT_EQ(11, build_socks5_auth("bob", "p@ss:", auth, sizeof(auth)));
    EXPECT_EQ(std::string("\x01\x03" "bob\x05" "p@ss:", 11), std::string(reinterpret_cast<char *>(auth), 11));
    EXPECT_EQ(3 + 255 + 255, build_socks5_auth(longest, longest, auth, sizeof(auth)));
    EXPECT_EQ(-1, build_socks5_auth("", "x", auth, sizeof(auth)));
    EXPECT_EQ(-1, build_socks5_auth(longest + "a", "x", auth, sizeof(auth)));
    EXPECT_EQ(-1, build_socks5_auth("bob", "p@ss:", auth, 10));
    EXPECT_STREQ("connection refused", socks5_reply_text(5));
    EXPECT_STREQ("unknown reply", socks5_reply_text(0x42));

    const auto reason = [](const std::string &s) { return http_reply_reason(s.data(), static_cast<int>(s.size())); };
    EXPECT_EQ("Proxy Authentication Required", reason("HTTP/1.0 407 Proxy Authentication Required\r\nX: y\r\n\r\n"));
    EXPECT_EQ("Bad Gateway", reason("HTTP/1.1  502  Bad\x1b Gateway\n"));
    EXPECT_EQ(std::string(sock::kMaxHttpReasonText, 'z'), reason("HTTP/1.1 500 " + std::string(300, 'z')));
    EXPECT_EQ("", reason("SSH-2.0 500 nope\r\n"));

    const auto status = [](const std::string &s) { return http_reply_status(s.data(), static_cast<int>(s.size())); };
    EXPECT_EQ(200, status("HTTP/1.0    200\r\n\r\n"));
    EXPECT_EQ(0, status("HTTP/1.1 99999999999999999999 x\r\n\r\n"));
    EXPECT_EQ(0, status("HTTP/1.1\r\n 200\r\n\r\n"));
}

}  // namespace
}  // namespace socktest
