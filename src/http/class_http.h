// THTTP: the client on WinInet.
#pragma once

#include "http/HttpCore.h"

class THTTP : public THttpCore {
public:
    THTTP(bool secure, int resumeOffset);
    ~THTTP() override;

    void SetQuietAuth(bool quiet) override;
    void SetCertDialogAllowed(bool allowed) override;
    // Empty override: the setting that THttpCore passes down has no effect on this client.
    void SetPresetClientCert(bool) override {}
    // Empty override as well, so strict checking of the server's certificate is never set on this
    // client.
    void SetStrictServerCert(bool) override {}
    void CloseCertStore() override;
    int GetProxyInfo(int* kind, std::string* proxy, std::string* bypass) override;
    int SetCert(PCCERT_CONTEXT cert, bool machineStore) override;
    PCCERT_CONTEXT GetClientCert() override;
    int GetHeaderByName(std::string name, std::string* value) override;

private:
    int OpenSession() override;
    HINTERNET OpenConnection(const std::string& host, INTERNET_PORT port) override;
    HINTERNET OpenRequestHandle(const char* verb, const std::string& page) override;
    bool SetProxyCredential(ProxyCredential which, const std::string& value) override;
    bool SetSessionOption(DWORD option, DWORD value) override;
    bool QueryRequestOption(DWORD option, DWORD* value) override;
    bool SetRequestOption(DWORD option, DWORD value) override;
    bool SendOnce(const std::string& headers, const void* data, int length, std::string* progress) override;
    int OnSendError(DWORD error, const std::string& progress) override;
    bool QueryStatus(int* code) override;
    int PrepareRead(bool toFile, bool* known) override;
    bool ReadChunk(void* buffer, DWORD size, DWORD* got) override;
    bool QueryServerCertExpiry(FILETIME* expiry) override;
    std::string ErrorSuffix() override;
    void CloseInetHandle(HINTERNET handle) override;
    int PrepareRequest() override;
    int BeginSend() override;
    void EndSend() override;
    void BeginRound() override;
    int OnAuthChallenge(bool* again) override;
    int OpenDownloadTarget() override;

    int SetClientCertOnRequest();
    int QueryExtendedError();

    bool offline = false;
    // Starts at -1 rather than 0, so it is not set to the value of an empty reply.
    int replyLength = -1;
    bool certDialogAllowed = true;
    // A raw certificate context that is null until set; SetCert and GetClientCert take and give
    // this type.
    PCCERT_CONTEXT clientCert = nullptr;
    // Has no default initializer, so its only value is the one passed to the constructor.
    int resumeOffset;
    // The only fields without an initializer here are resumeOffset and the retries, certTried and
    // socketError comments' neighbours: these three start at zero or false.
    DWORD connectionState = 0;
    bool quiet = false;
    int retries = 0;         // connection retries of the current send round
    bool certTried = false;  // the server's certificate request answered once in this SendRequest
    DWORD socketError = 0;
};
