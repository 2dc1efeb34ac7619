// TWinHTTP: the client on WinHTTP. Texts handed to WinHTTP are converted to UTF-16 and back.
#pragma once

#include <string>
#include <vector>

#include "http/AllHTTP.h"
#include "http/HttpShared.h"
#include "platform/inet.h"

struct TInetHandles {
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    WORD port = INTERNET_DEFAULT_HTTP_PORT;  // the default port
};

class TWinHTTP : public TAllHTTP {
public:
    explicit TWinHTTP(bool secure);
    ~TWinHTTP() override;
    TWinHTTP(const TWinHTTP&) = delete;
    TWinHTTP& operator=(const TWinHTTP&) = delete;

    const char* GetResponseData(bool detach) override;
    const char* GetResponseBytes(int* size) override;
    int GetResponseSize() override;
    bool ResponseEquals(std::string text) override;
    bool ResponseStartsWith(std::string text, int n) override;
    int Reconnect() override;
    std::string GetServer() override;
    int Connect(std::string server, int port) override;
    // A download goes to a file that must not exist yet (it is created, never overwritten).
    int ExecuteRequest(std::string page, int method, const void* data, int length) override;
    int ExecuteFormRequest(std::string page, THttpForm* form, int method) override;
    int UploadFile(std::string page, const char* filePath) override;
    int PostMultipart(std::string page, const void* data, int length) override;
    void SetAgentSuffix(std::string suffix) override;
    void SetQuietAuth(bool) override {}
    void SetCertDialogAllowed(bool) override {}
    void SetPresetClientCert(bool preset) override;
    void SetStrictServerCert(bool strict) override;
    bool SetTimeouts(int milliseconds) override;
    int SetSecure(bool secure) override;
    bool IsSecure() override;
    void CloseCertStore() override;
    void SetCertStore(HCERTSTORE store) override;
    int GetProxyInfo(int* kind, std::string* proxy, std::string* bypass) override;
    void SetProxy(int accessType, std::string proxy, std::string bypass) override;
    int SetCert(PCCERT_CONTEXT cert, bool machineStore) override;
    PCCERT_CONTEXT GetClientCert() override;
    void SetDownloadFile(std::string path) override;
    void SetProgress(TProgressGauge* gauge) override;
    void SetHeaders(std::string headers) override;
    // Reading the text also replaces the stored one (by the security-flags query).
    std::string GetLastErrorText() override;
    void SetUsePreconfigProxy(bool use) override;
    void SetProxyPassword(std::string password) override;
    void SetProxyUser(std::string user) override;
    std::string ResponseHeader(std::string name) override;
    int GetHeaderByName(std::string name, std::string* value) override;
    void Release() override;
    bool GetServerCertExpiry(FILETIME* expiry) override;
    int GetStatusCode() override;

private:
    DWORD ReadIEProxySettings(const std::u16string& server, std::u16string* proxy, std::u16string* bypass,
                              std::u16string* scriptUrl, bool* autoDetect);
    int OpenSession();
    int OpenRequest(const std::string& page, int method);
    int SetClientCertOnRequest();
    int OpenDownloadFile();
    int SendRequest(const void* data, int length);
    int OnSendError(DWORD error, const std::string& progress, bool* applied);
    int EvaluateStatus(int length);
    int ReadRequestData(bool toFile);
    void CaptureServerCert();
    void DropServerCert();
    int QuerySecurityFlags(DWORD* flags);
    void CloseRequest();
    void CloseConnection();
    void CloseSession();
    int Fail(int code, const char* utf8);
    int FailStandard(int code, const std::string& text, DWORD error, bool winHttp);
    int Multipart(const std::string& page, const std::string& fileName, const void* data, int length);

    TInetHandles handles;
    http_shared::DownloadFile file;
    DWORD dataAvailable = 0;
    DWORD requestFlags = WINHTTP_FLAG_REFRESH;
    bool secure = false;
    HCERTSTORE store = nullptr;
    bool ownStore = false;
    bool strictServerCert = false;
    bool presetClientCert = true;
    bool certApplied = false;
    DWORD identityEncoding = 0;  // 0 = no client certificate chosen
    std::vector<BYTE> identityIssuer, identitySerial;
    int proxyAccessType = 0;
    std::string proxy, proxyBypass;
    std::u16string server;
    int explicitPort = 0;
    std::u16string page;
    std::string downloadPath;
    std::u16string customHeaders;
    bool usePreconfigProxy = true;
    std::string proxyPassword, proxyUser;
    int method = 0;
    std::string lastError;
    std::u16string agent = u"TWinHTTP";
    http_shared::ReplyBody body;
    http_shared::HeaderTable headerTable;
    bool haveCertInfo = false;
    WINHTTP_CERTIFICATE_INFO certInfo{};
    TProgressGauge* gauge = nullptr;
};
