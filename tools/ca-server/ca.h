// The emulator's GOST certification authority: a self-signed root and the issuing CA it signed, kept in a
// folder, issuing users' certificates from requests and publishing both CAs' revocation lists.
#pragma once

#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crl.h"
#include "ossl.h"

namespace caemu {

// Names of the chain that the workstation's chain check looks for.
inline constexpr const char* kRootCn = "УЦ АО \"КАВРА\"";
inline constexpr const char* kIssuingCn = "УЦ1 АО \"КАВРА\"";

// How the next users' certificates are made; empty texts keep the defaults. A time is GeneralizedTime text
// ("20270101000000Z") or seconds from now with a sign ("-3600").
struct IssueOptions {
    std::string notBefore, notAfter;        // default: a minute ago, a year from now
    std::string keyNotBefore, keyNotAfter;  // the private key's usage period; default: the certificate's validity
    bool keyPeriod = true;                  // false: no private-key-usage-period extension
    std::vector<std::string> crlPoints;     // distribution points in this order; empty: the issuing CA's list here
};

// A time as IssueOptions writes it, set into t; false for a text of neither form.
bool SetTimeText(ASN1_TIME* t, const std::string& text);

enum class ListOf { Root, Issuing };

// The page of the OCSP responder that issued certificates name in their authority-information access.
inline constexpr const char* kOcspPage = "ocsp";

// What the CA's records say of one serial, as its OCSP responder answers.
struct SerialState {
    enum { Good, Revoked, Unknown } state = Unknown;
    long long revokedAt = 0;  // Unix seconds
    int reason = 0;           // CRLReason, 0 unspecified
    long long notAfter = 0;   // Unix seconds; 0 when the records do not say
};

// A CA certificate of the chain's kind: C=RU, O and CN, CA basic constraints (pathlen 0 below a root), the
// CA key usages and key identifiers; self-issued without issuer. Not signed yet.
struct CaCertificateFacts {
    const char* cn;
    X509* issuer;           // null: a root
    std::string notBefore;  // a time text as IssueOptions has it; empty: an hour ago
    long years;
    std::string eku;  // extended key usages (comma-separated OIDs); empty: none
};
bool MakeCaCertificate(X509* cert, EVP_PKEY* key, const CaCertificateFacts& wanted);

class Authority {
public:
    // Opens the CA kept in dir, making the root and the issuing CA (GOST R 34.10-2012 256-bit, Streebog-256) at
    // first use. A folder of the older one-level CA keeps its root aside under retired-root/ and gets a new
    // chain. Null with err set when the folder holds a damaged CA or the engine is missing.
    static std::unique_ptr<Authority> Open(const std::string& dir, std::string* err);

    // Where the lists are served ("http://127.0.0.1:8080"), known once the server listens. The issuing CA's
    // certificate names the root's list there and is signed again when a former address stood in it.
    bool SetListBase(const std::string& base, std::string* err);

    X509* Root() const { return root_.cert.get(); }
    X509* Issuing() const { return issuing_.cert.get(); }
    const std::string& RootDer() const { return root_.der; }
    const std::string& IssuingDer() const { return issuing_.der; }
    const std::string& Dir() const { return dir_; }

    // The chain as "certificates/Certnew.p7b" serves it: DER PKCS#7 SignedData, certificates only, the root
    // first, or last when rootLast.
    std::string ChainPkcs7(bool rootLast = false) const;

    // A certificate for a request that passed the checks: the request's subject, its public key byte for byte,
    // its key usage, extended key usage and S/MIME capabilities, the distribution points and the key's usage
    // period, signed by the issuing CA. Empty DER with err on failure.
    std::string Issue(X509_REQ* req, const IssueOptions& options, std::string* err);
    // The same from a generation's issuing CA (0: the CA's own), without revocation list or responder
    // unless options name distribution points.
    std::string IssueFrom(int generation, X509_REQ* req, const IssueOptions& options, std::string* err);

    // Signs a certificate with the issuing CA's key, writing the signature algorithm without parameters; one
    // without authority-information access gets the OCSP responder's address first.
    bool Sign(X509* cert, std::string* err);
    // Adds the distribution point of the issuing CA's list.
    bool AddIssuingListPoint(X509* cert);

    // Records the revocation of a serial (big-endian bytes) in the list of the CA that issued it: the issuing
    // CA's own serial goes to the root's list. It shows in the next published list.
    bool Revoke(const std::string& serial, int reason, std::string* err);
    // A new list with a later thisUpdate and nextUpdate and a higher number.
    bool Publish(ListOf which, std::string* err);
    std::string ListDer(ListOf which);

    // The state of a serial of the issuing CA (ListOf::Issuing) or the root (ListOf::Root): revoked by its
    // record, good when signed here since start (issued, or made for a service of the emulator), else
    // unknown (the caller may know it from the issued records kept on disk).
    SerialState StateOf(ListOf issuer, const std::string& serial);
    EVP_PKEY* IssuingKey() const { return issuing_.key.get(); }

    // Another generation of the chain, as a roll-over makes one: a root and an issuing CA of the same names
    // with keys of their own, valid from notBefore (a time text; empty: a minute ago, newer than the CA's own
    // chain) for the usual years, both
    // with extended key usage eku when given (the 36-month usage, say). Kept in memory under the number
    // returned (from 1; 0 with err on failure); the CA's own chain and pages stay as they are.
    struct Generation {
        PKey rootKey, issuingKey;
        Cert root, issuing;
    };
    int MakeGeneration(const std::string& notBefore, const std::string& eku, std::string* err);
    // Null for a number never made.
    const Generation* GenerationOf(int number);
    // Where the pages are served, empty until SetListBase.
    std::string Base();

private:
    struct Party {
        PKey key;
        Cert cert;
        std::string der;
    };

    Authority() = default;
    bool Load(const std::string& name, Party* p, std::string* err);
    bool Save(const std::string& name, Party* p, std::string* err);
    bool CreateRoot(std::string* err);
    bool CreateIssuing(std::string* err);
    bool SignIssuingCertificate(std::string* err);
    bool OpenLists(std::string* err);
    bool PublishUnlocked(ListOf which, std::string* err);
    RevocationList& List(ListOf which) { return which == ListOf::Root ? rootList_ : issuingList_; }

    std::string dir_;
    std::string listBase_;
    std::map<std::string, long long> signed_;  // serials signed by the issuing CA since start, with notAfter
    Party root_;
    Party issuing_;
    RevocationList rootList_;
    RevocationList issuingList_;
    std::vector<std::unique_ptr<Generation>> generations_;
    std::mutex lock_;
};

// A random positive 128-bit serial number into cert.
bool SetRandomSerial(X509* cert);

// Signs a certificate with key, writing the signature algorithm without parameters.
bool SignCertificate(X509* cert, EVP_PKEY* key, std::string* err);

// Adds an extension written the way openssl's configuration writes it ("critical,CA:FALSE").
bool AddConfExt(X509* cert, X509* issuer, int nid, const char* value);

// The serial number's value as big-endian bytes, without leading zero bytes.
std::string SerialBytes(X509* cert);
// The certificate's notAfter in Unix seconds; 0 when it cannot be read.
long long NotAfterOf(X509* cert);

std::string OpensslError(const char* what);

}  // namespace caemu
