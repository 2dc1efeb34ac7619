// The workstation check before a login: the CA answers, the authorisation module is in place, and
// the system folder's compression library is the release the module was built against.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/SystemReady.h"

#include <cctype>
#include <memory>
#include <vector>

#include "app/Func_tarvo.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/LocalFree.h"
#include "common/OsVersion.h"
#include "common/SystemFolders.h"
#include "common/Text.h"
#include "http/AllHTTP.h"
#include "http/CaClient.h"
#include "http/Paths.h"
#include "pki/Func_scard.h"
#include "platform/ascii.h"
#include "platform/hex.h"
#include "platform/kernel/settings.h"

namespace {

constexpr const char* kZlibName = "zlib.dll";
constexpr const char* kZlibVersion = "1.1.3";
constexpr const char* kZlibDigestSetting = "tarvo.zlib_digest";

// Dotted (or comma-separated) decimal fields; false when a field is not a number.
bool VersionFields(const std::string& text, std::vector<unsigned long>* fields) {
    std::string field;
    auto flush = [&]() {
        TrimChars(field, " \t");
        if (field.empty() || field.size() > 9) return false;
        for (char c : field) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        fields->push_back(std::stoul(field));
        field.clear();
        return true;
    };
    for (char c : text) {
        if (c == '.' || c == ',') {
            if (!flush()) return false;
        } else {
            field += c;
        }
    }
    return flush();
}

// "1.1.3" and "1.1.3.0" name the same release: missing trailing fields count as 0.
bool SameVersion(const std::string& a, const std::string& b) {
    std::vector<unsigned long> x, y;
    if (!VersionFields(a, &x) || !VersionFields(b, &y)) return false;
    std::size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    return x == y;
}

// The provider's GOST R 34.11-2012 (256 bit) digest of a file as lower-case hex, in the byte order that
// "openssl dgst -md_gost12_256" prints; false with *err set.
bool FileDigest(const std::string& path, std::string* hex, std::string* err) {
    char* raw = nullptr;
    int length = 0;
    bool read = ReadFileToBuffer(path.c_str(), false, &raw, &length, err);
    TLocalFree<char> data(raw);
    if (!read) return false;
    ByteBlob in{static_cast<DWORD>(length), reinterpret_cast<BYTE*>(data.Get())};
    ByteBlob digest{0, nullptr};
    std::string hashErr;
    if (HashByAlgId(CALG_GR3411_2012_256, &in, &digest, &hashErr) != 0) {
        SetErrorOrLog(err, JoinErrorText(Cp1251("Не удается вычислить контрольную сумму файла ") + path,
                                         ErrorJoin::NewLine, hashErr));
        return false;
    }
    TLocalFree<BYTE> value(digest.pbData);
    *hex = platform::Hex(digest.pbData, digest.cbData);
    return true;
}

std::string NormalisedDigest(std::string text) {
    TrimChars(text, " \t");
    return platform::AsciiLowerText(text);
}

// A temporary file in folder that is removed when the scope ends, unless it was moved away.
class TTempFile {
public:
    explicit TTempFile(const std::string& folder) {
        char name[MAX_PATH + 1] = {};
        if (GetTempFileNameA(folder.c_str(), "zl", 0, name) != 0) path_ = name;
        else code_ = GetLastError();
    }
    ~TTempFile() {
        if (!path_.empty()) DeleteFileA(path_.c_str());
    }
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    bool Made() const { return !path_.empty(); }
    DWORD Code() const { return code_; }
    const std::string& Path() const { return path_; }
    void Moved() { path_.clear(); }

private:
    std::string path_;
    DWORD code_ = 0;
};

// Puts the CA's copy of the library in place of the one at zlib. False with *err set when the
// download fails or does not verify; a copy that cannot be put in place leaves the old file and
// passes.
bool ReplaceZlib(TAllHTTP* client, const std::string& zlib, std::string* err) {
    std::string expected = NormalisedDigest(platform::Setting(kZlibDigestSetting));
    if (expected.empty()) {
        *err = Cp1251("Не удается проверить загружаемый файл zlib.dll: контрольная сумма ГОСТ Р 34.11-2012 не "
                        "задана (параметр установки ") +
               kZlibDigestSetting + ")";
        return false;
    }
    // The copy is fetched beside the file it replaces, so that the move stays within one folder.
    std::string folder = zlib.substr(0, zlib.rfind('\\'));
    TTempFile temp(folder);
    if (!temp.Made()) {
        DebugLog(FormatErrorMessage(Cp1251("CheckSystemReady. Файл zlib.dll не заменен: не удается создать "
                                             "временный файл в ") + folder,
                                    temp.Code()));
        return true;
    }
    // The name is ours now; the client makes the file itself and refuses one that exists.
    DeleteFileA(temp.Path().c_str());
    client->SetDownloadFile(temp.Path());
    int result = client->ExecuteFormRequest(MakeServerPath(kSetupFiles, kZlibName), nullptr, HTTP_METHOD_GET);
    client->SetDownloadFile("");
    if (result != 0) {
        *err = client->GetLastErrorText();
        return false;
    }
    std::string actual;
    if (!FileDigest(temp.Path(), &actual, err)) return false;
    if (actual != expected) {
        *err = Cp1251("Загруженный файл zlib.dll не прошел проверку: контрольная сумма ") + actual +
               Cp1251(" не совпадает с ожидаемой ") + expected;
        return false;
    }
    if (!MoveFileExA(temp.Path().c_str(), zlib.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DebugLog(FormatErrorMessage(Cp1251("CheckSystemReady. Файл zlib.dll не заменен: ") + zlib, GetLastError()));
        return true;
    }
    temp.Moved();
    DebugLog("CheckSystemReady. " + zlib + " replaced by the CA's copy");
    return true;
}

}  // namespace

bool CheckSystemReady(std::string host, std::string* err) { return CheckSystemReady(CaClients(), host, err); }

bool CheckSystemReady(const TClientFactory& clients, std::string host, std::string* err) {
    std::string scratch;
    if (!err) err = &scratch;
    // A connect opens no connection; the ping page proves that the CA answers.
    std::unique_ptr<TAllHTTP> client = clients();
    if (client->Connect(host, 0) != 0) {
        *err = client->GetLastErrorText();
        return false;
    }
    if (PingServer(client.get(), host, err) != 0) return false;
    const std::string windows = GetWinDir();
    if (windows.empty()) {
        *err = Cp1251("Не удается получить переменную окружения WinDir");
        return false;
    }
    std::string module = GetTarvoDir() + "\\" + kAuthModuleName;
    if (!PathFileExistsA(module.c_str())) {
        *err = Cp1251("Не найден файл: ") + module;
        return false;
    }
    std::string zlib = windows + "\\system32\\" + kZlibName;
    char version[256];
    char language[256];
    GetFileVersionString(zlib.c_str(), version, sizeof version, language, sizeof language);
    if (version[0] == 0 || SameVersion(version, kZlibVersion)) return true;
    DebugLog("CheckSystemReady. " + zlib + " has version " + version + ", fetching " + kZlibVersion);
    return ReplaceZlib(client.get(), zlib, err);
}
