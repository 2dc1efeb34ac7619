// The emulator's GOST certification authority: a self-signed root kept in a folder, and issuing from requests.
#pragma once

#include <mutex>
#include <string>

#include "ossl.h"

namespace caemu {

class Authority {
public:
    // Opens the CA kept in dir, making its root (GOST R 34.10-2012 256-bit, Streebog-256) at first use.
    // Null with err set when the folder holds a damaged CA or the engine is missing; nothing is overwritten.
    static std::unique_ptr<Authority> Open(const std::string& dir, std::string* err);

    X509* Root() const { return root_.get(); }
    const std::string& RootDer() const { return rootDer_; }
    const std::string& Dir() const { return dir_; }

    // A certificate for a request that passed the checks: the request's subject, its public key byte for byte,
    // its key usage, extended key usage and S/MIME capabilities, signed by the root. Empty DER with err on failure.
    std::string Issue(X509_REQ* req, std::string* err);

    // Signs a certificate with the root key, writing the signature algorithm without parameters.
    bool Sign(X509* cert, std::string* err);

private:
    Authority() = default;
    bool Load(std::string* err);
    bool Create(std::string* err);

    std::string dir_;
    PKey key_;
    Cert root_;
    std::string rootDer_;
    std::mutex lock_;
};

// A random positive 128-bit serial number into cert.
bool SetRandomSerial(X509* cert);

}  // namespace caemu
