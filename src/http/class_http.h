// THTTP: the client on WinInet.
#pragma once

#include "http/AllHTTP.h"
#include "http/HttpShared.h"
#include "platform/inet.h"

class THTTP : public TAllHTTP {
public:
    THTTP(bool secure, int resumeOffset);
    ~THTTP() override;
    THTTP(const THTTP&) = delete;
    THTTP& operator=(const THTTP&) = delete;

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
    void SetQuietAuth(bool quiet) override;
    void SetCertDialogAllowed(bool allowed) override;
    void SetPresetClientCert(bool) override {}
    void SetStrictServerCert(bool) override {}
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
    int OpenSession();
    int OpenRequest(const std::string& page, int method);
    int SetClientCertOnRequest();
    int OpenDownloadFile();
    int SendRequest(const void* data, int length);
    int SendRound(const std::string& headers, const void* data, int length, bool* again);
    int OnSendError(DWORD error, int* retries, bool* certTried);
    int EvaluateStatus(int length, bool* again);
    int ReadRequestData(bool toFile);
    void CaptureServerCert();
    void DropServerCert();
    void CloseRequest();
    void CloseConnection();
    void CloseSession();
    int QueryExtendedError();
    int Fail(int code, const char* utf8);
    int FailStandard(int code, const std::string& text, DWORD error);
    int Multipart(const std::string& page, const std::string& fileName, const void* data, int length);

    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    bool offline = false;
    http_shared::DownloadFile file;
    int replyLength = -1;
    DWORD requestFlags;
    WORD defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    int explicitPort = 0;
    bool secure = false;
    HCERTSTORE store = nullptr;
    bool ownStore = false;
    bool certDialogAllowed = true;
    PCCERT_CONTEXT clientCert = nullptr;
    TProgressGauge* gauge = nullptr;
    std::string proxy, proxyBypass;
    std::string server, page, downloadPath;
    int resumeOffset;
    std::string customHeaders;
    bool usePreconfigProxy = true;
    std::string proxyPassword, proxyUser;
    DWORD connectionState = 0;
    int method = 0;
    std::string lastError;
    std::string agent = "Ulko";
    bool quiet = false;
    http_shared::ReplyBody body;
    http_shared::HeaderTable headerTable;
    bool haveCertInfo = false;
    INTERNET_CERTIFICATE_INFO certInfo{};
    DWORD socketError = 0;
};
