// The HTTP client interface that every exchange with the CA server goes through, the client factory
// and the progress gauge a client drives while it reads a reply.
#pragma once

#include <map>
#include <string>

#include "common/ProgressGauge.h"
#include "platform/win32.h"

// Verb codes of the request operations: an index into each client's verb table.
enum THttpMethod { HTTP_METHOD_NONE = 0, HTTP_METHOD_PUT = 1, HTTP_METHOD_GET = 2, HTTP_METHOD_POST = 3 };

// A client keeps only a pointer to its gauge, which must outlive every client it is attached to (or be
// detached with SetProgress(NULL)): the client's destructor resets it to 0.

using THttpForm = std::map<std::string, std::string>;

// The abstract client. Strings are 8-bit ANSI text (code page 1251). Step codes: 0 = success. A client
// is used by the thread that made it.
class TAllHTTP {
public:
    virtual ~TAllHTTP() = default;
    // NULL when the last body is empty; else the body and a zero byte after it. With detach the caller
    // owns the LocalAlloc'd block (LocalFree) and the client no longer gives it.
    virtual const char* GetResponseData(bool detach) = 0;
    virtual const char* GetResponseBytes(int* size) = 0;
    // In file mode: the bytes written to the file, while GetResponseData gives NULL.
    virtual int GetResponseSize() = 0;
    virtual bool ResponseEquals(std::string text) = 0;
    virtual bool ResponseStartsWith(std::string text, int n) = 0;
    virtual int Reconnect() = 0;
    virtual std::string GetServer() = 0;
    virtual int Connect(std::string server, int port) = 0;
    virtual int ExecuteRequest(std::string page, int method, const void* data, int length) = 0;
    virtual int ExecuteFormRequest(std::string page, THttpForm* form, int method) = 0;
    virtual int UploadFile(std::string page, const char* filePath) = 0;
    virtual int PostMultipart(std::string page, const void* data, int length) = 0;
    virtual void SetAgentSuffix(std::string suffix) = 0;
    virtual void SetQuietAuth(bool quiet) = 0;
    virtual void SetCertDialogAllowed(bool allowed) = 0;
    virtual void SetPresetClientCert(bool preset) = 0;
    virtual void SetStrictServerCert(bool strict) = 0;
    virtual bool SetTimeouts(int milliseconds) = 0;
    virtual int SetSecure(bool secure) = 0;
    virtual bool IsSecure() = 0;
    virtual void CloseCertStore() = 0;
    virtual void SetCertStore(HCERTSTORE store) = 0;
    virtual int GetProxyInfo(int* kind, std::string* proxy, std::string* bypass) = 0;
    virtual void SetProxy(int accessType, std::string proxy, std::string bypass) = 0;
    virtual int SetCert(PCCERT_CONTEXT cert, bool machineStore) = 0;
    virtual PCCERT_CONTEXT GetClientCert() = 0;
    virtual void SetDownloadFile(std::string path) = 0;
    virtual void SetProgress(TProgressGauge* gauge) = 0;
    virtual void SetHeaders(std::string headers) = 0;
    virtual std::string GetLastErrorText() = 0;
    virtual void SetUsePreconfigProxy(bool use) = 0;
    virtual void SetProxyPassword(std::string password) = 0;
    virtual void SetProxyUser(std::string user) = 0;
    virtual std::string ResponseHeader(std::string name) = 0;
    virtual int GetHeaderByName(std::string name, std::string* value) = 0;
    // Deletes the client: never call it on a client that a holder owns.
    virtual void Release() = 0;
    virtual bool GetServerCertExpiry(FILETIME* expiry) = 0;
    virtual int GetStatusCode() = 0;

    // The body handed over to the caller, who frees it with LocalFree; NULL when there is none.
    char* DetachResponseData() { return const_cast<char*>(GetResponseData(true)); }
    // The setting (in ms) that bounds each request's whole time, from its send to the last byte of its
    // reply: "http.deadline_ms" unless the use has one of its own. The client keeps the pointer.
    void SetDeadlineSetting(const char* setting) { deadlineSetting = setting; }

protected:
    int status = 0;  // HTTP status of the last request; 0 until one was read
    const char* deadlineSetting = "http.deadline_ms";
};

// 1 = THTTP (WinInet), 2 = TWinHTTP (WinHTTP).
int GetHttpClientType();
// A new client of the workstation's type, owned by the caller. resumeOffset: THTTP only.
TAllHTTP* CreateHttpClient(bool secure, int resumeOffset);
