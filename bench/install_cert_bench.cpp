// The certificate installation against the CA emulator on loopback (HTTPS, its GOST TLS certificate),
// split by the steps InstallCert takes, and the whole run: each iteration gets a new token with a key
// and a certificate the emulator issued for it, made outside the timing. The documents print to PDF;
// the new PIN's sheet goes to no job file, so its box shows the PIN, which the confirmation then types.
// The message boxes and the PIN confirmation are answered at once.
#include <benchmark/benchmark.h>
#include <httplib.h>
#undef DELETE

#include <QApplication>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/CertFromSite.h"
#include "app/InstallCert.h"
#include "app/PinInput.h"
#include "app/Republish.h"
#include "app/TestSign.h"
#include "bench_root.h"
#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/ProgramFacts.h"
#include "http/CaClient.h"
#include "http/Log.h"
#include "pki/Cachain.h"
#include "pki/Func_csp.h"
#include "platform/ui.h"
#include "platform/user.h"
#include "support/ca_server.h"
#include "token/token.h"

namespace {

// Every box goes on; the new PIN's confirmation is typed as its box showed it.
class Answers : public TPrompts {
public:
    // Answers the token prompt at once with 1, so no run waits for a token to be inserted.
    int InsertToken(const std::string&) override { return 1; }
    // Returns 0 without writing the PIN or the error text.
    int Pin(const std::string&, const std::string&, std::string*, std::string*) override { return 0; }
    // Types the PIN that Message last captured. If no box with the mark was shown first, newPin is
    // still empty or still holds the PIN from an earlier run.
    int CheckedPin(const std::string&, HCRYPTPROV, DWORD, std::string* pin, std::string*) override {
        *pin = newPin;
        return 0;
    }
    int Message(const std::string& text, const std::string&, UINT type) override {
        // The mark is passed through Cp1251 so that it matches box text in the same encoding.
        const std::string mark = Cp1251("Ваш новый PIN код: ");
        std::size_t at = text.find(mark);
        // Takes up to 10 characters after the mark, or fewer if the text ends first. For example,
        // with the mark at 5, the PIN starts at 5 + mark.size().
        if (at != std::string::npos) newPin = text.substr(at + mark.size(), 10);
        return Answer(type);
    }
    // The documents folder is made: no folder is picked.
    std::string ChooseFolder(const std::string&) override { return ""; }
    // Masks the button bits and picks the answer that goes on: Continue for cancel/try/continue,
    // Ignore for abort/retry/ignore, No for yes/no, and OK for any other set. The platform message
    // box handler in Setup answers the same way.
    static int Answer(UINT type) {
        switch (type & MB_TYPEMASK) {
            case MB_CANCELTRYCONTINUE: return IDCONTINUE;
            case MB_ABORTRETRYIGNORE: return IDIGNORE;
            case MB_YESNO: return IDNO;
            default: return IDOK;
        }
    }
    // Only Message writes this, and nothing resets it between tokens.
    std::string newPin;
};

// Shared by every benchmark through S(). It keeps the emulator, its HTTPS host, the user info, the
// answers, and the current token's serial and installed certificate.
struct Setup {
    BenchRoot root;
    std::unique_ptr<ulko::test::CaServer> ca;
    std::string host;
    _TARVO_INFO info;
    Answers answers;
    int tokens = 0;
    std::string serial;
    // Freed when NewToken replaces it and again at the end of main.
    PCCERT_CONTEXT installed = nullptr;

    Setup() {
        RegisterProgramFacts();
        ca = std::make_unique<ulko::test::CaServer>("", "", true);
        host = "127.0.0.1:" + std::to_string(ca->httpsPort());
        // The emulator's TLS root is trusted before any client connects to the HTTPS host.
        ulko::test::TrustTlsRoot(*ca);
        // Sets small PIN key-derivation parameters, prints to PDF, and points the CA internal
        // address at the emulator.
        WriteBenchSettings(
            "token.pin_scrypt_n = 16\ntoken.pin_scrypt_r = 1\ntoken.pin_scrypt_p = 1\n"
            "token.pin_pbkdf2_iterations = 1000\nprint.to_pdf = 1\nca.internal_address = " + host + "\n");
        platform::RegisterGostProviders();
        // Every root-store addition is consented to, and every platform message box is answered
        // like the prompts.
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        platform::SetMessageBoxHandler(
            [](HWND, const std::string&, const std::string&, UINT type) { return Answers::Answer(type); });
        info.FIO = Cp1251("Иванов Иван Иванович");
        info.ID = 4711;
    }

    // A new token with the factory PIN, the only one inserted, with a key the CA issued a certificate for;
    // bits: what GetCertBits answers for it.
    void NewToken(const char* bits) {
        // Deletes the previous token and frees its certificate, so the new token is the only one
        // inserted.
        if (!serial.empty()) platform::token::DeleteToken(serial);
        if (installed) CertFreeCertificateContext(installed);
        installed = nullptr;
        // Serials run B1, B2, … from the token counter, so no two tokens in one run share a
        // serial.
        serial = "B" + std::to_string(++tokens);
        platform::token::MakeOptions options;
        platform::token::TokenInfo token;
        if (platform::token::MakeToken(*platform::token::FindModel("aks"), serial, options, &token) != 0) std::abort();
        const std::string pin = DefaultUserPIN();
        HCRYPTPROV prov = 0;
        HCRYPTKEY key = 0;
        // Creates a new container per serial, sets the factory PIN, and makes the exchange key.
        // Any failure aborts the run.
        if (!CryptAcquireContextA(&prov, ("key-" + serial).c_str(), nullptr, PROV_GOST_2012_256,
                                  CRYPT_NEWKEYSET | CRYPT_SILENT) ||
            !CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0) ||
            !CryptGenKey(prov, AT_KEYEXCHANGE, 0, &key))
            std::abort();
        // Only the handle goes; the key stays in the container for Issue to export and sign with.
        CryptDestroyKey(key);
        Issue(prov);
        CryptReleaseContext(prov, 0);
        ca->SetInstall(serial, {.bits = std::string(bits)});
    }

    // The request for the key posted as the wizard posts it; the emulator issues at once.
    void Issue(HCRYPTPROV prov) {
        // Size query: the first call with a null buffer gives the byte count for the second call.
        DWORD size = 0;
        CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size);
        std::vector<BYTE> block(size);
        auto* pub = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
        CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, pub, &size);
        static BYTE subject[] = {0x30, 0x1c, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x02, 'R', 'U',
                                 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x04, 'T', 'e', 's', 't'};
        // A version 1 request with the fixed subject, the exported public key and no attributes.
        CERT_REQUEST_INFO request{CERT_REQUEST_V1, {sizeof subject, subject}, *pub, 0, nullptr};
        CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>("1.2.643.7.1.1.3.2"), {0, nullptr}};
        DWORD length = 0;
        // Same two-call pattern: the length first, then the signed DER.
        CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &request,
                                      &alg, nullptr, nullptr, &length);
        std::vector<BYTE> der(length);
        if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED,
                                           &request, &alg, nullptr, der.data(), &length))
            std::abort();
        std::string err;
        char* base64 = base64_encode(der.data(), length, true, &err);
        std::string escaped;
        // Percent-escapes '+', '/' and '=' so the base64 text survives the form body. Every other
        // character passes as it is.
        for (const char* c = base64; *c; ++c)
            escaped += *c == '+' ? "%2B" : *c == '/' ? "%2F" : *c == '=' ? "%3D" : std::string(1, *c);
        LocalFree(base64);
        // The request goes to the emulator's plain HTTP port, not the HTTPS host.
        httplib::Client client("127.0.0.1", ca->httpPort());
        auto reply = client.Post("/install/PutRequest2.asp", "N=17&REQ=" + escaped + "&TSN=" + serial + "&UN=4711",
                                 "application/x-www-form-urlencoded");
        // rfind with position 0 tests for a prefix, so the reply body must begin with "OK".
        if (!reply || reply->body.rfind("OK", 0) != 0) std::abort();
    }

    std::unique_ptr<TAllHTTP> Client() {
        std::unique_ptr<TAllHTTP> client(CreateCaClient());
        // The client is connected before it is returned, and the caller owns it. A failed connect
        // aborts.
        if (client->Connect(host, 0) != 0) std::abort();
        return client;
    }

    // The download step as the workflow runs it, its outputs kept for the later steps.
    void Download() {
        char* bytes = nullptr;
        int count = 0;
        std::string err;
        // Fills installed, which TestSignature and PinReplacement use later. Only the returned
        // bytes are freed here.
        int code = NewCertToTokenFromSite(host.c_str(), serial.c_str(), &bytes, &count, DefaultUserPIN().c_str(),
                                          &installed, &info, &err);
        LocalFree(bytes);
        if (code != 0) {
            std::fprintf(stderr, "NewCertToTokenFromSite %d\n", code);
            std::abort();
        }
    }
};

Setup& S() {
    return Kept<Setup>();
}

// Each iteration runs prepare with the clock paused, so only step is measured.
template <class Prepare, class Step>
void Timed(benchmark::State& state, Prepare prepare, Step step) {
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        state.ResumeTiming();
        step();
    }
}

// Preparation for steps that need none.
void Nothing() {}

void Chain(benchmark::State& state) {
    Timed(state, Nothing, [] {
        std::string err;
        // Any result other than Ok aborts the run.
        if (InstallCAChain(S().host, &err) != TInstallChainResult::Ok) std::abort();
    });
}

void EventReport(benchmark::State& state) {
    // ReportEvent's result is not checked.
    Timed(state, Nothing, [] { ReportEvent(S().host.c_str(), &S().info, "bench", nullptr, nullptr); });
}

void TokenSerial(benchmark::State& state) {
    // One token is made before the loop, and every iteration reads its serial.
    S().NewToken("110");
    Timed(state, Nothing, [] {
        std::string serial, type, err;
        if (!GetTokenSerial(nullptr, &serial, &type, &err)) std::abort();
    });
}

void IssueCheck(benchmark::State& state) {
    S().NewToken("110");
    // Connected once, outside the timing. The check must both answer and report issued, which
    // NewToken's Issue ensures.
    auto client = S().Client();
    Timed(state, Nothing, [&] {
        bool issued = false;
        std::string err;
        if (IsCertIssued(client.get(), S().serial.c_str(), &issued, &err) != TIsCertIssuedCode::Answered || !issued)
            std::abort();
    });
}

// The download, the container and "My", the installed flag; "000" with the documents printed to PDF.
void DownloadAndInstall(benchmark::State& state) {
    // Arg 0 runs with "110", and Arg 1 runs with "000", which prints the documents.
    const char* bits = state.range(0) ? "000" : "110";
    Timed(state, [bits] { S().NewToken(bits); }, [] { S().Download(); });
    state.SetLabel(bits);
}

void TestSignature(benchmark::State& state) {
    auto client = S().Client();
    // Signing needs an installed certificate, so the download is part of the untimed preparation.
    Timed(state, [] { S().NewToken("110"); S().Download(); }, [&] {
        std::string err;
        if (MakeTest(client.get(), S().serial.c_str(), S().host.c_str(), &S().info, DefaultUserPIN().c_str(),
                     S().installed, false, &err, nullptr) != 0)
            std::abort();
    });
}

void PinReplacement(benchmark::State& state) {
    auto client = S().Client();
    // The answers are passed so that Message captures the new PIN and CheckedPin types it back.
    Timed(state, [] { S().NewToken("110"); S().Download(); }, [&] {
        std::string err;
        if (ReplaceFactoryPIN(client.get(), S().host.c_str(), &S().info, S().installed, DefaultUserPIN().c_str(),
                              S().serial.c_str(), &err, &S().answers, nullptr) != 0)
            std::abort();
    });
}

void WholeRun(benchmark::State& state) {
    auto client = S().Client();
    // A fresh "000" token each iteration, then the whole InstallCert run is timed.
    Timed(state, [] { S().NewToken("000"); }, [&] {
        std::string err;
        if (InstallCert(client.get(), S().host.c_str(), &S().info, TSecretString(DefaultUserPIN()), &err, &S().answers) != 0)
            std::abort();
    });
}

BENCHMARK(Chain)->Unit(benchmark::kMillisecond)->Iterations(Rounds(10));
BENCHMARK(EventReport)->Unit(benchmark::kMillisecond)->Iterations(Rounds(20));
BENCHMARK(TokenSerial)->Unit(benchmark::kMillisecond)->Iterations(Rounds(20));
BENCHMARK(IssueCheck)->Unit(benchmark::kMillisecond)->Iterations(Rounds(20));
BENCHMARK(DownloadAndInstall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(Rounds(5));
BENCHMARK(TestSignature)->Unit(benchmark::kMillisecond)->Iterations(Rounds(5));
BENCHMARK(PinReplacement)->Unit(benchmark::kMillisecond)->Iterations(Rounds(5));
BENCHMARK(WholeRun)->Unit(benchmark::kMillisecond)->Iterations(Rounds(5));

}  // namespace

int main(int argc, char** argv) {
    // The last argument 0 keeps any value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps a reference to the argument count, so qtArgc and qtArgv are declared
    // before app and outlive it.
    int qtArgc = 1;
    char arg0[] = "install_cert_bench";
    char* qtArgv[] = {arg0, nullptr};
    QApplication app(qtArgc, qtArgv);
    TApplication application;
    Application->Initialize();
    int status = RunCounted(argc, argv);
    // The installed certificate is freed before the emulator stops and the kept fixtures are
    // released.
    if (S().installed) CertFreeCertificateContext(S().installed);
    S().ca.reset();
    ReleaseKept();
    return status;
}
