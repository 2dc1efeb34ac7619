// The transfer of one request and its reply: bodies, the download file, the read loop, the header table.
#include "http/Transfer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <cstring>
#include <vector>

#include "common/Files.h"
#include "platform/kernel/settings.h"

namespace http_transfer {
namespace {

const char kBoundary[] = "---------------------------7d93c227108c8";
// Downloads are written in pieces of this size whatever the read size, so that a file download costs
// few system calls.
constexpr DWORD kWriteBuffer = 256 * 1024;

// Grows a zero-filled LocalAlloc'd block so that it holds at least need bytes; NULL when out of memory
// (the old block is then still valid).
char* Grow(char* block, SIZE_T* capacity, SIZE_T need) {
    if (need <= *capacity) return block;
    SIZE_T next = std::max(need, *capacity * 2);
    char* grown = static_cast<char*>(LocalReAlloc(block, next, LMEM_MOVEABLE | LMEM_ZEROINIT));
    if (grown) *capacity = next;
    return grown;
}

bool WriteAll(HANDLE file, const char* data, DWORD length) {
    DWORD written = 0;
    return WriteFile(file, data, length, &written, nullptr) && written == length;
}

}  // namespace

const char kMultipartHeader[] = "Content-type: multipart/form-data, boundary=---------------------------7d93c227108c8";
const char kFormHeader[] = "Content-Type: application/x-www-form-urlencoded";

const char* VerbName(int method) {
    static const char* const verbs[] = {"NO", "PUT", "GET", "POST"};
    if (method <= HTTP_METHOD_NONE || method > HTTP_METHOD_POST) return nullptr;
    return verbs[method];
}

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
    TLocalFree<char> owner(block);
    if (ok) data->assign(block, static_cast<std::size_t>(length));
    else if (!path) *err = "UploadFile: no file";
    return ok;
}

void SplitHostPort(std::string* host, int* port) {
    std::size_t colon = host->rfind(':');
    if (*port != 0 || colon == std::string::npos || colon + 1 == host->size() || colon + 6 < host->size() ||
        host->find(':') != colon)
        return;
    int value = 0;
    for (std::size_t i = colon + 1; i < host->size(); ++i) {
        if ((*host)[i] < '0' || (*host)[i] > '9') return;
        value = value * 10 + ((*host)[i] - '0');
    }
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
    size = data ? bytes : 0;
}

const char* ReplyBody::Data(bool detach) {
    if (!block.Get() || size == 0) return nullptr;
    if (!detach) return block.Get();
    char* out = block.Release();
    block.Clear();
    size = 0;
    return out;
}

const char* ReplyBody::Bytes(int* outSize) const {
    if (outSize) *outSize = block.Get() ? Size() : 0;
    return block.Get();
}

int ReplyBody::Size() const { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool ReplyBody::Equals(const std::string& text) const {
    return block.Get() && text == block.Get();
}

bool StartsWith(const char* body, const std::string& text, int n) {
    if (!body || n < 0) return false;
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), text.size());
    return std::strncmp(body, text.c_str(), count) == 0 && std::strlen(body) >= count;
}

namespace {

HANDLE CreateNew(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
    DWORD error = GetLastError();
    CloseHandle(in);
    SetLastError(error);
    return ok;
}

std::string StagedName(const std::string& path) {
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.part", random(), random());
    return path + suffix;
}

}  // namespace

bool DownloadFile::Open(const std::string& path, DWORD disposition, bool resume) {
    Close();
    if (disposition == CREATE_NEW) {
        handle = CreateNew(path);
        return handle != nullptr;
    }
    for (int attempt = 0; attempt < 4 && !handle; ++attempt) {
        staged = StagedName(path);
        handle = CreateNew(staged);
        if (!handle && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!handle) {
        staged.clear();
        return false;
    }
    target = path;
    if (resume && !CopyExisting(path, handle)) {
        DWORD error = GetLastError();
        Close();
        SetLastError(error);
        return false;
    }
    return true;
}

void DownloadFile::Close() {
    if (handle) CloseHandle(handle);
    handle = nullptr;
    if (!staged.empty()) {
        DWORD error = GetLastError();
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

ReadResult ReadBody(const BodyReader& read, DWORD chunk, HANDLE file, TProgressGauge* gauge, bool stepGauge,
                    std::size_t limit, char** block, std::size_t* total) {
    *total = 0;
    if (block) *block = nullptr;
    if (file) {
        std::vector<char> buffer(chunk);
        FileSink sink(file, stepGauge ? gauge : nullptr);
        ReadResult result = ReadResult::Done;
        for (DWORD got = 0;; *total += got) {
            if (!read(buffer.data(), chunk, &got)) {
                result = ReadResult::ReadFailed;
                break;
            }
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
        if (!sink.Finish() && result == ReadResult::Done) result = ReadResult::WriteFailed;
        return result;
    }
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
        if (!read(data + used, chunk, &got)) {
            LocalFree(data);
            return ReadResult::ReadFailed;
        }
        if (got == 0) break;
        used += got;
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
    if (name.empty()) {
        values.clear();
        return {};
    }
    return values[name];
}

void HeaderTable::Fill(const std::function<std::string(const std::string&)>& lookup) {
    for (auto& [name, value] : values) value = lookup(name);
}

}  // namespace http_transfer
