// The certificates the CA issued, each under a request number of its own with the form fields it came with,
// so that the pages that hand a certificate out find it by the token serial.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/x509.h>

namespace caemu {

struct IssuedRecord {
    long number = 0;
    std::map<std::string, std::string> fields;  // form fields as received (bytes), e.g. TSN, N, UN
    std::string requestDer;
    std::string certDer;
};

class IssuedStore {
public:
    explicit IssuedStore(std::string dir) : dir_(std::move(dir)) {}

    // Keeps a record under the next free number and returns it; 0 with err when it cannot be written.
    long Add(const std::map<std::string, std::string>& fields, const std::string& requestDer,
             const std::string& certDer, std::string* err);

    // The newest record whose field name holds value.
    std::optional<IssuedRecord> FindLatest(const std::string& name, const std::string& value) const;
    std::optional<IssuedRecord> Load(long number) const;
    // Whether a kept record's certificate has this serial (big-endian bytes, no leading zero bytes) and was
    // signed by issuer's key: a serial alone does not tell the generations of a chain apart, whose issuing
    // CAs share one name.
    bool HoldsSerial(const std::string& serial, X509* issuer, long long* notAfter = nullptr) const;

    // What the install pages recorded for a record (name to value, as SetInstallState wrote them); empty
    // when nothing was recorded.
    std::map<std::string, std::string> InstallState(long number) const;
    bool SetInstallState(long number, const std::map<std::string, std::string>& state, std::string* err);

private:
    std::string dir_;
    std::mutex lock_;
};

// Field texts on one line each: bytes outside printable ASCII, '%' and '=' as %XX.
std::string EscapeField(const std::string& value);
std::string UnescapeField(const std::string& text);

}  // namespace caemu
