// The transfer of one request and its reply: bodies, the download file, the read loop, the header table.
#include "http/Transfer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "common/Files.h"
#include "platform/kernel/settings.h"

namespace http_transfer {
namespace {

// The multipart separator. kMultipartHeader repeats the same text, and the two must match for the
// server to split the body.
const char kBoundary[] = "---------------------------7d93c227108c8";
// Downloads are written in pieces of this size whatever the read size, so that a file download costs
// few system calls.
constexpr DWORD kWriteBuffer = 256 * 1024;

// Grows a zero-filled LocalAlloc'd block so that it holds at least need bytes; NULL when out of memory
// (the old block is then still valid).
char* Grow(char* block, SIZE_T* capacity, SIZE_T need) {
    // Grows to at least double the capacity. For example, capacity 2050 with need 3074 grows to
    // 4100. A block that already fits is returned unchanged.
    if (need <= *capacity) return block;
    SIZE_T next = std::max(need, *capacity * 2);
    // LMEM_MOVEABLE lets the block move. On failure LocalReAlloc leaves the old block in place,
    // and the caller frees it.
    char* grown = static_cast<char*>(LocalReAlloc(block, next, LMEM_MOVEABLE | LMEM_ZEROINIT));
    if (grown) *capacity = next;
    return grown;
}

bool WriteAll(HANDLE file, const char* data, DWORD length) {
    DWORD written = 0;
    // A short write counts as a failure.
    return WriteFile(file, data, length, &written, nullptr) && written == length;
}

}  // namespace

// The boundary here must stay identical to kBoundary.
const char kMultipartHeader[] = "Content-type: multipart/form-data, boundary=---------------------------7d93c227108c8";
const char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";

const char* VerbName(int method) {
    static const char* const verbs[] = {"NO", "PUT", "GET", "POST"};
    // The table is indexed by method directly. Values at or below HTTP_METHOD_NONE, or above
    // HTTP_METHOD_POST, give NULL, so "NO" is never returned.
    if (method <= HTTP_METHOD_NONE || method > HTTP_METHOD_POST) return nullptr;
    return verbs[method];
}

// Pairs are joined in the form's iteration order, with no encoding: {a: 1, b: 2} gives "a=1&b=2".
// A NULL form gives "".
std::string BuildFormBody(const THttpForm* form) {
    std::string body;
    if (!form) return body;
    bool first = true;
    for (const auto& [name, value] : *form) {
        if (!first) body += '&';
        first = false;
        body += name;
        body += '=';
        body += value;
    }
    return body;
}

// One part named "file", framed by the boundary and closed by "--boundary--". The 2048 extra bytes
// reserve room for that framing. The file name goes between quotes as given.
std::string BuildMultipartBody(const std::string& fileName, const void* data, int length) {
    std::string body;
    body.reserve(static_cast<std::size_t>(std::max(length, 0)) + 2048);
    body += "--";
    body += kBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (data && length > 0) body.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
    body += "\r\n--";
    body += kBoundary;
    body += "--";
    return body;
}

bool ReadUploadFile(const char* path, std::string* data, std::string* err) {
    char* block = nullptr;
    int length = 0;
    bool ok = path && ReadFileToBuffer(path, false, &block, &length, err);
    // The block is freed on every path; on success its bytes are copied into data first.
    TLocalFree<char> owner(block);
    if (ok) data->assign(block, static_cast<std::size_t>(length));
    else if (!path) *err = "UploadFile: no file";
    return ok;
}

void SplitHostPort(std::string* host, int* port) {
    std::size_t colon = host->rfind(':');
    // Changed only when no port was given yet, there is exactly one colon, and one to five
    // characters follow it. "ca:" and "::1" stay as they are.
    if (*port != 0 || colon == std::string::npos || colon + 1 == host->size() || colon + 6 < host->size() ||
        host->find(':') != colon)
        return;
    int value = 0;
    for (std::size_t i = colon + 1; i < host->size(); ++i) {
        if ((*host)[i] < '0' || (*host)[i] > '9') return;
        value = value * 10 + ((*host)[i] - '0');
    }
    // "ca:0" and "ca:99999" stay whole. "ca:8443" becomes "ca" with port 8443.
    if (value == 0 || value > 65535) return;
    *port = value;
    host->resize(colon);
}

std::string SupportPageAddress() {
    return "http://" + platform::Setting("ca.site_host") + "/?Item=support&SubItem=certificates";
}

void ReplyBody::Clear() {
    block.Clear();
    size = 0;
}

void ReplyBody::Take(char* data, std::size_t bytes) {
    block.Reset(data);
    // A NULL block always has size 0, whatever bytes says.
    size = data ? bytes : 0;
}

const char* ReplyBody::Data(bool detach) {
    // A block whose size is 0 reads as absent.
    if (!block.Get() || size == 0) return nullptr;
    if (!detach) return block.Get();
    // Detaching hands the block to the caller, who frees it, and leaves the body empty.
    char* out = block.Release();
    block.Clear();
    size = 0;
    return out;
}

const char* ReplyBody::Bytes(int* outSize) const {
    if (outSize) *outSize = block.Get() ? Size() : 0;
    return block.Get();
}

// Sizes beyond INT_MAX are reported as INT_MAX.
int ReplyBody::Size() const { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool ReplyBody::Equals(const std::string& text) const {
    // Compares up to the block's first NUL.
    return block.Get() && text == block.Get();
}

bool StartsWithHeadOf(const char* body, const std::string& text, int n) {
    if (!body || n < 0) return false;
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), text.size());
    // Compares the first min(n, text length) characters, and the length check rejects a body that
    // ends within them. For body "OK done", text "OK" and n 5, that is two characters, so true. n
    // 0 holds for any non-NULL body.
    return std::strncmp(body, text.c_str(), count) == 0 && std::strlen(body) >= count;
}

namespace {

HANDLE CreateNew(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // Fails when the file exists. Callers test for NULL, not INVALID_HANDLE_VALUE.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The target's bytes at the end of the new file; a missing target is an empty one.
bool CopyExisting(const std::string& from, HANDLE to) {
    HANDLE in = CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    std::vector<char> buffer(kWriteBuffer);
    bool ok = true;
    for (DWORD got = 0; ok && ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got;)
        ok = WriteAll(to, buffer.data(), got);
    // The read or write error is kept across CloseHandle.
    DWORD error = GetLastError();
    CloseHandle(in);
    SetLastError(error);
    return ok;
}

// One name for each target: a download cut off by the program's end leaves at most that one file
// behind, which the next download of the target removes before it starts.
std::string StagedName(const std::string& path) { return path + ".part"; }

// target.<16 hex digits>.part: what downloads of earlier releases staged into, under a random name.
bool OldStagedName(const std::string& name, const std::string& targetName) {
    // For target "setup.exe", only a 31-character name matches: "setup.exe.", sixteen hex digits,
    // then ".part".
    const std::size_t from = targetName.size() + 1;
    if (name.size() != from + 16 + 5 || name.compare(0, targetName.size(), targetName) != 0 || name[from - 1] != '.' ||
        name.compare(from + 16, 5, ".part") != 0)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from),
                       name.begin() + static_cast<std::ptrdiff_t>(from + 16),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

// What downloads of the target cut off before left beside it.
void RemoveLeftovers(const std::string& path) {
    DeleteFileA(StagedName(path).c_str());
    const std::size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string targetName = path.substr(folder.size());
    WIN32_FIND_DATAA found{};
    // The wildcard also matches other names, and OldStagedName keeps only the old pattern.
    HANDLE search = FindFirstFileA((path + ".*.part").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (OldStagedName(found.cFileName, targetName)) DeleteFileA((folder + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

}  // namespace

bool DownloadFile::Open(const std::string& path, DWORD disposition, bool resume) {
    Close();
    // CREATE_NEW writes straight into the target, with no staging, and fails if the target exists.
    if (disposition == CREATE_NEW) {
        handle = CreateNew(path);
        if (handle) target = path;
        return handle != nullptr;
    }
    // Removing the leftovers first lets CREATE_NEW of the ".part" name succeed after an earlier
    // cut-off download.
    RemoveLeftovers(path);
    staged = StagedName(path);
    handle = CreateNew(staged);
    if (!handle) {
        staged.clear();
        return false;
    }
    target = path;
    // Resuming starts the staged file with the target's bytes; a missing target counts as empty.
    // On failure the staged file is deleted and the last error is kept.
    if (resume && !CopyExisting(path, handle)) {
        DWORD error = GetLastError();
        Close();
        SetLastError(error);
        return false;
    }
    return true;
}

void DownloadFile::Discard() {
    keep = false;
    // True only for a file created in place by CREATE_NEW that is still open. A staged file is
    // deleted by Close, since keep is now false.
    const bool made = handle && staged.empty();
    const std::string path = target;
    Close();
    if (made) DeleteFileA(path.c_str());
}

void DownloadFile::Close() {
    if (handle) CloseHandle(handle);
    handle = nullptr;
    if (!staged.empty()) {
        DWORD error = GetLastError();
        // When kept, the staged file replaces the target; if the move fails it is deleted. When
        // not kept, the target is left as it was.
        if (!keep || !MoveFileExA(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
            DeleteFileA(staged.c_str());
        SetLastError(error);
    }
    staged.clear();
    target.clear();
    keep = false;
}

namespace {

// Staged writes to the download file; Finish flushes and cuts the file at the last byte written.
class FileSink {
public:
    FileSink(HANDLE f, TProgressGauge* g) : file(f), gauge(g) { stage.reserve(kWriteBuffer); }
    bool Put(const char* data, DWORD length) {
        stage.insert(stage.end(), data, data + length);
        if (gauge) gauge->StepBy(static_cast<int>(length));
        // Each 256 KiB staged is written at once. The gauge moves as bytes are staged, ahead of
        // the write.
        return stage.size() < kWriteBuffer || Flush();
    }
    bool Flush() {
        bool ok = stage.empty() || WriteAll(file, stage.data(), static_cast<DWORD>(stage.size()));
        stage.clear();
        return ok;
    }
    bool Finish() {
        bool ok = Flush();
        DWORD error = GetLastError();
        // Cuts the file at the current position, after the last byte written. A Flush error takes
        // precedence over one from SetEndOfFile.
        ok = SetEndOfFile(file) && ok;
        if (!ok) SetLastError(error);
        return ok;
    }

private:
    HANDLE file;
    TProgressGauge* gauge;
    std::vector<char> stage;
};

}  // namespace

void Pace::Start(DWORD deadlineMs, std::vector<DWORD> stepOptions, OptionQuery optionQuery, OptionSet optionSet) {
    // A deadline of 0 means none: Expired stays false and FitSteps does nothing.
    limited = deadlineMs != 0;
    deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    options = std::move(stepOptions);
    // Cleared so that the next FitSteps reads the handle's timeouts afresh.
    steps.clear();
    query = std::move(optionQuery);
    set = std::move(optionSet);
    longest = 0;
    windowStart = Clock::now();
    windowFrom = 0;
}

void Pace::SetLowestRate(std::size_t bytes, DWORD windowMs) {
    // A window of 0 turns the rate check off.
    rateBytes = windowMs ? bytes : 0;
    window = std::chrono::milliseconds(windowMs);
    windowStart = Clock::now();
    windowFrom = 0;
}

void Pace::FitSteps() {
    if (!limited || options.empty()) return;
    if (steps.empty()) {
        // The first call records the original timeouts. Later calls compare against these
        // originals, not against the values already cut.
        for (DWORD option : options) {
            DWORD ms = 0;
            if (!query || !query(option, &ms)) ms = 0;
            steps.push_back(ms);
            longest = std::max(longest, ms);
        }
    }
    // Rounded up, so that a step cut to it ends at the deadline, not just before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    // A step of 0 waits for ever: it is cut too.
    if (longest != 0 && left > static_cast<long long>(longest)) return;
    // With 30000 ms left and timeouts of 60000, 30000 and 30000, left is 30001 and only the first
    // is set to 30001. With 10000 ms left, all three are cut.
    const DWORD cut = static_cast<DWORD>(std::max<long long>(left, 1));
    for (std::size_t i = 0; i < options.size(); ++i)
        if (steps[i] == 0 || steps[i] > cut) set(options[i], cut);
}

bool Pace::Expired() const { return limited && Clock::now() >= deadline; }

bool Pace::TooSlow(std::size_t total) {
    // Each full window must bring rateBytes more than the one before. For 1024 bytes in 10000 ms,
    // having 500 bytes after ten seconds is too slow; reaching the quota starts a new window.
    if (rateBytes == 0) return false;
    const Clock::time_point now = Clock::now();
    if (now - windowStart < window) return false;
    if (total - windowFrom < rateBytes) return true;
    windowStart = now;
    windowFrom = total;
    return false;
}

long long DeclaredLength(const std::string& header) {
    std::size_t from = header.find_first_not_of(" \t");
    std::size_t to = header.find_last_not_of(" \t");
    // At most 18 digits, so the value fits a long long. " 1234 " gives 1234; blanks only, or any
    // non-digit, give -1.
    if (from == std::string::npos || to - from > 17) return -1;
    long long value = 0;
    for (std::size_t i = from; i <= to; ++i) {
        if (header[i] < '0' || header[i] > '9') return -1;
        value = value * 10 + (header[i] - '0');
    }
    return value;
}

ReadResult ReadBody(const BodyReader& read, DWORD chunk, HANDLE file, TProgressGauge* gauge, bool stepGauge,
                    const BodyBounds& bounds, char** block, std::size_t* total) {
    *total = 0;
    if (block) *block = nullptr;
    const std::size_t limit = bounds.limit;
    // A length announced beyond the bound is refused before a byte of the body is waited for.
    if (bounds.declared >= 0 && static_cast<unsigned long long>(bounds.declared) > limit) return ReadResult::TooLarge;
    Pace* pace = bounds.pace;
    // One read within the pace: Done, or why the body ends here.
    auto paced = [&](void* into, DWORD* got) {
        *got = 0;
        // The timeouts shrink before each read as the deadline nears.
        if (pace) pace->FitSteps();
        if (pace && pace->Expired()) return ReadResult::TimedOut;
        // A read that fails once the deadline has passed is reported as TimedOut.
        if (!read(into, chunk, got)) return pace && pace->Expired() ? ReadResult::TimedOut : ReadResult::ReadFailed;
        if (pace && pace->TooSlow(*total + *got)) return ReadResult::TooSlow;
        return ReadResult::Done;
    };
    if (file) {
        std::vector<char> buffer(chunk);
        FileSink sink(file, stepGauge ? gauge : nullptr);
        ReadResult result = ReadResult::Done;
        // total grows after each chunk is staged, so a chunk refused as too large or unwritten is
        // not counted.
        for (DWORD got = 0;; *total += got) {
            result = paced(buffer.data(), &got);
            if (result != ReadResult::Done) break;
            if (got == 0) break;
            // A download to disk is bounded like a reply in memory: an endless one must not fill the disk.
            if (*total + got > limit) {
                result = ReadResult::TooLarge;
                break;
            }
            if (!sink.Put(buffer.data(), got)) {
                result = ReadResult::WriteFailed;
                break;
            }
        }
        // Finish runs on every path, so bytes staged before a failure are still written. Its own
        // failure replaces only Done.
        if (!sink.Finish() && result == ReadResult::Done) result = ReadResult::WriteFailed;
        return result;
    }
    // The extra byte is room for the terminating NUL; Grow keeps a chunk plus that byte free
    // before every read.
    SIZE_T capacity = chunk + 1;
    char* data = static_cast<char*>(LocalAlloc(LPTR, capacity));
    if (!data) return ReadResult::NoMemory;
    SIZE_T used = 0;
    for (;;) {
        char* grown = Grow(data, &capacity, used + chunk + 1);
        if (!grown) {
            LocalFree(data);
            return ReadResult::NoMemory;
        }
        data = grown;
        DWORD got = 0;
        *total = used;
        if (ReadResult result = paced(data + used, &got); result != ReadResult::Done) {
            LocalFree(data);
            *total = 0;
            return result;
        }
        if (got == 0) break;
        used += got;
        // A body of exactly limit bytes is accepted; one byte more is TooLarge.
        if (used > limit) {
            LocalFree(data);
            return ReadResult::TooLarge;
        }
        if (stepGauge && gauge) gauge->StepBy(static_cast<int>(got));
    }
    data[used] = '\0';
    *block = data;
    *total = used;
    return ReadResult::Done;
}

std::string HeaderTable::Register(const std::string& name) {
    // An empty name clears the whole table.
    if (name.empty()) {
        values.clear();
        return {};
    }
    // Registers the name with an empty value if new, and returns its current value.
    return values[name];
}

void HeaderTable::Fill(const std::function<std::string(const std::string&)>& lookup) {
    // Each registered name gets the lookup's answer, replacing any earlier value.
    for (auto& [name, value] : values) value = lookup(name);
}

}  // namespace http_transfer
