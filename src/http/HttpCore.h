// The part of the two HTTP clients that does not depend on the API below them: the state, the request
// pipeline, status handling, reply reading, the setters and the result codes. Each client supplies the
// narrow calls over its own API and overrides only where it behaves differently.
#pragma once

#include <string>

#include "common/ErrorText.h"
#include "http/AllHTTP.h"
#include "http/Transfer.h"
#include "platform/inet.h"

// The handles of one client, closed in the order request, connection, session.
struct TInetHandles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    WORD port = INTERNET_DEFAULT_HTTP_PORT;  // the default port
};

// What differs between the clients in codes, texts and sizes, side by side in one table (HttpCore.cpp).
struct THttpClientCodes {
    const char* name;             // the first word of every text: "THTTP", "TWinHTTP"
    const char* agent;            // the user agent at construction
    const char* agentPrefix;      // what SetAgentSuffix puts before the suffix
    const char* connectCall;      // the API's connect call, named in its failure text
    const char* optionPrefix;     // the API's option names, "INTERNET_OPTION_", "WINHTTP_OPTION_"
    const char* statusQueryFailed;
    DWORD plainFlags;             // request flags of a plain client
    DWORD secureFlag;             // added in secure mode
    DWORD timeoutOptions[3];      // connect, receive, send
    DWORD readChunk;
    bool winHttpTexts;            // texts after a failed API call carry WinHTTP's messages
    int untrustedCa;              // the server's chain does not lead to a trusted root
    int sendFailed;               // any other send failure
    int statusUnreadable;
    int unexpectedSend;
    const char* unexpectedSendEnd;
    int noMemory;                 // the reply did not fit into memory
    const char* noMemoryText;     // UTF-8
    const char* unexpectedDownload;
    bool quotes403;               // a 403 reply's body is quoted as a 500's is
    const char* decodedLabel;     // before a quoted reply converted by its character set
    const char* rawLabel;         // before a quoted reply taken as it came
};

// The expiry of a server certificate record of either API; its texts are freed.
template <class Info>
void TakeServerCertExpiry(Info& info, FILETIME* expiry) {
    *expiry = info.ftExpiry;
    for (auto text : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName, info.lpszSignatureAlgName,
                      info.lpszEncryptionAlgName})
        if (text) LocalFree(text);
}

extern const THttpClientCodes kWinInetCodes;
extern const THttpClientCodes kWinHttpCodes;

// A reply body held in memory or downloaded to a file is refused beyond this many bytes: the setting
// "http.max_reply_bytes", never more than fits an int.
extern const char kMaxReplySetting[];
// The installer archive's download is refused beyond "http.max_installer_bytes".
extern const char kMaxInstallerSetting[];
// Each request's whole time, in ms, where its use has no deadline of its own.
extern const char kDeadlineSetting[];
// A bound in bytes from one of those settings.
std::size_t MaxBytes(const char* setting);
// The text of a reply refused by the bound of that setting, after the text's own start.
std::string TooLargeText(const char* setting);
// The result of a reply body larger than its bound.
constexpr int kReplyTooLarge = 12;
// The result of an exchange that outran its deadline, or a download that came too slowly.
constexpr int kReplyTooSlow = 13;
// The texts of those, after the text's own start: the deadline's setting named, and the download's
// lowest rate ("http.min_rate_bytes" in every "http.min_rate_window_ms").
std::string DeadlineText(const char* setting);
std::string TooSlowText();
// The installer's download: the lowest rate from those settings, and no deadline.
void StartDownloadPace(http_transfer::Pace* pace);

class THttpCore : public TAllHTTP {
public:
    explicit THttpCore(const THttpClientCodes& codes);
    ~THttpCore() override;
    THttpCore(const THttpCore&) = delete;
    THttpCore& operator=(const THttpCore&) = delete;

    const char* GetResponseData(bool detach) override;
    const char* GetResponseBytes(int* size) override;
    int GetResponseSize() override;
    bool ResponseEquals(std::string text) override;
    bool ResponseStartsWith(std::string text, int n) override;
    int Reconnect() override;
    std::string GetServer() override;
    int Connect(std::string server, int port) override;
    int ExecuteRequest(std::string page, int method, const void* data, int length) override;
    int ExecuteFormRequest(std::string page, THttpForm* form, int method) override;
    int UploadFile(std::string page, const char* filePath) override;
    int PostMultipart(std::string page, const void* data, int length) override;
    void SetAgentSuffix(std::string suffix) override;
    bool SetTimeouts(int milliseconds) override;
    int SetSecure(bool secure) override;
    bool IsSecure() override;
    void CloseCertStore() override;
    void SetCertStore(HCERTSTORE store) override;
    void SetProxy(int accessType, std::string proxy, std::string bypass) override;
    void SetDownloadFile(std::string path) override;
    void SetProgress(TProgressGauge* gauge) override;
    void SetHeaders(std::string headers) override;
    std::string GetLastErrorText() override;
    void SetUsePreconfigProxy(bool use) override;
    void SetProxyPassword(std::string password) override;
    void SetProxyUser(std::string user) override;
    std::string ResponseHeader(std::string name) override;
    void Release() override;
    bool GetServerCertExpiry(FILETIME* expiry) override;
    int GetStatusCode() override;

protected:
    // The narrow calls over the client's API.
    virtual int OpenSession() = 0;  // into handles.session; 0 or a step code with the text set
    virtual HINTERNET OpenConnection(const std::string& host, INTERNET_PORT port) = 0;
    virtual HINTERNET OpenRequestHandle(const char* verb, const std::string& page) = 0;
    enum class ProxyCredential { User, Password };
    virtual bool SetProxyCredential(ProxyCredential which, const std::string& value) = 0;
    virtual bool SetSessionOption(DWORD option, DWORD value) = 0;
    // The open request's own option, as it applies (the session's value where the request has none).
    virtual bool QueryRequestOption(DWORD option, DWORD* value) = 0;
    virtual bool SetRequestOption(DWORD option, DWORD value) = 0;
    // One send of the request and, where the API has it, the wait for the reply. progress: what the
    // failure texts tell of how far it came.
    virtual bool SendOnce(const std::string& headers, const void* data, int length, std::string* progress) = 0;
    // -1: send again; 0: go on to the status; else the result, with the text set.
    virtual int OnSendError(DWORD error, const std::string& progress) = 0;
    virtual bool QueryStatus(int* code) = 0;
    // Before the body is read: the length and the gauge. *known: the length is known.
    virtual int PrepareRead(bool toFile, bool* known) = 0;
    virtual bool ReadChunk(void* buffer, DWORD size, DWORD* got) = 0;
    virtual bool QueryServerCertExpiry(FILETIME* expiry) = 0;
    virtual std::string ErrorSuffix() = 0;
    virtual void CloseInetHandle(HINTERNET handle) = 0;
    virtual WORD DefaultPort(bool secure);

    // Where a client's own behaviour differs.
    virtual int PrepareRequest() { return 0; }  // between opening the request and the download file
    virtual int BeginSend() { return 0; }       // once for every SendRequest, before the first send
    virtual void EndSend() {}                   // on every exit of SendRequest
    virtual void BeginRound() {}                // before each send round
    // 401 and 407: a prompt may ask for a new round (*again).
    virtual int OnAuthChallenge(bool* again);
    virtual int OpenDownloadTarget() = 0;  // downloadPath into file

    int OpenRequest(const std::string& page, int method);
    int OpenDownloadFile();
    int SendRequest(const void* data, int length);
    void StartPace();
    int FailDeadline();
    int EvaluateStatus(int length, bool* again);
    int QuoteErrorReply();
    enum class ReplyTarget { Body, File };
    int ReadRequestData(ReplyTarget target);
    int ReadIntoBody(bool toFile, bool known, long long declared);
    int RefuseTooLarge(bool toFile);
    void CaptureServerCert();
    void CloseRequest();
    void CloseConnection();
    void CloseSession();

    // The text of a literal after the client's name ("THTTP: " + text), in code page 1251.
    std::string Named(const char* utf8) const;
    std::string WrongStatus() const;
    int Fail(int code, const char* utf8);
    int FailText(int code, std::string text);
    // After a failed API call: the text as the client's texts of that kind are built.
    int FailCall(int code, std::string text);
    int FailStandard(int code, const std::string& text, DWORD error, ErrorLookup lookup = ErrorLookup::Plain);
    int Multipart(const std::string& page, const std::string& fileName, const void* data, int length);
    // The "MY" store of the machine (read-only, from the registry) or of the user, held as the client's
    // own; 0, or 1 with the text.
    int OpenMyStore(bool machineStore);

    const THttpClientCodes& codes;
    TInetHandles handles;
    http_transfer::DownloadFile file;
    http_transfer::Pace pace;
    DWORD requestFlags;
    int explicitPort = 0;
    bool secure = false;
    HCERTSTORE store = nullptr;
    bool ownStore = false;
    TProgressGauge* gauge = nullptr;
    int proxyAccessType = 0;
    std::string proxy, proxyBypass;
    std::string server, page, downloadPath;
    std::string customHeaders;
    bool usePreconfigProxy = true;
    std::string proxyPassword, proxyUser;
    int method = 0;
    std::string lastError;
    std::string agent;
    http_transfer::ReplyBody body;
    http_transfer::HeaderTable headerTable;
    bool haveCertInfo = false;
    FILETIME certExpiry{};
};
