// Starts the CA server emulator on free loopback ports for one test and stops it afterwards.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ulko::test {

struct RecordedRequest {
    std::string scheme;  // "http" or "https"
    std::string method;
    std::string page;  // path without the leading "/"
    std::string contentType;
    std::string body;  // exact bytes
};

// A certificate the emulator's CA issued, with the request and the form fields it kept.
struct IssuedCertificate {
    long number = 0;
    std::map<std::string, std::string> fields;  // bytes as received
    std::string requestDer;
    std::string certDer;
};

// How the emulator makes the next certificates it issues. A time is GeneralizedTime text ("20270101000000Z")
// or seconds from now with a sign ("-3600"); an empty text keeps the default.
struct IssueOptions {
    std::string notBefore, notAfter;        // default: a minute ago, a year from now
    std::string keyNotBefore, keyNotAfter;  // the private-key usage period; default: the certificate's validity
    bool keyPeriod = true;                  // false: no private-key-usage-period extension
    std::vector<std::string> crlPoints;     // the distribution points in order; empty: the issuing CA's list
};

// The CA's two revocation lists: the root's (it lists revoked issuing CAs) and the issuing CA's (users').
enum class CaList { Root, Issuing };

// How the emulator's time-stamp service answers: as it should, with a refusal (status), a token whose
// signature does not verify, not at all (the request is held for holdMs), signed by a certificate without
// the time-stamping usage, for other data than was asked, with the last token it granted again, or with a
// reply of replyBytes that only starts like one.
enum class TsaMode { Normal, Error, BadSignature, Silent, NoUsage, OtherImprint, Replay, Oversized };
struct TsaBehaviour {
    TsaMode mode = TsaMode::Normal;
    int delayMs = 0;  // every answer this late
    int status = 2;   // the PKIStatus of TsaMode::Error
    int holdMs = 10000;
    int skewSeconds = 0;  // the tokens' time this far off the clock
    long replyBytes = 20L * 1024 * 1024;
};

// A certificate the emulator issued for a key it made itself, with that key (PEM).
struct TestCertificate {
    long number = 0;
    std::string certDer;
    std::string keyPem;
};

// How the emulator's OCSP responder answers the next requests (see tools/ca-server/ocsp.h).
struct OcspBehaviour {
    std::string mode = "answer";        // answer, late, error, bad_signature, silent
    int delayMs = -1;                   // late and silent: how long (default 30 s)
    int errorStatus = 2;                // error: the OCSPResponseStatus
    std::string signer = "responder";  // responder (OCSP-signing usage), no_eku, ca (the issuing CA)
    std::string nonce = "echo";        // echo, omit, wrong
    bool allUnknown = false;           // every certificate unknown, whatever the CA's records say
    long thisUpdate = -60;              // seconds from now
    std::optional<long> nextUpdate = 86400;  // none: left out
    long producedAt = 0;                // seconds from now
};

// A freight-system signing certificate (GOST 2012-256, for a key the emulator makes): subject C=RU, CN, the
// title and the user's ID as unstructuredName, the freight system's usage; the times as in IssueOptions, for
// this certificate only (empty: the issue options'). generation: from another generation of the chain (see
// CaServer::MakeGeneration), 0 from the CA's own.
struct FreightCertificate {
    std::string cn = "Иванов Иван Иванович";
    std::string user = "4711";
    std::string title = "Инженер";
    std::string eku = "1.2.643.3.37.2.1.1.1";  // comma-separated
    std::string notBefore{}, notAfter{}, keyNotBefore{}, keyNotAfter{};
    bool keyPeriod = true;
    std::string tsn = "TEST";
    int generation = 0;
};

// Another generation of the CA's chain: a root "УЦ АО \"КАВРА\"" and an issuing CA "УЦ1 АО \"КАВРА\"" of
// keys of their own (DER).
struct CaGeneration {
    int number = 0;
    std::string root, issuing;
};

// What the install pages recorded for the newest certificate issued for a token.
struct InstallState {
    long number = 0;
    bool pending = false;  // counts as not issued yet
    bool printed = false, installed = false, tested = false, pinChanged = false;
    std::string testResult;  // "OK", the reason (UTF-8) a test signature was refused, or empty before any
    std::string bits;        // what "install/GetCertBits.asp" answers
};

// What a test changes in that record; a field left empty stays as it is.
struct InstallChange {
    std::optional<bool> pending{}, printed{}, installed{}, tested{}, pinChanged{};
    std::optional<std::string> bits{};        // GetCertBits's answer as given; "" back to the flags
    std::optional<std::string> certFormat{};  // "base64" (the default) or "der": how GetCert.asp answers
};

// How the software installation's pages answer (see tools/ca-server/software.h); a field left empty
// has its default, whatever an earlier call set.
struct SoftwareBehaviour {
    std::optional<std::string> permission{};  // "install/GetPermissions.asp"'s reply; default "1OK"
    std::optional<std::string> link{};        // "install/instdisk_v.asp"'s reply for every version
    std::string fault{};                      // damaged, truncated, short, changed: the next faultTimes downloads
    int faultTimes = 1;
    std::optional<bool> peInstaller{};        // Install.exe a Windows image
    std::optional<long long> padBytes{};      // a stored data/data.bin of this size in the archive
    std::optional<bool> signature{};          // false: no signature page
    std::optional<int> signer{};              // a generation's number (MakeCaGeneration): its issuing CA signs
};

class CaServer {
public:
    // caDir: the folder the CA keeps its root in (default: inside the server's own state, gone with it).
    // gostTls: HTTPS with a GOST 2012-256 certificate from the CA; tlsCaFile() is then the CA's root.
    explicit CaServer(const std::string& docroot = "", const std::string& caDir = "", bool gostTls = false);
    ~CaServer();
    CaServer(const CaServer&) = delete;
    CaServer& operator=(const CaServer&) = delete;

    int httpPort() const { return http_; }
    int httpsPort() const { return https_; }
    const std::string& state() const { return state_; }
    std::string tlsCaFile() const { return state_ + "/tls-ca.pem"; }

    // Queues a reply for a page ("install/GetCertBits.asp"); sticky replies stay after use.
    void Script(const std::string& page, const std::string& body, int status = 200, int delayMs = 0,
                long dropAfter = -1, bool sticky = false);
    std::vector<RecordedRequest> Requests() const;

    std::string caDir() const { return caDir_; }
    // The chain: the self-signed root "УЦ АО \"КАВРА\"" ("certificates/root.cer", DER), the issuing CA
    // "УЦ1 АО \"КАВРА\"" it signed ("certificates/ca1.cer"), and both as "certificates/Certnew.p7b" (DER
    // PKCS#7, certificates only, root first).
    std::string RootCertificate() const;
    std::string IssuingCertificate() const;
    std::string ChainPkcs7() const;

    // A revocation list as served, DER or Base64 text; and the URL that the certificates name for it
    // ("http://127.0.0.1:<port>/crl/ca1.crl"; the Base64 copy is at ".../crl/ca1.b64").
    std::string List(CaList which, bool base64 = false) const;
    std::string ListUrl(CaList which) const;
    // Revokes a certificate by serial (hex) or by request number; it shows in the next published list. The
    // issuing CA's serial goes to the root's list. reason: a CRLReason code, 0 leaves it out.
    void Revoke(const std::string& serialHex, int reason = 0);
    void RevokeRequest(long number, int reason = 0);
    // A new list with a later thisUpdate and nextUpdate and the next number.
    void PublishList(CaList which = CaList::Issuing);
    // true: the ".crl" pages answer Base64 text instead of DER.
    void SetListsAsBase64(bool base64);
    // true: "certificates/Certnew.p7b" lists the issuing CA before the root.
    void SetChainRootLast(bool rootLast);
    // Whether the HTTPS listener asks for a client certificate, for the connections made from now on: "off"
    // (the default), "request" (none will do) or "require" (one leading to the CA's root). "/_tls/client"
    // over HTTPS answers the subject common name of the connection's certificate, "none" without one.
    void SetTlsClientAuth(const std::string& mode);
    // How the next certificates are made (both through "install/PutRequest2.asp" and IssueTestCertificate).
    void SetIssueOptions(const IssueOptions& options);
    // A user's certificate (GOST 2012-256) for a key the emulator makes, subject C=RU and CN=cn (UTF-8), kept
    // under the token serial tsn like any issued one.
    TestCertificate IssueTestCertificate(const std::string& cn, const std::string& tsn = "TEST");
    TestCertificate IssueFreightCertificate(const FreightCertificate& wanted);
    // A roll-over's chain, valid from notBefore (a time text; empty: a minute ago, newer than the CA's own)
    // for 15 and 10 years, both with the extended key usages eku when given ("1.2.643.3.37.2.1.1.2", the
    // 36-month usage). The CA's own chain and pages stay; certificates issued from it name no list or responder.
    CaGeneration MakeCaGeneration(const std::string& notBefore = "", const std::string& eku = "");
    // "install/CanRequest.asp" (and the check of "install/PutRequest2.asp") answer reply (UTF-8, sent in
    // code page 1251) to forms whose field holds value; field "*" sets the answer for every other form.
    void SetCanRequest(const std::string& field, const std::string& value, const std::string& reply);
    // The OCSP responder's address, as issued certificates name it in their authority-information access.
    std::string OcspUrl() const;
    void SetOcsp(const OcspBehaviour& behaviour);
    // The newest certificate issued for a form whose field held value ("TSN": the token serial).
    std::optional<IssuedCertificate> Issued(const std::string& value, const std::string& field = "TSN") const;

    // The time-stamp service ("http://127.0.0.1:<port>/tsp"; the page "tsp" may be scripted like any).
    std::string TspUrl() const;
    void SetTsa(const TsaBehaviour& behaviour);

    // The registrations "install/GetUserInfoRS.asp" answers for the user whose form has RW_ID rwId ("*":
    // every user without registrations of their own): each row field name to UTF-8 value, of N, CN, T, E,
    // O, OU, L, S, P_V, P_V_D ("dd.mm.yyyy"), P_SN; a field left out is NULL.
    using Registration = std::vector<std::pair<std::string, std::string>>;
    void SetRegistrations(const std::string& rwId, const std::vector<Registration>& rows);
    // The form fields of every "install/PutRequest2.asp" post received, in order, values decoded as the CA
    // reads them.
    std::vector<std::map<std::string, std::string>> PutRequestForms() const;

    // A page answers delayMs late with its own answer; sticky: every later request too.
    void Delay(const std::string& page, int delayMs, bool sticky = false);
    // The form fields of every post to page ("install/SetCertTested.asp") received, in order, values decoded
    // as the CA reads them.
    std::vector<std::map<std::string, std::string>> Forms(const std::string& page) const;

    // The install pages ("install/IsCertIssued.asp", "GetCertBits.asp", "GetCert.asp", "GetZayavl.asp",
    // "SetCertPrinted.asp", "SetCertInstalled.asp", "SetCertTested.asp", "PinChanged.asp") answer for the
    // newest certificate issued for a token serial: none for a token without one.
    std::optional<InstallState> Install(const std::string& tsn) const;
    void SetInstall(const std::string& tsn, const InstallChange& change);
    // The paper documents of that certificate, docs.zip as bytes ("GetZayavl.asp" sends it as Base64):
    // Zayavl.doc, Doverenost.doc and Cert.doc, RTF in code page 1251.
    std::string Documents(const std::string& tsn) const;
    // Each form's body repeated on this many pages (1 by default, again after a reset).
    void SetDocumentPages(int pages);

    // The software installation's pages: the link of a version is "/distr/ulko-setup-<version>-<32|64>.zip",
    // a ZIP whose Install.exe appends "ran" and its arguments to Install.log in the folder above its own, and
    // its detached CMS signature by the issuing CA at the link + ".p7s".
    void SetSoftware(const SoftwareBehaviour& behaviour);

private:
    std::string state_;
    std::string caDir_;
    pid_t pid_ = -1;
    int http_ = 0;
    int https_ = 0;
};

// Makes the clients of the test's system root trust the server's TLS root (<root>/trust/roots.pem), as
// an installation trusts its CA's.
void TrustTlsRoot(const CaServer& server);

// Decodes an application/x-www-form-urlencoded body into name/value pairs, in order, values as bytes.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);

}  // namespace ulko::test
