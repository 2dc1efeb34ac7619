// The transfer of one request and its reply, apart from the API that carries it: verbs, the form and
// multipart bodies, the held reply body, the download file, the read loop and the response header
// table. The clients' core and SendThrowHTTP are built on it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/LocalFree.h"
#include "http/AllHTTP.h"

namespace http_transfer {

// The verb of a code, or NULL for 0 and for codes outside the table.
const char* VerbName(int method);

// name=value pairs in the map's (byte) order joined by "&"; nothing is encoded here.
std::string BuildFormBody(const THttpForm* form);

// One form-data part holding data under the file name given, and the request header that goes with it.
std::string BuildMultipartBody(const std::string& fileName, const void* data, int length);
extern const char kMultipartHeader[];
extern const char kFormHeader[];

// The whole file for an upload; false with the error text in *err.
bool ReadUploadFile(const char* path, std::string* data, std::string* err);

// A server given as "host:port" (the CA's address may name its port): splits the port off when
// *port is 0 and the text after the last ":" is a port number.
void SplitHostPort(std::string* host, int* port);

// The CA's page that tells how to install its certificate chain.
std::string SupportPageAddress();

// The body of the last reply: a LocalAlloc'd block followed by a zero byte, or nothing.
class ReplyBody {
public:
    void Clear();
    void Take(char* block, std::size_t size);  // takes ownership
    bool Held() const { return block.Get() != nullptr && size > 0; }
    const char* Data(bool detach);
    // The interface's sizes are ints: a larger download reads as INT_MAX.
    const char* Bytes(int* outSize) const;
    int Size() const;
    void SetSize(std::size_t bytes) { size = bytes; }
    bool Equals(const std::string& text) const;

private:
    TLocalFree<char> block;
    std::size_t size = 0;
};

// The first n characters of text (all of a shorter text) against the start of a zero-terminated body.
bool StartsWith(const char* body, const std::string& text, int n);

// The file a download goes to; closed by its owner when the body has been read. The download never
// writes through a link it did not make: CREATE_NEW creates the file itself exclusively (a link in its
// place, dangling or not, makes it fail), and OPEN_ALWAYS writes a new file of its own beside the target
// (with a copy of the target's bytes, which a resumed download continues) that replaces the target's
// name, never its contents, when the body has gone into it.
class DownloadFile {
public:
    ~DownloadFile() { Close(); }
    DownloadFile() = default;
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    // disposition: OPEN_ALWAYS or CREATE_NEW; with resume (OPEN_ALWAYS only) the file holds the target's
    // bytes and is written after them. false with the last error set when it cannot be opened.
    bool Open(const std::string& path, DWORD disposition, bool resume = false);
    // The body is going into the file: Close puts it in the target's place, whatever the outcome.
    void Keep() { keep = true; }
    // Without Keep, a file of its own is removed and the target stays as it was.
    void Close();
    HANDLE Handle() const { return handle; }
    bool IsOpen() const { return handle != nullptr; }

private:
    HANDLE handle = nullptr;
    std::string target, staged;  // staged: the file of its own, empty for CREATE_NEW
    bool keep = false;
};

enum class ReadResult { Done, ReadFailed, WriteFailed, NoMemory, TooLarge };

// One read of at most size bytes into buffer: false on failure (the last error set), *got = 0 at the end.
using BodyReader = std::function<bool(void* buffer, DWORD size, DWORD* got)>;

// Reads a body to its end in chunks of chunk bytes, into file when it is open, else into a new
// zero-terminated LocalAlloc'd block (*block, the caller frees it); either way at most limit bytes are
// taken (TooLarge beyond). The file is left ending exactly at the last byte received, whatever the outcome. With a gauge
// and stepGauge the gauge moves by every chunk written. *total gets the bytes received.
ReadResult ReadBody(const BodyReader& read, DWORD chunk, HANDLE file, TProgressGauge* gauge, bool stepGauge,
                    std::size_t limit, char** block, std::size_t* total);

// Response headers the caller asked for, filled after a successful reply.
class HeaderTable {
public:
    std::string Register(const std::string& name);  // an empty name clears the table
    void Fill(const std::function<std::string(const std::string&)>& lookup);

private:
    std::map<std::string, std::string> values;
};

}  // namespace http_transfer
