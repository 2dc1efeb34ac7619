// The transfer of one request and its reply, apart from the API that carries it: verbs, the form and
// multipart bodies, the held reply body, the download file, the read loop and the response header
// table. The clients' core and SendThrowHTTP are built on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// Whether a zero-terminated body starts with the head of text: its first n characters (all of a shorter
// text).
bool StartsWithHeadOf(const char* body, const std::string& text, int n);

// The file a download goes to; closed by its owner when the body has been read. The download never
// writes through a link it did not make: CREATE_NEW creates the file itself exclusively (a link in its
// place, dangling or not, makes it fail), and OPEN_ALWAYS writes a new file of its own beside the target,
// target + ".part" (with a copy of the target's bytes, which a resumed download continues), that
// replaces the target's name, never its contents, when the body has gone into it. What a download cut
// off by the program's end left there is removed first.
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
    // The body broke a bound: nothing of it stays. The file of its own is removed and the target stays
    // as it was; a file that CREATE_NEW made is deleted.
    void Discard();
    // Without Keep, a file of its own is removed and the target stays as it was.
    void Close();
    HANDLE Handle() const { return handle; }
    bool IsOpen() const { return handle != nullptr; }

private:
    HANDLE handle = nullptr;
    std::string target, staged;  // staged: the file of its own, empty for CREATE_NEW
    bool keep = false;
};

enum class ReadResult { Done, ReadFailed, WriteFailed, NoMemory, TooLarge, TimedOut, TooSlow };

// The time rules of one exchange: a deadline for the whole of it, from the send to the last byte of the
// reply, and for a long download the lowest rate its body may come at. The APIs below have only step
// time-outs, each counting silence: a server that keeps sending slowly would hold the caller as long
// as it liked.
class Pace {
public:
    using OptionQuery = std::function<bool(DWORD option, DWORD* ms)>;
    using OptionSet = std::function<bool(DWORD option, DWORD ms)>;
    // The whole exchange within deadlineMs from now (0: no deadline). FitSteps cuts the request's step
    // time-outs (the options, read and set through the calls given) to what is left of it.
    void Start(DWORD deadlineMs, std::vector<DWORD> options, OptionQuery query, OptionSet set);
    // The body must bring at least bytes in every windowMs (0 bytes: no such rule).
    void SetLowestRate(std::size_t bytes, DWORD windowMs);
    // Before each step: no step waits past the deadline.
    void FitSteps();
    bool Expired() const;
    // After each read, with the bytes received so far: true when a window has passed with too few.
    bool TooSlow(std::size_t total);

private:
    using Clock = std::chrono::steady_clock;
    bool limited = false;
    Clock::time_point deadline;
    std::vector<DWORD> options, steps;  // steps: the options' own values, read at the first fit
    OptionQuery query;
    OptionSet set;
    DWORD longest = 0;  // the longest step: nothing to cut while more than it is left
    std::size_t rateBytes = 0;
    Clock::duration window{};
    Clock::time_point windowStart;
    std::size_t windowFrom = 0;
};

// The length a reply's Content-Length header declares; -1 when it has none or it is not a number.
long long DeclaredLength(const std::string& header);

// One read of at most size bytes into buffer: false on failure (the last error set), *got = 0 at the end.
using BodyReader = std::function<bool(void* buffer, DWORD size, DWORD* got)>;

// What a body may be: at most limit bytes, and a reply that declares more is refused before its body.
struct BodyBounds {
    std::size_t limit = SIZE_MAX;
    long long declared = -1;  // the reply's Content-Length, -1 when it has none
    Pace* pace = nullptr;     // TimedOut past its deadline, TooSlow below its rate
};

// Reads a body to its end in chunks of chunk bytes, into file when it is open, else into a new
// zero-terminated LocalAlloc'd block (*block, the caller frees it); either way within the bounds
// (TooLarge beyond). The file is left ending exactly at the last byte received, whatever the outcome.
// With a gauge and stepGauge the gauge moves by every chunk written. *total gets the bytes received.
ReadResult ReadBody(const BodyReader& read, DWORD chunk, HANDLE file, TProgressGauge* gauge, bool stepGauge,
                    const BodyBounds& bounds, char** block, std::size_t* total);

// Response headers the caller asked for, filled after a successful reply.
class HeaderTable {
public:
    std::string Register(const std::string& name);  // an empty name clears the table
    void Fill(const std::function<std::string(const std::string&)>& lookup);

private:
    std::map<std::string, std::string> values;
};

}  // namespace http_transfer
