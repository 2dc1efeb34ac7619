// The emulator's OCSP responder (RFC 6960): answers for the certificates of the issuing CA from the CA's
// records, signed by a responder certificate the issuing CA gave the OCSP-signing usage and the
// ocsp-nocheck extension, with the request's nonce echoed; a request that names any other issuer (the
// root's certificates among them) gets "unauthorized", and an expired certificate that was not revoked
// is "unknown". POST and the GET form (ocsp/<Base64 of the request>). Controls make it answer late, with
// an error status, a bad signature, another signer, another nonce or window, or not at all.
#pragma once

#include <httplib.h>
#include <openssl/ocsp.h>

#include <mutex>
#include <string>

#include "ca.h"
#include "issued.h"

namespace caemu {

class OcspResponder {
public:
    OcspResponder(Authority* ca, const IssuedStore* store) : ca_(ca), store_(store) {}

    // The page: POST (application/ocsp-request) to "ocsp", or GET "ocsp/<URL-encoded Base64 request>".
    void Answer(const httplib::Request& req, httplib::Response& res);

    // The control page, fields (each call replaces all):
    //   mode=answer (default) | late (answer after delay_ms) | error (responseStatus=status, default 2) |
    //        bad_signature (a signature that does not verify) | silent (no answer for delay_ms, then the
    //        connection is closed; default 30 s, cut short when the emulator stops)
    //   signer=responder (default) | no_eku (a certificate of the issuing CA without the OCSP-signing usage) |
    //          ca (the issuing CA itself)
    //   nonce=echo (default) | omit | wrong
    //   cert_status=records (default: from the CA's records) | unknown (every certificate unknown)
    //   this_update, next_update: signed seconds from now (defaults -60 and +86400); next_update=none leaves it out
    //   produced_at: signed seconds from now (default 0)
    void Control(const httplib::Request& req, httplib::Response& res);
    void Reset();

private:
    struct Settings {
        std::string mode = "answer";
        int delayMs = -1;
        int errorStatus = 2;
        std::string signer = "responder";
        std::string nonce = "echo";
        bool allUnknown = false;
        long thisUpdate = -60;
        long nextUpdate = 86400;
        bool hasNextUpdate = true;
        long producedAt = 0;
    };
    struct Signer {
        PKey key;
        Cert cert;
    };

    Settings Current();
    // The responder's certificates, made at first use (the CA's address is known by then).
    bool Signers(std::string* err);
    // What the CA's records say of the certificate a CertID names; unknown for another issuer.
    SerialState StateOf(OCSP_CERTID* id);
    std::string Respond(const std::string& requestDer, const Settings& s);

    Authority* ca_;
    const IssuedStore* store_;
    std::mutex lock_;
    Settings settings_;
    Signer responder_, noUsage_;
};

}  // namespace caemu
