// Time stamps over COM against the emulator's time-stamp service: a stamp verified, openssl ts -verify
// taking the token for the data, each fault of the service on both ways of sending, and the reader of
// replies and tokens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/Encoding.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"
#include "pki/Crl.h"
#include "pki/Tspcomlib.h"
#include "platform/zone_env.h"
#include "platform/kernel.h"
#include "support/ca_server.h"
#include "support/openssl_cli.h"
#include "support/test_root.h"

namespace {

using ulko::test::CaServer;
using ulko::test::TsaBehaviour;
using ulko::test::TsaMode;

constexpr HRESULT kWrongUsage = static_cast<HRESULT>(0x800B0110u);

void AddToStore(const char* name, const std::string& der) {
    HCERTSTORE store = CertOpenSystemStoreA(0, name);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
    CertCloseStore(store, 0);
}

void SetSettings(const std::string& lines) {
    ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", lines);
    platform::ResetSystemRootForTests();
}

// Listens on a port (80 unless told) of a loopback address of its own and passes every connection on to
// a port of 127.0.0.1: the own sending posts to the default port of the scheme only.
class PortForward {
public:
    explicit PortForward(int target, int port = 80) : target_(target) {
        std::mt19937 random(std::random_device{}());
        for (int tries = 0; tries < 20 && listener_ < 0; ++tries) {
            host_ = "127." + std::to_string(random() % 200 + 20) + "." + std::to_string(random() % 250 + 1) + "." +
                    std::to_string(random() % 250 + 2);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0) listener_ = fd;
            else close(fd);
        }
        if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    ~PortForward() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    bool Ready() const { return listener_ >= 0; }
    const std::string& host() const { return host_; }

private:
    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::thread([target = target_, client] { Pipe(target, client); }).detach();
        }
    }
    static void Pipe(int target, int client) {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            for (bool open = true; open;) {
                if (poll(p, 2, 20000) <= 0) break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                    open = n > 0 && write(p[1 - i].fd, buffer, static_cast<std::size_t>(n)) == n;
                }
            }
        }
        close(server);
        close(client);
    }

    int target_;
    int listener_ = -1;
    std::string host_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class TimeStamp : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        AddToStore("Root", server.RootCertificate());
        AddToStore("CA", server.IssuingCertificate());
    }
    void TearDown() override {
        if (tsaCert) CertFreeCertificateContext(tsaCert);
        if (token.pbData) LocalFree(token.pbData);
        CoUninitialize();
    }
    int Stamp(const std::string& url, bool sendOwn) {
        if (tsaCert) CertFreeCertificateContext(tsaCert);
        if (token.pbData) LocalFree(token.pbData);
        tsaCert = nullptr;
        token = {0, nullptr};
        err.clear();
        const std::u16string address(url.begin(), url.end());
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(data.data())};
        return COM_TimeStamp(address.c_str(), &token, &blob, &stampTime, &tsaCert, sendOwn, &err);
    }
    std::string Token() const { return std::string(reinterpret_cast<const char*>(token.pbData), token.cbData); }

    CaServer server;
    std::string data = "signature value of signer 0";
    CRYPT_DATA_BLOB token{0, nullptr};
    PCCERT_CONTEXT tsaCert = nullptr;
    SYSTEMTIME stampTime{};
    std::string err;
};

std::string Pem(const std::string& dir, const std::string& der) {
    std::ofstream(dir + "/c.der", std::ios::binary) << der;
    ulko::test::OpensslIn(dir, "x509 -inform DER -in c.der -out c.pem");
    std::ifstream in(dir + "/c.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TimeStamp, TheComponentsStampIsVerifiedAndOpensslTakesTheTokenForTheData) {
    ASSERT_EQ(Stamp(server.TspUrl(), false), 0) << err;
    ASSERT_NE(tsaCert, nullptr);
    TspImprint imprint;
    ASSERT_TRUE(ReadTokenImprint(token.pbData, token.cbData, &imprint)) << "the token, not the whole reply";
    EXPECT_EQ(imprint.algorithmOid, "1.3.14.3.2.26");
    EXPECT_FALSE(imprint.nonce.empty());
    TspReply reply;
    EXPECT_FALSE(ReadTimeStampResp(token.pbData, token.cbData, &reply));

    FILETIME stamped{}, now{};
    SystemTimeToFileTime(&stampTime, &stamped);
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](FILETIME f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_LT(std::llabs(ticks(now) - ticks(stamped)), 120LL * 10000000) << "the stamp's time in UTC";

    const std::string dir = ulko::test::OpensslFolder(server.state() + "/openssl");
    std::ofstream(dir + "/data", std::ios::binary) << data;
    std::ofstream(dir + "/token.der", std::ios::binary) << Token();
    std::ofstream(dir + "/chain.pem") << Pem(dir, server.RootCertificate()) << Pem(dir, server.IssuingCertificate());
    auto [status, out] = ulko::test::OpensslIn(dir, "ts -verify -data data -in token.der -token_in -CAfile chain.pem");
    EXPECT_EQ(status, 0) << out;
}

TEST_F(TimeStamp, OwnSendingPostsToTheDefaultPortAndKeepsTheTokenOfTheReply) {
    PortForward forward(server.httpPort());
    if (!forward.Ready()) GTEST_SKIP() << "no loopback address with a free port 80";
    // The port named in the address is not used: this one would lead nowhere.
    ASSERT_EQ(Stamp("http://" + forward.host() + ":1/tsp", true), 0) << err;
    TspImprint imprint;
    EXPECT_TRUE(ReadTokenImprint(token.pbData, token.cbData, &imprint));
    int posted = 0;
    for (const auto& r : server.Requests())
        posted += r.page == "tsp" && r.contentType == "application/timestamp-query";
    EXPECT_EQ(posted, 1) << "sent once, by the program's own client";

    // A refusal on the own way is the answer: the component does not send again.
    server.SetTsa({TsaMode::Error});
    EXPECT_EQ(Stamp("http://" + forward.host() + "/tsp", true), 4);
    EXPECT_NE(err.find(Cp1251("отказала в штампе: статус 2")), std::string::npos) << err;
    EXPECT_EQ(token.pbData, nullptr);
    EXPECT_EQ(token.cbData, 0u);
    EXPECT_EQ(tsaCert, nullptr);
}

TEST_F(TimeStamp, AnHttpsAddressIsSentOverTlsWithTheServerCertificateChecked) {
    PortForward forward(server.httpsPort(), 443);
    if (!forward.Ready()) GTEST_SKIP() << "no loopback address with a free port 443";
    // The emulator's server certificate is not trusted here: neither way may post over it.
    EXPECT_NE(Stamp("https://" + forward.host() + "/tsp", true), 0);
    EXPECT_EQ(token.pbData, nullptr);
    for (const auto& r : server.Requests()) EXPECT_NE(r.page, "tsp") << r.scheme;
}

// The scheme is read in any letter case: a secure address never goes to the plain port, whose forward here
// would carry it to the service in the clear.
TEST_F(TimeStamp, AnHttpsSchemeInAnyLetterCaseIsNeverSentInTheClear) {
    PortForward forward(server.httpPort());
    if (!forward.Ready()) GTEST_SKIP() << "no loopback address with a free port 80";
    for (const char* scheme : {"https", "HTTPS", "Https", "hTTpS"}) {
        SCOPED_TRACE(scheme);
        Stamp(std::string(scheme) + "://" + forward.host() + "/tsp", true);
        for (const auto& r : server.Requests()) EXPECT_FALSE(r.page == "tsp" && r.scheme == "http");
    }
}

// Every fault of the service fails with its code, leaving no token and no certificate behind, on the
// component's way and on the program's own.
TEST_F(TimeStamp, FaultsOfTheServiceFailWithTheirCodesOnBothWays) {
    constexpr int kTimeoutMs = 800;
    // A slow service answers this late, far past both ways' timeouts even on a loaded machine.
    constexpr int kSlowMs = 10 * kTimeoutMs;
    SetSettings("tspcom.timeout_ms = " + std::to_string(kTimeoutMs) +
                "\ntsp.own_send_timeout_ms = " + std::to_string(kTimeoutMs) + "\n");
    PortForward forward(server.httpPort());
    // A granted reply around a real token, for the truncated row.
    ASSERT_EQ(Stamp(server.TspUrl(), false), 0) << err;
    const std::string granted = std::string("\x30\x03\x02\x01\x00", 5) + Token();
    ASSERT_LT(granted.size(), 0x10000u);
    const std::string valid = std::string("\x30\x82", 2) + static_cast<char>(granted.size() >> 8) +
                              static_cast<char>(granted.size() & 0xff) + granted;
    struct Row {
        const char* name;
        TsaBehaviour tsa;
        const char* script;  // a scripted body in front of the service, when not null
        int status;
        int component;  // result through the component
        int own;        // result through the program's own sending; 0: it fails over to the component
    };
    const std::string truncated = valid.substr(0, valid.size() / 2);
    const int timeout = HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT);
    const int tooLong = HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    const Row rows[] = {
        {"refused", {TsaMode::Error}, nullptr, 200, static_cast<int>(CRYPT_E_NOT_FOUND), 4},
        {"bad signature", {TsaMode::BadSignature}, nullptr, 200, static_cast<int>(NTE_BAD_SIGNATURE), 4},
        {"no time-stamping usage", {TsaMode::NoUsage}, nullptr, 200, kWrongUsage, 4},
        {"other data", {TsaMode::OtherImprint}, nullptr, 200, static_cast<int>(CRYPT_E_HASH_VALUE), 4},
        {"replayed token", {TsaMode::Replay}, nullptr, 200, static_cast<int>(NTE_BAD_DATA), 4},
        {"garbage", {}, "garbage", 200, static_cast<int>(CRYPT_E_ASN1_BADTAG), 4},
        {"truncated", {}, truncated.c_str(), 200, static_cast<int>(CRYPT_E_ASN1_BADTAG), 4},
        // 20 MiB, made by the service itself: a scripted body that long does not pass the control.
        {"oversized", {TsaMode::Oversized}, nullptr, 200, tooLong, 4},
        {"server error", {}, "", 500, 3, 0},
        // Last: the answers they hold keep the service's threads busy long after the calls.
        {"late past the timeout", {TsaMode::Normal, kSlowMs}, nullptr, 200, timeout, 0},
        {"no answer", {TsaMode::Silent, 0, 2, kSlowMs}, nullptr, 200, timeout, 0},
    };
    for (const Row& row : rows) {
        for (bool own : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (own ? ", own sending" : ", component"));
            if (own && !forward.Ready()) continue;
            // A silent or late service, or an HTTP error, makes the own sending fall back to the component.
            const int expected = own ? (row.own ? row.own : row.component) : row.component;
            server.SetTsa(row.tsa);
            // One answer for each request that reaches the service: a failed own sending is sent again.
            const int answers = own && !row.own ? 2 : 1;
            for (int i = 0; row.script && i < answers; ++i) server.Script("tsp", row.script, row.status);
            const auto start = std::chrono::steady_clock::now();
            const int result = Stamp(own ? "http://" + forward.host() + "/tsp" : server.TspUrl(), own);
            EXPECT_EQ(result, expected) << err;
            // A call that ends before the slow service answers waited for it on no attempt, however long
            // the machine kept it; a quick answer leaves the call well within its timeouts.
            const bool slow = row.tsa.delayMs > 0 || row.tsa.mode == TsaMode::Silent;
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::milliseconds(slow ? kSlowMs : (own ? 5 : 3) * kTimeoutMs));
            EXPECT_FALSE(err.empty());
            EXPECT_EQ(token.pbData, nullptr);
            EXPECT_EQ(token.cbData, 0u);
            EXPECT_EQ(tsaCert, nullptr);
        }
    }
}

TEST_F(TimeStamp, WithoutTheComponentTheProbeSaysWhy) {
    std::string why;
    EXPECT_EQ(IsTSPCOM(0, &why), 0) << why;
    CoUninitialize();
    EXPECT_EQ(IsTSPCOM(0, &why), 1000);
    EXPECT_FALSE(why.empty());
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
}

// The reader over hand-made DER: what binds a token, and what is refused.
TEST(TspReader, ReadsRepliesAndTokensAndRefusesTheRest) {
    const std::string refusal("\x30\x05\x30\x03\x02\x01\x02", 7);
    TspReply reply;
    ASSERT_TRUE(ReadTimeStampResp(reinterpret_cast<const BYTE*>(refusal.data()), refusal.size(), &reply));
    EXPECT_EQ(reply.status, 2);
    EXPECT_EQ(reply.token, nullptr);
    const std::string bad[] = {
        std::string(),
        std::string("\x30\x05\x30\x03\x02\x01", 6),               // cut short
        std::string("\x30\x05\x30\x03\x02\x01\x02\x00", 8),       // trailing byte
        std::string("\x30\x05\x30\x03\x02\x01\x09", 7),           // no such status
        std::string("\x30\x84\xff\xff\xff\xff\x30\x03", 8),       // length past the end
        std::string("\x30\x07\x30\x03\x02\x01\x00\x04\x00", 9),  // a token that is not a ContentInfo
    };
    for (const std::string& b : bad) {
        SCOPED_TRACE(b.size());
        EXPECT_FALSE(ReadTimeStampResp(reinterpret_cast<const BYTE*>(b.data()), b.size(), &reply));
        TspImprint imprint;
        EXPECT_FALSE(ReadTokenImprint(reinterpret_cast<const BYTE*>(b.data()), b.size(), &imprint));
    }
}

// The service's certificate is checked for revocation: through an installed list, and through OCSP when
// no list can be had.
TEST_F(TimeStamp, ARevokedServiceCertificateIsNotTrusted) {
    ASSERT_EQ(Stamp(server.TspUrl(), false), 0) << err;
    TLocalFree<char> serial(GetCertSerialHex(tsaCert, SerialSpacing::Plain));
    PCCERT_CONTEXT service = CertDuplicateCertificateContext(tsaCert);
    auto asked = [this] {
        int n = 0;
        for (const auto& r : server.Requests()) n += r.page == "ocsp";
        return n;
    };
    server.Revoke(serial.Get(), 1);
    server.PublishList();
    std::string why;
    ASSERT_EQ(InstallCRLFromSite("127.0.0.1:" + std::to_string(server.httpPort()), service, &why),
              TInstallCrlResult::Ok)
        << why;
    const int before = asked();
    EXPECT_EQ(Stamp(server.TspUrl(), false), 4);
    EXPECT_EQ(err.rfind("COM_TimeStamp." + Cp1251("Сертификат или издатель в цепочке (Status: 4):"), 0), 0u) << err;
    EXPECT_EQ(token.pbData, nullptr);
    EXPECT_EQ(tsaCert, nullptr);
    EXPECT_EQ(asked(), before) << "the list told";

    // No list installed and none to be had: the responder tells at once.
    HCERTSTORE store = CertOpenSystemStoreA(0, "CA");
    for (PCCRL_CONTEXT l; (l = CertEnumCRLsInStore(store, nullptr)) != nullptr;) CertDeleteCRLFromStore(l);
    CertCloseStore(store, 0);
    server.Script("crl/ca1.crl", "gone", 404, 0, -1, true);
    EXPECT_EQ(Stamp(server.TspUrl(), false), 4);
    EXPECT_NE(err.find(Cp1251("- Отозван.")), std::string::npos) << err;
    EXPECT_NE(err.find(Cp1251("Сертификат недействителен.")), std::string::npos) << err;
    EXPECT_GT(asked(), before);
    CertFreeCertificateContext(service);
}

// The key's usage period is checked at the stamp's time, so that time must be the clock's: within
// tsp.clock_skew (15 minutes), or the zone's offset apart for a service that writes local time.
TEST_F(TimeStamp, AStampTimeFarFromTheClockIsRefused) {
    struct Row {
        const char* zone;
        int skew;
        int result;
    } rows[] = {
        {"UTC", 600, 0},
        {"UTC", -600, 0},
        {"UTC", 86400, 4},
        {"UTC", -86400, 4},
        {"UTC", 1000, 4},
        // UTC+3 with a daylight bias of an hour: a service writing local time stands four hours ahead.
        {"MSK-3MSD,M3.5.0,M10.5.0/3", 4 * 3600, 0},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", 2 * 3600, 4},
        {"MSK-3MSD,M3.5.0,M10.5.0/3", 86400, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.zone << " " << row.skew);
        ulko::test::ScopedTz tz(row.zone);
        TsaBehaviour skewed;
        skewed.skewSeconds = row.skew;
        server.SetTsa(skewed);
        EXPECT_EQ(Stamp(server.TspUrl(), false), row.result) << err;
        if (row.result != 0) {
            EXPECT_EQ(err.rfind(Cp1251("COM_TimeStamp. Время штампа времени расходится с часами компьютера на "), 0),
                      0u)
                << err;
            EXPECT_EQ(tsaCert, nullptr);
        }
    }
}

}  // namespace
