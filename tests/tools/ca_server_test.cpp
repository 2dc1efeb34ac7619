// The CA server emulator as the tests of every later layer meet it: pages, scripts, faults, records, TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/ca_server.h"

namespace {

using ulko::test::CaServer;

// Exercises the CA server emulator over its ports: the ping page over HTTP and HTTPS, the
// /_control endpoints and how they reject fields, the record of received forms, scripted replies
// with delays, cut-offs and a sticky reply, generated downloads with ranges, and the warning for a
// non-loopback bind. Each test starts its own CaServer and talks to it with httplib, through raw
// sockets in Exchange when the exact request bytes matter, or by launching the ca-server binary
// with popen. Expectations are read from status codes, bodies and the server's Requests log.
TEST(CaServerEmulator, AnswersThePingOverHttpAndHttps) {
    CaServer server;
    httplib::Client plain("127.0.0.1", server.httpPort());
    auto r = plain.Post("/TestUsers/ping.asp", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "PONG");

    httplib::SSLClient tls("127.0.0.1", server.httpsPort());
    tls.set_ca_cert_path(server.tlsCaFile().c_str());
    tls.enable_server_certificate_verification(true);
    auto s = tls.Get("/TestUsers/ping.asp");
    ASSERT_TRUE(s) << httplib::to_string(s.error());
    EXPECT_EQ(s->body, "PONG");
}

// One request as bytes on a fresh connection, and the whole reply until the server closes it.
std::string Exchange(int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // If connect fails or send writes fewer bytes than the request, nothing is read and the reply
    // stays empty, which the callers' prefix checks then reject.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Reads until recv returns 0 when the server closes, or an error; the request must ask for
        // Connection: close, or this loop would wait on a kept-alive connection.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

TEST(CaServerEmulator, ControlsTakeABodilessPostAndRefuseAFieldTheyDoNotTakeWithTheReason) {
    CaServer server;
    // As `curl -X POST` sends it: neither a length nor a body.
    std::string bare = Exchange(server.httpPort(), "POST /_control/reset HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Connection: close\r\n\r\n");
    // rfind at position 0 tests for a prefix: the reply must begin with the 200 status line.
    EXPECT_EQ(bare.rfind("HTTP/1.1 200", 0), 0u) << bare;
    // The last four bytes are the CRLF that ends the headers followed by OK, so the body is
    // exactly OK.
    EXPECT_EQ(bare.substr(bare.size() - 4), "\r\nOK") << bare;

    // The reason is matched as a prefix of the body; list=root alone is the one accepted form, and
    // each refusal names the unknown field and the fields the endpoint takes.
    struct Row {
        const char* path;
        const char* fields;
        int status;
        const char* reason;
    } rows[] = {
        {"/_control/reset", "bogus=1", 400, "unknown field bogus: /_control/reset takes no field"},
        {"/_control/publish_crl", "bogus=1", 400, "unknown field bogus: /_control/publish_crl takes list"},
        {"/_control/publish_crl", "list=root&bogus=1", 400, "unknown field bogus: /_control/publish_crl takes list"},
        {"/_control/publish_crl", "list=other", 400, "list is ca1, root or all"},
        {"/_control/publish_crl", "list=root", 200, "OK"},
        {"/_control/ocsp", "mode=answer&mdoe=late", 400, "unknown field mdoe: /_control/ocsp takes mode, delay_ms"},
        {"/_control/script", "page=a&bdoy=x", 400, "unknown field bdoy: /_control/script takes page, body"},
        {"/_control/tls_client_auth", "mode=off&strict=1", 400, "unknown field strict: /_control/tls_client_auth takes mode"},
    };
    httplib::Client cli("127.0.0.1", server.httpPort());
    for (const Row& row : rows) {
        auto res = cli.Post(row.path, row.fields, "application/x-www-form-urlencoded");
        ASSERT_TRUE(res) << row.path;
        EXPECT_EQ(res->status, row.status) << row.path << " " << row.fields;
        EXPECT_EQ(res->body.rfind(row.reason, 0), 0u) << row.path << " " << row.fields << ": " << res->body;
    }
    // The request log is read with GET, and a query field it does not take is refused the same
    // way, here compared with the whole body.
    auto log = cli.Get("/_control/requests?bogus=1");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 400);
    EXPECT_EQ(log->body, "unknown field bogus: /_control/requests takes no field");
}

TEST(CaServerEmulator, RefusesTlsToAClientThatDoesNotTrustItsCa) {
    CaServer server;
    httplib::SSLClient tls("127.0.0.1", server.httpsPort());
    // Verification is on and the CA path points at nothing, so the handshake cannot succeed and
    // the request yields no result.
    tls.enable_server_certificate_verification(true);
    tls.set_ca_cert_path("/nonexistent");
    EXPECT_FALSE(tls.Get("/TestUsers/ping.asp"));
}

TEST(CaServerEmulator, RecordsFormsWithTheirExactBytes) {
    CaServer server;
    httplib::Client cli("127.0.0.1", server.httpPort());
    // The form mixes percent-escaped CR LF, single bytes above 0x7F and a + for a space; the
    // record must keep them so DecodeForm can recover the exact bytes.
    ASSERT_TRUE(cli.Post("/install/testres.asp", "Err=QUJD%0D%0A&FIO=%C8%E2%E0%ED+I", "application/x-www-form-urlencoded"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The recorded page carries no leading slash.
    EXPECT_EQ(requests[0].page, "install/testres.asp");
    auto form = ulko::test::DecodeForm(requests[0].body);
    ASSERT_EQ(form.size(), 2u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"Err", "QUJD\r\n"}));
    // + decodes to a space and each %XX to its raw byte, with no conversion of character set.
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"FIO", "\xC8\xE2\xE0\xED I"}));
}

TEST(CaServerEmulator, PlaysScriptedRepliesInOrderAndKeepsASticky) {
    CaServer server;
    // Replies queued for one page play in order: the plain one is used once, and the one given
    // true last keeps answering after the queue runs out.
    server.Script("install/GetCertBits.asp", "0first");
    server.Script("install/GetCertBits.asp", "NO: later", 200, 0, -1, true);
    server.Script("install/IsCertIssued.asp", "oops", 500);
    httplib::Client cli("127.0.0.1", server.httpPort());
    // Three requests against two scripted replies: the third shows the sticky reply repeating.
    const char* expected[] = {"0first", "NO: later", "NO: later"};
    for (const char* body : expected) {
        auto r = cli.Post("/install/GetCertBits.asp", "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, body);
    }
    auto failed = cli.Post("/install/IsCertIssued.asp", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    auto unscripted = cli.Post("/install/Unknown.asp", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(unscripted);
    // A page nobody scripted answers 404.
    EXPECT_EQ(unscripted->status, 404);
}

TEST(CaServerEmulator, GeneratedDownloadsResumeAndBreakOffWhenAsked) {
    CaServer server;
    httplib::Client cli("127.0.0.1", server.httpPort());
    auto whole = cli.Get("/_gen/300000");
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->body.size(), 300000u);
    // An open-ended Range from 200000 must give 206 and the last 100000 bytes of the whole body,
    // so the generated bytes are the same on each request.
    auto tail = cli.Get("/_gen/300000", {{"Range", "bytes=200000-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, whole->body.substr(200000));

    // A body cut short of its announced length is an error for the client, never a short success.
    auto broken = cli.Get("/_gen/300000?drop_after=1000");
    // Passes if the request fails or delivers fewer than 300000 bytes; only a complete body means
    // the cut did not happen.
    EXPECT_FALSE(broken && broken->body.size() == 300000u);
    // With 100 as the fifth argument the 5000-byte scripted reply must not arrive whole either.
    server.Script("install/docs.zip", std::string(5000, 'z'), 200, 0, 100);
    auto cut = cli.Get("/install/docs.zip");
    EXPECT_FALSE(cut && cut->body.size() == 5000u);
}

TEST(CaServerEmulator, AnswersSlowlyWhenScripted) {
    CaServer server;
    // A fourth argument of 1500 puts the reply past the client's 300 ms read timeout, so the POST
    // returns no result.
    server.Script("install/CanRequest.asp", "OK", 200, 1500);
    httplib::Client cli("127.0.0.1", server.httpPort());
    cli.set_read_timeout(0, 300000);  // 300 ms: the reply comes later than that
    EXPECT_FALSE(cli.Post("/install/CanRequest.asp", "", "application/x-www-form-urlencoded"));
}

// The controls have no authentication: the emulator says so when it listens beyond loopback. Every
// row fails to bind (an address this host lacks, a port the test holds), so nothing listens outside.
TEST(CaServerEmulator, WarnsWhenBoundBeyondLoopback) {
    int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; getsockname then reads back the one chosen.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    std::string port = std::to_string(ntohs(addr.sin_port));
    // The state folder is named by process id to keep concurrent runs apart, and is removed at the
    // end.
    std::string state = std::filesystem::temp_directory_path() / ("ulko-ca-warn-" + std::to_string(getpid()));
    struct Row {
        const char* host;
        bool warns;
    } rows[] = {{"192.0.2.1", true}, {"::ffff:192.0.2.1", true}, {"127.0.0.1", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        // In steps: GCC 12 sees a false overflow in one long concatenation at some source paths.
        std::string command = ULKO_BINARY_DIR;
        command += "/tools/ca-server/ca-server --no-https --host ";
        command += row.host;
        // 2>&1 comes before >/dev/null, so standard error goes to the pipe and standard output is
        // discarded: only the diagnostics are read.
        command += " --http-port " + port + " --state " + state + " 2>&1 >/dev/null";
        FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string said;
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) said.append(buf, n);
        // pclose returns the command's wait status; nonzero means ca-server exited with an error
        // after failing to listen.
        EXPECT_NE(pclose(out), 0) << "the emulator must not have listened";
        EXPECT_EQ(said.find("is not a loopback address") != std::string::npos, row.warns) << said;
        EXPECT_NE(said.find("cannot listen"), std::string::npos) << said;
    }
    close(held);
    std::filesystem::remove_all(state);
}

}  // namespace
