// One CA's certificate revocation list in the emulator: the serials it revoked, kept in a file, and the
// list it published last, signed with GOST and served as it was published.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "ossl.h"

namespace caemu {

class RevocationList {
public:
    // Reads the revocations and the published list kept at path + ".revoked" and path + ".crl".
    bool Open(const std::string& path, std::string* err);
    bool Published() const { return !der_.empty(); }

    // Records a revocation; a serial revoked before keeps its first date.
    bool Revoke(const std::string& serial, int reason, std::string* err);
    // Whether a serial is recorded as revoked, published or not, with its date (Unix seconds) and reason.
    bool IsRevoked(const std::string& serial, long long* when, int* reason) const;

    // Signs and keeps a new list of every recorded revocation, numbered one higher than the last, with a
    // thisUpdate after the last one's, valid for a week.
    bool Publish(X509* issuer, EVP_PKEY* key, std::string* err);
    const std::string& Der() const { return der_; }

private:
    struct Entry {
        std::string serial;  // big-endian bytes
        long long when = 0;
        int reason = 0;
    };

    std::string path_;
    std::vector<Entry> revoked_;
    std::string der_;
    long number_ = 0;
    long long thisUpdate_ = 0;
};

// The DER of a list signed with key, the signature algorithm written without parameters. Empty with err.
std::string SignList(X509_CRL* crl, EVP_PKEY* key, std::string* err);

// Bytes as upper-case hex and back; FromHex gives nullopt-like false for odd or non-hex text.
std::string ToHex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string* bytes);

}  // namespace caemu
