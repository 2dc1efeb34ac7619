// The CA server emulator: the CA's web pages on 127.0.0.1 over HTTP and HTTPS, for tests and the demo.
// Tests script replies per page, inject faults and read back every request it received. The options are
// in options.h, the scripted answers and the request log in script.h, the pages in routes.h and the HTTPS
// listener's certificates in tls.h.
#include <httplib.h>
#include <openssl/ssl.h>

#include <pthread.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ca.h"
#include "options.h"
#include "pages.h"
#include "routes.h"
#include "script.h"
#include "tls.h"
#include "tsa.h"
#include "wait.h"

using namespace caemu;

namespace {

// Each answer goes out at once: with Nagle's algorithm a reply's last segment waits for the peer's delayed ACK.
int Bind(httplib::Server& srv, const std::string& host, int port) {
    srv.set_tcp_nodelay(true);
    if (port == 0) return srv.bind_to_any_port(host);
    return srv.bind_to_port(host, port) ? port : -1;
}

// Set once the plain listener has returned, so that the stopper no longer waits for it to run.
std::atomic<bool> listenEnded{false};

// SIGTERM and SIGINT are taken by one thread with sigwait, which stops the listeners outside a handler.
std::thread StopOnSignal(httplib::Server* plain, httplib::Server* secure) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::thread([set, plain, secure] {
        int sig = 0;
        sigwait(&set, &sig);
        caemu::StopWaiting();
        // A stop that comes before a listener runs is lost: wait until both listen.
        while (!listenEnded && (!plain->is_running() || (secure && !secure->is_running())))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        plain->stop();
        if (secure) secure->stop();
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = ParseOptions(argc, argv);
    if (!IsLoopback(opt.host)) {
        std::fprintf(stderr,
                     "ca-server: warning: %s is not a loopback address; the /_control pages have no authentication, "
                     "so whoever reaches it can script the replies and read every request\n",
                     opt.host.c_str());
    }
    {
        // Block the stop signals before any thread starts, so only the stopper receives them.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    std::filesystem::create_directories(opt.state);
    Emulator emu(opt);
    emu.Reset();
    std::string caError;
    auto authority = Authority::Open(opt.ca, &caError);
    if (!authority) std::fprintf(stderr, "ca-server: no CA: %s\n", caError.c_str());
    Authority* gostCa = authority.get();  // the pages own it; the GOST TLS certificate comes from it
    CaPages ca(std::move(authority), caError);

    TsaHolder tsa;
    httplib::Server plain;
    int httpPort = Bind(plain, opt.host, opt.httpPort);
    if (httpPort <= 0) {
        std::fprintf(stderr, "ca-server: cannot listen on %s:%d\n", opt.host.c_str(), opt.httpPort);
        return 1;
    }
    if (gostCa) {
        std::string err;
        if (!gostCa->SetListBase("http://" + UrlHost(opt.host) + ":" + std::to_string(httpPort), &err)) {
            std::fprintf(stderr, "ca-server: %s\n", err.c_str());
            return 1;
        }
        tsa = TimeStampService::Create(*gostCa, &err);
        if (!tsa) std::fprintf(stderr, "ca-server: no time-stamp service: %s\n", err.c_str());
    }

    std::unique_ptr<httplib::SSLServer> secure;
    int httpsPort = 0;
    TlsPki pki;
    if (opt.https) {
        if (opt.gostTls) {
            std::string err;
            if (!gostCa || !MakeGostTlsPki(opt.state, *gostCa, &pki, &err)) {
                std::fprintf(stderr, "ca-server: no GOST TLS certificate: %s\n", err.empty() ? caError.c_str() : err.c_str());
                return 1;
            }
            secure = std::make_unique<httplib::SSLServer>([&pki, gostCa](SSL_CTX& ctx) {
                // A client's certificate is checked against the CA's root, through its issuing CA.
                X509_STORE* clients = SSL_CTX_get_cert_store(&ctx);
                return SSL_CTX_use_certificate(&ctx, pki.cert.get()) == 1 &&
                       SSL_CTX_use_PrivateKey(&ctx, pki.key.get()) == 1 &&
                       SSL_CTX_add1_chain_cert(&ctx, gostCa->Issuing()) == 1 &&
                       X509_STORE_add_cert(clients, gostCa->Root()) == 1 &&
                       X509_STORE_add_cert(clients, gostCa->Issuing()) == 1 &&
                       SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1;
            });
        } else {
            pki = MakeTestTlsPki(opt.state);
            secure = std::make_unique<httplib::SSLServer>(pki.cert.get(), pki.key.get());
        }
        TlsControls(*secure, secure->ssl_context());
        ClientCertificatePage(*secure);
        Routes(*secure, emu, ca, tsa, true);
        httpsPort = Bind(*secure, opt.host, opt.httpsPort);
        if (httpsPort <= 0) {
            std::fprintf(stderr, "ca-server: cannot listen for HTTPS on %s:%d\n", opt.host.c_str(), opt.httpsPort);
            return 1;
        }
    }

    TlsControls(plain, secure ? secure->ssl_context() : nullptr);
    Routes(plain, emu, ca, tsa, false);

    std::thread stopper = StopOnSignal(&plain, secure.get());

    // The port file appears only when both listeners are bound: tests wait for it.
    {
        std::ofstream ports(opt.state + "/ports.tmp");
        ports << "http " << httpPort << "\nhttps " << httpsPort << "\n";
    }
    std::filesystem::rename(opt.state + "/ports.tmp", opt.state + "/ports");
    std::printf("ca-server: http://%s:%d/ https://%s:%d/ state %s\n", opt.host.c_str(), httpPort, opt.host.c_str(),
                httpsPort, opt.state.c_str());
    std::fflush(stdout);

    std::thread tlsThread;
    if (secure) tlsThread = std::thread([&] { secure->listen_after_bind(); });
    plain.listen_after_bind();
    // The stopper may still be stopping the servers: it is woken if it never was, and joined before they go.
    listenEnded = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (secure) {
        secure->stop();
        tlsThread.join();
    }
    return 0;
}
