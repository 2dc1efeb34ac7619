// Both clients against the CA server emulator, over HTTP and HTTPS: forms, downloads, error pages,
// time-outs, refused connections and progress.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <tuple>

#include "common/Encoding.h"
#include "http_support.h"

namespace {

using http_test::Kind;
using ulko::test::CaServer;

// Runs every test for each client kind over plain HTTP and over HTTPS. Each test gets its own
// CaServer emulator, and SetUp trusts its root before any client connects.
class Clients : public testing::TestWithParam<std::tuple<Kind, bool>> {
protected:
    void SetUp() override { inet_test::Trust(server); }
    Kind kind() const { return std::get<0>(GetParam()); }
    bool secure() const { return std::get<1>(GetParam()); }
    int port() const { return secure() ? server.httpsPort() : server.httpPort(); }
    // Connected records a failed Connect as a test failure but still returns the client, so the
    // test goes on with it. resumeOffset is passed through to http_test::Make.
    std::unique_ptr<TAllHTTP> Connected(int resumeOffset = 0) {
        auto c = http_test::Make(kind(), secure(), resumeOffset);
        EXPECT_EQ(c->Connect("127.0.0.1", port()), 0) << c->GetLastErrorText();
        return c;
    }
    // Error texts start with the client's name and ": ", and the starts-with checks below build on
    // this.
    std::string Prefix() const { return std::string(http_test::Name(kind())) + ": "; }
    CaServer server;
};

// The body lists fields sorted by byte value, not in insertion order, and values are sent as given
// without further encoding. For example, b, B, a becomes B=1&a=3&b=2, because uppercase B (0x42)
// sorts before lowercase. HTTP_METHOD_NONE still posts. A null form and an empty form both send an
// empty body with the form content type.
TEST_P(Clients, PostFormsWithTheirFieldsInOrderAndUnencoded) {
    auto c = Connected();
    struct Row {
        const char* name;
        THttpForm form;
        bool null;
        int method;
        std::string body;
    } rows[] = {
        {"three fields", {{"Src", "12"}, {"Err", "abc"}, {"O", "x"}}, false, HTTP_METHOD_NONE, "Err=abc&O=x&Src=12"},
        {"one field", {{"FIO", "%C8%E2+%E0"}}, false, HTTP_METHOD_POST, "FIO=%C8%E2+%E0"},
        {"byte order", {{"b", "2"}, {"B", "1"}, {"a", "3"}}, false, HTTP_METHOD_POST, "B=1&a=3&b=2"},
        {"empty form", {}, false, HTTP_METHOD_POST, ""},
        {"no form", {}, true, HTTP_METHOD_POST, ""},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The request count taken before the call proves that each row sent exactly one request.
        std::size_t before = server.Requests().size();
        ASSERT_EQ(c->ExecuteFormRequest("install/testres.asp", row.null ? nullptr : &row.form, row.method), 0)
            << c->GetLastErrorText();
        EXPECT_TRUE(c->ResponseEquals("OK"));
        EXPECT_EQ(c->GetStatusCode(), 200);
        auto requests = server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().scheme, secure() ? "https" : "http");
        EXPECT_EQ(requests.back().contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(requests.back().body, row.body);
    }
}

// Each of these verbs returns 1 with the "send method not set" text, and nothing reaches the
// server. A valid GET then works on the same client, so the refusal leaves the client usable.
// rfind(x, 0) == 0 is a starts-with check.
TEST_P(Clients, RefuseVerbsOutsideTheTableBeforeSending) {
    auto c = Connected();
    for (int method : {0, 4, -1, 1000}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(c->ExecuteRequest("install/testres.asp", method, "a=1", 3), 1);
        EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Не задан метод отправки запроса."), 0), 0u)
            << c->GetLastErrorText();
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0);
    EXPECT_TRUE(c->ResponseEquals("PONG"));
    EXPECT_EQ(server.Requests().at(0).method, "GET");
}

// The body buffer holds all 70001 bytes followed by a zero byte. DetachResponseData hands over
// that same pointer. The client then reports no data and size 0, and the caller frees the buffer
// with LocalFree.
TEST_P(Clients, HoldTheBodyWithAZeroAfterItAndHandItOver) {
    auto c = Connected();
    ASSERT_EQ(c->ExecuteRequest("_gen/70001", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    int size = 0;
    const char* bytes = c->GetResponseBytes(&size);
    ASSERT_EQ(size, 70001);
    EXPECT_EQ(c->GetResponseSize(), 70001);
    EXPECT_EQ(std::string(bytes, 70001), inet_test::Generated(0, 70001));
    EXPECT_EQ(bytes[70001], '\0');
    char* mine = c->DetachResponseData();
    ASSERT_EQ(mine, bytes);
    EXPECT_EQ(c->GetResponseData(false), nullptr);
    EXPECT_EQ(c->GetResponseSize(), 0);
    LocalFree(mine);
    // An empty reply has no body at all.
    server.Script("install/CanRequest.asp", "");
    // An empty reply leaves no buffer, so even an empty prefix of length 0 does not match.
    ASSERT_EQ(c->ExecuteFormRequest("install/CanRequest.asp", nullptr, HTTP_METHOD_POST), 0);
    EXPECT_EQ(c->GetResponseData(false), nullptr);
    EXPECT_FALSE(c->ResponseStartsWith("", 0));
}

// The comparison is case-sensitive and fails on a body shorter than the text. With n 10, the
// two-character OK still matches OKAY, so no more than the text's own length is compared. With n
// 3, PONX matches PONG because only the first n characters count.
TEST_P(Clients, CompareTheStartOfTheReply) {
    auto c = Connected();
    struct Row {
        const char* body;
        const char* text;
        int n;
        bool expected;
    } rows[] = {
        {"PONG and more", "PONG", 4, true}, {"PON", "PONG", 4, false}, {"OK", "OK", 2, true},
        {"ok", "OK", 2, false},             {"OKAY", "OK", 10, true},  {"PONG", "PONX", 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        server.Script("install/IsCertIssued.asp", row.body);
        ASSERT_EQ(c->ExecuteFormRequest("install/IsCertIssued.asp", nullptr, HTTP_METHOD_POST), 0);
        EXPECT_EQ(c->ResponseStartsWith(row.text, row.n), row.expected);
    }
}

// With a download file set, the body goes to the file and not to memory, yet its size is still
// reported. The progress hook fires many times during the read, and the gauge is reset to 0
// afterwards.
TEST_P(Clients, DownloadToAFileThatEndsWithTheBody) {
    http_test::Target target = http_test::OnDriveC("download.bin");
    std::filesystem::remove(target.linux);
    auto c = Connected();
    TProgressGauge gauge;
    // Static so the capture-free lambda can count.
    static int changes;
    changes = 0;
    gauge.onChange = [](TProgressGauge*) { ++changes; };
    c->SetProgress(&gauge);
    c->SetDownloadFile(target.windows);
    ASSERT_EQ(c->ExecuteRequest("_gen/300000", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    EXPECT_EQ(c->GetResponseData(false), nullptr);
    EXPECT_EQ(c->GetResponseSize(), 300000);
    EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 300000));
    // The hook ran while the body was read, and the gauge is back at 0.
    EXPECT_GT(changes, 10);
    EXPECT_EQ(gauge.position, 0);
    // The file is closed after the request: it can be replaced at once.
    std::filesystem::remove(target.linux);
    // The clients differ on an existing target file. THTTP truncates it: 500000 'z' bytes become
    // exactly the 1000-byte body. TWinHTTP refuses it with 2 and a CreateFile error and leaves the
    // file untouched.
    if (kind() == Kind::WinInet) {
        // Over a longer file the download leaves exactly the body.
        ulko::test::WriteFile(target.linux, std::string(500000, 'z'));
        ASSERT_EQ(c->ExecuteRequest("_gen/1000", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
        EXPECT_EQ(http_test::Slurp(target.linux), inet_test::Generated(0, 1000));
    } else {
        // A download never overwrites an existing file.
        ulko::test::WriteFile(target.linux, "old");
        EXPECT_EQ(c->ExecuteRequest("_gen/1000", HTTP_METHOD_GET, nullptr, 0), 2);
        EXPECT_EQ(c->GetLastErrorText().rfind("TWinHTTP: CreateFile failed.", 0), 0u);
        EXPECT_EQ(http_test::Slurp(target.linux), "old");
    }
    // Back to memory.
    c->SetDownloadFile("");
    ASSERT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0);
    EXPECT_TRUE(c->ResponseEquals("PONG"));
}

// The server drops the connection after 150000 bytes, or before any body byte. Both to memory and
// to a file, the request fails with 10 and the receive-error text, and no memory body is kept. The
// file holds only a prefix of the body, no longer than the cut.
TEST_P(Clients, ABrokenOffDownloadFailsAndLeavesNoMoreThanItReceived) {
    http_test::Target target = http_test::OnDriveC("broken.bin");
    struct Row {
        const char* page;
        std::size_t cut;
    } rows[] = {{"_gen/400000?drop_after=150000", 150000}, {"_gen/400000?drop_after=0", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        for (bool toFile : {false, true}) {
            auto c = Connected();
            if (toFile) {
                std::filesystem::remove(target.linux);
                // Pre-filling 600000 'z' bytes means the prefix check also proves that THTTP
                // truncated the old content.
                if (kind() == Kind::WinInet) ulko::test::WriteFile(target.linux, std::string(600000, 'z'));
                c->SetDownloadFile(target.windows);
            }
            // WinHTTP asks once whether data is there before reading: a body that never starts fails there.
            bool noData = kind() == Kind::WinHttp && row.cut == 0;
            EXPECT_EQ(c->ExecuteRequest(row.page, HTTP_METHOD_GET, nullptr, 0), noData ? 3 : 10);
            std::string text = noData ? "TWinHTTP. Error WinHttpQueryDataAvailable."
                                      : Prefix() + Cp1251("Ошибка получения информации после отправки запроса.");
            EXPECT_EQ(c->GetLastErrorText().rfind(text, 0), 0u) << c->GetLastErrorText();
            EXPECT_EQ(c->GetResponseData(false), nullptr);
            if (toFile) {
                std::string got = http_test::Slurp(target.linux);
                EXPECT_LE(got.size(), row.cut);
                EXPECT_EQ(got, inet_test::Generated(0, got.size()));
            }
        }
    }
}

// An error status is returned as the result. The text ends in " (server:page)", where the page is
// the file name without folder or extension, as in GetCert from install/GetCert.asp.
TEST_P(Clients, GiveErrorPagesTheirResultsAndTexts) {
    auto c = Connected();
    server.Script("install/GetCert.asp", "missing", 404);
    EXPECT_EQ(c->ExecuteFormRequest("install/GetCert.asp", nullptr, HTTP_METHOD_POST), 404);
    EXPECT_EQ(c->GetStatusCode(), 404);
    EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Не найден путь на сервере 127.0.0.1\r\nОшибка: ") +
                                              " (127.0.0.1:GetCert)",
                                          0),
              0u)
        << c->GetLastErrorText();

    // The CA writes its Cyrillic as numeric references; 256 has no byte and stays as written.
    server.Script("install/PutRequest2.asp", "Bad &#200;&#201; &#256;", 500);
    EXPECT_EQ(c->ExecuteFormRequest("install/PutRequest2.asp", nullptr, HTTP_METHOD_POST), 500);
    std::string text = c->GetLastErrorText();
    std::string resp = kind() == Kind::WinHttp ? "resp: " : "";
    EXPECT_NE(text.find(Prefix() + Cp1251("Ошибка Возвращен неверный код возврата HTTP: ") + "500: " + resp +
                        "Bad \xC8\xC9 &#256;"),
              std::string::npos)
        << text;
    EXPECT_TRUE(c->ResponseEquals("Bad &#200;&#201; &#256;"));

    // A UTF-8 body declared with its charset reaches the error text converted to code page 1251.
    http_test::ScriptTyped(server, "install/CanRequest.asp", "Отказано", 500, "text/plain; charset=utf-8");
    EXPECT_EQ(c->ExecuteFormRequest("install/CanRequest.asp", nullptr, HTTP_METHOD_POST), 500);
    EXPECT_NE(c->GetLastErrorText().find(Cp1251("Отказано")), std::string::npos) << c->GetLastErrorText();

    server.Script("install/GetZayavl.asp", "no", 503);
    EXPECT_EQ(c->ExecuteFormRequest("install/GetZayavl.asp", nullptr, HTTP_METHOD_POST), 503);
    EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Ошибка Возвращен неверный код возврата HTTP: 503"), 0),
              0u);
    server.Script("install/GetZayavl.asp", "too big", 413);
    // For 413 the text names the size of the data sent (6 bytes) as well as the status.
    EXPECT_EQ(c->ExecuteRequest("install/GetZayavl.asp", HTTP_METHOD_POST, "abcdef", 6), 413);
    EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Размер данных переданный серверу слишком велик: 6\r\n"
                                                            "Код возврата HTTP: 413"),
                                          0),
              0u);
    // A password demand: THTTP asks the prompt (no answer here), TWinHTTP gives the status.
    server.Script("install/GetZayavl.asp", "auth", 401);
    int r = c->ExecuteFormRequest("install/GetZayavl.asp", nullptr, HTTP_METHOD_POST);
    if (kind() == Kind::WinInet) {
        EXPECT_EQ(r, 2);
        EXPECT_EQ(c->GetLastErrorText().rfind(Cp1251("THTTP: Не установлены имя пользователя и пароль для сессии."), 0),
                  0u);
    } else {
        EXPECT_EQ(r, 401);
        // Here the body's bytes reach the text as the script gave them, with no conversion
        // applied.
        server.Script("install/GetZayavl.asp", "Нет доступа", 403);
        EXPECT_EQ(c->ExecuteFormRequest("install/GetZayavl.asp", nullptr, HTTP_METHOD_POST), 403);
        EXPECT_NE(c->GetLastErrorText().find("403: resp: Нет доступа"), std::string::npos) << c->GetLastErrorText();
    }
}

// A 400 ms timeout set after Connect still applies, and the 4000 ms delay fails well before 3500
// ms. THTTP returns 3 and TWinHTTP returns 7. Both texts carry 0x2ee2, which is 12002, the timeout
// error code of WinINet and WinHTTP.
TEST_P(Clients, TimeOutOnASlowReplyWithTheTimeoutSetAfterConnecting) {
    auto c = Connected();
    ASSERT_TRUE(c->SetTimeouts(400));
    server.Script("install/GetCertBits.asp", "late", 200, 4000);
    auto start = std::chrono::steady_clock::now();
    int r = c->ExecuteFormRequest("install/GetCertBits.asp", nullptr, HTTP_METHOD_POST);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r, kind() == Kind::WinInet ? 3 : 7);
    EXPECT_NE(c->GetLastErrorText().find("0x2ee2"), std::string::npos) << c->GetLastErrorText();
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
    // The time-out also holds while the body arrives.
    EXPECT_EQ(c->ExecuteRequest("_gen/200000?slow_ms=1500", HTTP_METHOD_GET, nullptr, 0),
              kind() == Kind::WinHttp ? 3 : 10);
}

// With no server, Connect returns 1. A request without a connection also returns 1, and its suffix
// is " (:)" because both the server and the page are empty.
TEST_P(Clients, ReportWhatWasAskedInTheErrorText) {
    auto c = http_test::Make(kind(), secure());
    EXPECT_EQ(c->Connect("", 0), 1);
    EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Сервер для подключения не задан!"), 0), 0u);
    EXPECT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 1);
    EXPECT_EQ(c->GetLastErrorText().rfind(Prefix() + Cp1251("Не открыто соединение с сервером.") + " (:)", 0), 0u)
        << c->GetLastErrorText();
    // A port inside the host string is split off when the port argument is 0, and GetServer
    // returns the host alone.
    ASSERT_EQ(c->Connect("127.0.0.1:" + std::to_string(port()), 0), 0);
    EXPECT_EQ(c->GetServer(), "127.0.0.1");
    server.Script("TestUsers/ping.asp", "x", 404);
    EXPECT_EQ(c->ExecuteFormRequest("TestUsers/ping.asp", nullptr, HTTP_METHOD_POST), 404);
    EXPECT_NE(c->GetLastErrorText().find(" (127.0.0.1:ping)"), std::string::npos) << c->GetLastErrorText();
}

// Before any request every header reads empty. GetHeaderByName returns 0 even for an absent header
// and overwrites the old value with an empty one.
TEST_P(Clients, CaptureTheHeadersAskedFor) {
    auto c = Connected();
    EXPECT_EQ(c->ResponseHeader("Content-Type"), "");
    EXPECT_EQ(c->ResponseHeader("X-Absent"), "");
    ASSERT_EQ(c->ExecuteFormRequest("install/testres.asp", nullptr, HTTP_METHOD_POST), 0);
    EXPECT_EQ(c->ResponseHeader("Content-Type"), "text/html");
    EXPECT_EQ(c->ResponseHeader("X-Absent"), "");
    std::string value = "stale";
    EXPECT_EQ(c->GetHeaderByName("Content-Length", &value), 0);
    EXPECT_EQ(value, "2");
    EXPECT_EQ(c->GetHeaderByName("X-Absent", &value), 0);
    EXPECT_EQ(value, "");
    // An empty name answers empty, and after that Content-Type is no longer found either.
    EXPECT_EQ(c->ResponseHeader(""), "");
    EXPECT_EQ(c->ResponseHeader("Content-Type"), "");
}

// Connecting twice to the same server succeeds. Setting the mode the client already has returns 0,
// and Reconnect keeps the server. The certificate expiry is available only over HTTPS, and there
// its high part is non-zero.
TEST_P(Clients, SwitchModeAndReconnectToTheSameServer) {
    auto c = http_test::Make(kind(), secure());
    EXPECT_EQ(c->IsSecure(), secure());
    ASSERT_EQ(c->Connect("127.0.0.1", port()), 0);
    EXPECT_EQ(c->Connect("127.0.0.1", port()), 0);
    EXPECT_EQ(c->SetSecure(secure()), 0);
    EXPECT_EQ(c->Reconnect(), 0);
    EXPECT_EQ(c->GetServer(), "127.0.0.1");
    ASSERT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    FILETIME expiry{};
    EXPECT_EQ(c->GetServerCertExpiry(&expiry), secure());
    if (secure()) {
        EXPECT_NE(expiry.dwHighDateTime, 0u);
    }
    // The other mode on the other port of the same emulator.
    int other = secure() ? server.httpPort() : server.httpsPort();
    // After switching mode and connecting to the other port, the request arrives under the other
    // scheme.
    EXPECT_EQ(c->SetSecure(!secure()), 0);
    ASSERT_EQ(c->Connect("127.0.0.1", other), 0);
    ASSERT_EQ(c->ExecuteRequest("TestUsers/ping.asp", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
    auto requests = server.Requests();
    EXPECT_EQ(requests.back().scheme, secure() ? "http" : "https");
}

// Test names join the client name and Http or Https, for example WinInetHttps.
INSTANTIATE_TEST_SUITE_P(Http, Clients, testing::Combine(testing::Values(Kind::WinInet, Kind::WinHttp), testing::Bool()),
                         [](const testing::TestParamInfo<Clients::ParamType>& p) {
                             return std::string(http_test::Name(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) ? "Https" : "Http");
                         });

// The emulator's framework refuses the CA's multipart header (a comma before the boundary), so the
// parts are taken by a plain loopback listener that keeps the bytes.
TEST(Multipart, PostsOnePartAndKeepsTheFormHeaderAfterwards) {
    // The listener expects three requests and Wait returns all of them. These are PostMultipart,
    // UploadFile, and a plain form post, which shows that the form content type returns after
    // multipart. The missing-file upload returns 2 without sending, since only three requests
    // arrive.
    for (Kind kind : {Kind::WinInet, Kind::WinHttp}) {
        SCOPED_TRACE(http_test::Name(kind));
        http_test::RawServer raw(3);
        auto c = http_test::Make(kind, false);
        ASSERT_EQ(c->Connect("127.0.0.1", raw.port()), 0);
        // Built with an explicit length so that the zero byte and 0xFF stay in the payload.
        const std::string data("\x01\x00\xFFpayload", 10);
        ASSERT_EQ(c->PostMultipart("install/PutRequest2.asp", data.data(), static_cast<int>(data.size())), 0)
            << c->GetLastErrorText();
        http_test::Target file = http_test::OnDriveC("req.p10");
        ulko::test::WriteFile(file.linux, "REQ");
        ASSERT_EQ(c->UploadFile("install/PutRequest2.asp", file.windows.c_str()), 0) << c->GetLastErrorText();
        EXPECT_EQ(c->UploadFile("install/PutRequest2.asp", "C:\\missing.p10"), 2);
        ASSERT_EQ(c->ExecuteFormRequest("install/testres.asp", nullptr, HTTP_METHOD_POST), 0);
        std::vector<http_test::RawRequest> got = raw.Wait();
        ASSERT_EQ(got.size(), 3u);
        const std::string boundary = "---------------------------7d93c227108c8";
        EXPECT_EQ(got[0].Header("content-type"), "multipart/form-data, boundary=" + boundary);
        // PostMultipart sends a single part named file with filename bin. UploadFile uses the
        // file's own name, and the payload bytes go through unchanged.
        EXPECT_EQ(got[0].body, "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bin\""
                                   "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                   data + "\r\n--" + boundary + "--");
        EXPECT_NE(got[1].body.find("filename=\"req.p10\"\r\nContent-Type: application/octet-stream\r\n\r\nREQ\r\n"),
                  std::string::npos);
        EXPECT_EQ(got[2].Header("content-type"), "application/x-www-form-urlencoded");
    }
}

}  // namespace
