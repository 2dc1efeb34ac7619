// TWinHTTP: the client on WinHTTP. Texts handed to WinHTTP are converted to UTF-16 and back.
#pragma once

#include <string>
#include <vector>

#include "http/HttpCore.h"

class TWinHTTP : public THttpCore {
public:
    explicit TWinHTTP(bool secure);
    ~TWinHTTP() override;

    bool ResponseStartsWith(std::string text, int n) override;
    void SetQuietAuth(bool) override {}
    void SetCertDialogAllowed(bool) override {}
    void SetPresetClientCert(bool preset) override;
    void SetStrictServerCert(bool strict) override;
    int GetProxyInfo(int* kind, std::string* proxy, std::string* bypass) override;
    int SetCert(PCCERT_CONTEXT cert, bool machineStore) override;
    PCCERT_CONTEXT GetClientCert() override;
    int GetHeaderByName(std::string name, std::string* value) override;
    // Reading the text also replaces the stored one (by the security-flags query).
    using THttpCore::GetLastErrorText;

private:
    DWORD ReadIEProxySettings(const std::u16string& server, std::u16string* proxy, std::u16string* bypass,
                              std::u16string* scriptUrl, bool* autoDetect);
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
    WORD DefaultPort(bool secure) override;
    int BeginSend() override;
    // A download goes to a file that must not exist yet (it is created, never overwritten).
    int OpenDownloadTarget() override;

    int SetClientCertOnRequest();
    // The store's certificate of the identity (the caller frees it), none without one.
    PCCERT_CONTEXT FindIdentity();
    int QuerySecurityFlags(DWORD* flags);

    DWORD dataAvailable = 0;
    bool strictServerCert = false;
    bool presetClientCert = true;
    bool certApplied = false;
    DWORD identityEncoding = 0;  // 0 = no client certificate chosen
    std::vector<BYTE> identityIssuer, identitySerial;
};
