// The software installation. Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include "app/Install.h"

#include <cstring>
#include <memory>
#include <vector>

#include "app/Func_hosts.h"
#include "app/IssueCert.h"
#include "common/Admin.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/Files.h"
#include "common/LocalFree.h"
#include "common/Numbers.h"
#include "common/OsVersion.h"
#include "common/Registry.h"
#include "common/SystemFolders.h"
#include "common/Text.h"
#include "common/Urlencode.h"
#include "common/Ziparhive.h"
#include "http/Paths.h"
#include "http/SendThrowHTTP.h"
#include "pki/Cachain.h"
#include "pki/Certhelpers.h"
#include "platform/crypt.h"
#include "platform/ascii.h"
#include "platform/kernel/settings.h"
#include "platform/shell.h"

namespace {

// Registry key under HKEY_LOCAL_MACHINE that holds the "installed" mark Steps reads and the user
// values Checks writes.
constexpr char kSoftwareKey[] = "SOFTWARE\\Sorv\\PO\\";
// Longest archive name ArchiveNameFromLink accepts; a longer refused name is cut to this length in
// the user's text.
constexpr std::size_t kMaxArchiveName = 127;

// A text that replaces the error stays within kInstallErrorSize bytes, as every other text of the error.
void SetText(std::string* err, const std::string& text) { *err = text.substr(0, kInstallErrorSize - 1); }

// The calls below that append to a caller's buffer append to the error through one, with its bound.
template <typename Fill>
void ThroughBuffer(std::string* err, Fill fill) {
    // The callee gets the current error in a zeroed buffer of kInstallErrorSize bytes, and
    // whatever it leaves there becomes the error, so texts stay within that bound.
    char buffer[kInstallErrorSize] = {};
    CopyStringToBuffer(buffer, kInstallErrorSize, *err);
    fill(buffer);
    *err = buffer;
}

// The text followed by what is known about the failure (AppendErrorInfo).
void AppendInfo(std::string* err, const std::string& text, DWORD extra = 0) {
    ThroughBuffer(err, [&](char* buffer) { AppendErrorInfo(buffer, text, extra); });
}

// A text appended as it is: no last-error part of its own.
void AppendPlain(std::string* err, const std::string& text) {
    // Clearing the last error keeps an earlier call's failure out of the appended text.
    SetLastError(0);
    AppendInfo(err, text);
}

bool WriteInstallValue(const char* name, const std::string& value) {
    return RegistryWriteString(HKEY_LOCAL_MACHINE, kSoftwareKey, name, value);
}

// "NAME=value" of a value that needs no encoding (digits, "0" or "1").
std::string Field(const char* name, const std::string& value) { return std::string(name) + "=" + value; }

// The base of the installation's files: the system drive's "\Nimba".
std::string BaseFolder() {
    // "C:\Windows" gives "C:\Nimba"; a Windows folder shorter than two characters gives an empty
    // text, which Steps reports as NoSystemFolder.
    std::string windows = GetWinDir();
    return windows.size() < 2 ? std::string() : windows.substr(0, 2) + "\\Nimba";
}

// Whether the archive's download of this run may go on where it stopped: only into a file this run made.
struct ArchiveState {
    // 0 means a download from the first byte; otherwise it is the byte offset where the next
    // download of the same file starts.
    int resumeOffset = 0;
    // Set after a download of this run succeeds; only then may FetchAndUnpack resume, and only
    // once.
    bool madeThisRun = false;
};

bool ReadWhole(const std::string& file, std::string* bytes, std::string* err) {
    char* data = nullptr;
    int length = 0;
    if (!ReadFileToBuffer(file.c_str(), false, &data, &length, err)) return false;
    // Frees the file's buffer on every return after the copy into *bytes.
    TLocalFree<char> owner(data);
    bytes->assign(data, static_cast<std::size_t>(length));
    return true;
}

bool IsOneOf(PCCERT_CONTEXT cert, const std::vector<std::string>& ders) {
    for (const std::string& der : ders) {
        // Exact DER comparison; the length test comes first, so memcmp never reads beyond either
        // encoding.
        if (der.size() == cert->cbCertEncoded && std::memcmp(der.data(), cert->pbCertEncoded, der.size()) == 0)
            return true;
    }
    return false;
}

// The signer's name for the texts that refuse it.
std::string SignerName(PCCERT_CONTEXT signer) {
    TLocalFree<char> name(GetCertCommonName(signer));
    // A certificate without a readable common name yields an empty text.
    return name.Get() ? name.Get() : "";
}

}  // namespace

bool ArchiveNameFromLink(const std::string& link, std::string* name) {
    // Takes the text after the last "/" and accepts it only as a .zip name of letters, digits,
    // ".", "_" and "-" that does not start with ".". For example ".../disk_7.ZIP" gives
    // "disk_7.ZIP", while ".../a b.zip", ".../.zip" and ".../x.zip?y" are refused and *name is
    // left alone. The character set keeps separators and drive colons out of the path the archive
    // is written to.
    std::size_t slash = link.rfind('/');
    if (slash == std::string::npos) return false;
    std::string text = link.substr(slash + 1);
    if (text.empty() || text.size() > kMaxArchiveName || text[0] == '.') return false;
    for (char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (!plain) return false;
    }
    std::string tail = text.size() >= 4 ? text.substr(text.size() - 4) : std::string();
    if (!platform::EqualIgnoringAsciiCase(tail, ".zip") || text.size() == 4) return false;
    *name = text;
    return true;
}

TArchiveCheck VerifyArchive(const std::string& archive, const std::string& signature,
                            const std::vector<std::string>& issuing, std::string* err) {
    // No signer callback is given, so CryptoAPI looks the signer up among the certificates the
    // signature carries; signer index 0 is the first signer.
    CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr, nullptr};
    const BYTE* parts[] = {reinterpret_cast<const BYTE*>(archive.data())};
    DWORD lengths[] = {static_cast<DWORD>(archive.size())};
    PCCERT_CONTEXT signer = nullptr;
    // An empty signature is Damaged without calling CryptoAPI.
    if (signature.empty() ||
        !CryptVerifyDetachedMessageSignature(&para, 0, reinterpret_cast<const BYTE*>(signature.data()),
                                             static_cast<DWORD>(signature.size()), 1, parts, lengths, &signer)) {
        *err = FormatErrorMessage(Cp1251("Подпись архива не верна."));
        return TArchiveCheck::Damaged;
    }
    TArchiveCheck result = TArchiveCheck::Valid;
    std::string chain;
    // The checks run in order: the signer must be one of the issuing certificates byte for byte,
    // its chain must build with revocation checked for all but the root, and that root must pass
    // IsPinnedOrUnpinned. The first check that fails decides the result.
    if (!IsOneOf(signer, issuing)) {
        *err = Cp1251("Архив с установщиком подписан не сертификатом Удостоверяющего Центра (") + SignerName(signer) +
               Cp1251("). Установка остановлена: такой архив не запускается.");
        result = TArchiveCheck::ForeignSigner;
    } else if (int bits = VerifyCertChain(signer, nullptr, CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, &chain);
               bits != 0) {
        // Only a positive result with the revoked bit is Revoked; any other nonzero result counts
        // as a foreign signer, and the chain text goes to the user.
        if (bits > 0 && (bits & CERT_TRUST_IS_REVOKED)) {
            *err = Cp1251("Сертификат Удостоверяющего Центра, которым подписан архив с установщиком (") +
                   SignerName(signer) + Cp1251("), отозван. Установка остановлена.");
            result = TArchiveCheck::Revoked;
        } else {
            *err = Cp1251("Сертификат подписи архива не действителен:") + chain;
            result = TArchiveCheck::ForeignSigner;
        }
    } else {
        std::string why;
        PCCERT_CONTEXT root = MyGetCertIssuer(signer, IssuerKind::Root, &why);
        if (!root || !IsPinnedOrUnpinned(root, &why)) {
            *err = Cp1251("Архив с установщиком подписан сертификатом, корень которого не известен как корень "
                          "Удостоверяющего Центра.\r\n") +
                   why;
            result = TArchiveCheck::ForeignSigner;
        }
        // The root is freed here and the signer after the branches, whatever the result.
        if (root) CertFreeCertificateContext(root);
    }
    CertFreeCertificateContext(signer);
    return result;
}

// Starts the program and returns without waiting for it; both handles are closed at once, so true
// means only that the process was created.
bool RunProgram(char* commandLine, BOOL inheritHandles) {
    STARTUPINFOA start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &start, &started))
        return false;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

int GetDistrLink(std::string* server, _TARVO_INFO* user, char** link, int osVersionCode, std::string* err,
                 TEventSink* events) {
    // The 64-bit flag and the real version are reported only when both a user and an event sink
    // are given.
    const bool is64 = Is64BitWindows();
    if (user && events && is64) events->Report("64 bit");
    const int realVer = GetWinverVersion(nullptr);
    if (user && events) events->Report("Real Win ver: " + std::to_string(realVer));
    // A different major version below 7 means compatibility mode: realVer 601 with osVersionCode
    // 510 returns 1, while realVer 0 (unknown), an equal major version or anything from 700 up
    // passes.
    if (realVer != 0 && realVer / 100 <= 6 && realVer / 100 != osVersionCode / 100 && realVer < 810) {
        SetText(err, Cp1251("Возможно программа запущена в режиме совместимости.\r\n WV=") +
                         std::to_string(osVersionCode) + "\tRWV=" + std::to_string(realVer));
        return 1;
    }
    // An empty *server means the internal CA from the settings; the public host is always the
    // second one asked.
    const std::string servers[] = {server->empty() ? platform::Setting(kInternalCaSetting) : *server,
                                   platform::Setting(kCaPublicHostSetting)};
    int result = 0;
    for (std::size_t i = 0; i < std::size(servers); ++i) {
        std::vector<std::string> items = {Field("Version", std::to_string(osVersionCode)),
                                          Field("Is64", BoolToString(is64))};
        char* reply = nullptr;
        int length = 0;
        const std::string page = MakeServerPath(kInstallPages, "instdisk_v.asp");
        // Each attempt's error goes into *err through the bounded buffer.
        ThroughBuffer(err, [&](char* buffer) {
            result = PostFormThrowHTTP(servers[i].c_str(), page.c_str(), &items, &reply, &length, buffer);
        });
        // On success *server names the server that answered, which FetchAndUnpack then downloads
        // from, and *link receives the reply, which the caller frees.
        if (result == 0) {
            *server = servers[i];
            *link = reply;
            return 0;
        }
        // The first server's failure is not the user's concern once the second one is asked.
        if (i + 1 < std::size(servers)) err->clear();
    }
    // After two failures the result and the error are those of the second server.
    return result;
}

TWorkflowResult<TSoftwareStep> TSoftwareInstallWorkflow::Run() {
    TWorkflowResult<TSoftwareStep> result;
    // The step and its error text travel together in the result.
    result.step = Steps(&result.error);
    return result;
}

TSoftwareStep TSoftwareInstallWorkflow::Steps(std::string* err) {
    std::string installed;
    // A read that fails leaves installed empty, which goes on as a fresh installation; "1" asks
    // whether to reinstall, "2" starts the test program and ends the run.
    RegistryReadString(HKEY_LOCAL_MACHINE, kSoftwareKey, "installed", &installed);
    if (installed == "1") {
        if (context_.prompts->Message(Cp1251("ПО для работы с ЭЦП уже установлено на Вашем компьютере. "
                                             "Переустановить ПО?"),
                                      Cp1251("Внимание"), MB_OKCANCEL) == IDCANCEL) {
            SetText(err, Cp1251("Отменено пользователем."));
            return TSoftwareStep::Declined;
        }
        Report(Cp1251("ПО установлено. Переустановка ПО"));
    } else if (installed == "2") {
        std::string why;
        std::string folder = ProgramFilesDir(0, &why);
        if (folder.empty()) {
            SetText(err, why);
            return TSoftwareStep::NoSystemFolder;
        }
        Report(Cp1251("Запуск программы тестирования Quorbel.exe"));
        std::string program = folder + "\\Nimba Certificates\\Test\\Quorbel.exe";
        // A result of ShellExecuteA below 32 is an error code, handed to AppendInfo as the
        // failure's detail.
        auto result = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "Open", program.c_str(), "", "", SW_SHOWNORMAL));
        if (result < 32) {
            AppendInfo(err, Cp1251("Не удается продолжить установку"), static_cast<DWORD>(result));
            return TSoftwareStep::NotContinued;
        }
        return TSoftwareStep::Started;
    }

    int version = 0;
    std::string servicePack;
    if (!GetWinVersion(&version, &servicePack)) {
        AppendInfo(err, Cp1251("Не удается определить версию ОС."));
        return TSoftwareStep::NoVersion;
    }
    // Versions below 500 skip the administrator check entirely.
    if (version >= 500) {
        int admin = 0;
        std::string why;
        if (!IsAdmin(&admin, &why)) {
            AppendPlain(err, why);
            return TSoftwareStep::NotAdministrator;
        }
        if (!admin) {
            SetText(err, Cp1251("Необходимы администраторские права для продолжения установки!"));
            return TSoftwareStep::NotAdministrator;
        }
        Report(Cp1251("Есть администраторские привелегии"));
    }
    // Computed before anything is written, so a machine whose folder cannot be found stops before
    // the registry values are set.
    const std::string base = BaseFolder();
    if (base.empty()) {
        AppendInfo(err, Cp1251("Не удается определить системную директорию!"));
        return TSoftwareStep::NoSystemFolder;
    }
    if (TSoftwareStep step = Checks(version, servicePack, err); step != TSoftwareStep::Started) return step;
    // The chain comes first, as for an issue: a new workstation has none, and the archive's signer is
    // checked against the CA's issuing certificates that it names.
    Report(Cp1251("Установка цепочки"));
    std::string chainErr;
    // InstallCAChain also fills issuing_, the DER certificates that VerifyArchive later demands of
    // the archive's signer.
    if (InstallCAChain(TIssueCertWorkflow::ChainHost(context_.host), &chainErr, &issuing_) != TInstallChainResult::Ok) {
        SetText(err, chainErr);
        return TSoftwareStep::ChainNotInstalled;
    }
    // Permission runs after the chain install and before the link is asked for, so a refused user
    // downloads nothing.
    if (TSoftwareStep step = Permission(err); step != TSoftwareStep::Started) return step;

    std::string server = context_.host;
    char* linkText = nullptr;
    if (GetDistrLink(&server, context_.info, &linkText, version, err, context_.events) != 0)
        return TSoftwareStep::NoLink;
    // The reply of GetDistrLink is freed when Steps returns, on every path.
    TLocalFree<char> linkOwner(linkText);
    const std::string link = linkText ? linkText : "";
    // A server answer beginning with "NO" refuses this OS version and is shown to the user as it
    // came.
    if (link.compare(0, 2, "NO") == 0) {
        SetText(err, Cp1251("Версия ОС не поддерживается: ") + link);
        return TSoftwareStep::VersionNotServed;
    }
    Report(Cp1251("ссылка на дистрибутив получена"));
    if (TSoftwareStep step = FetchAndUnpack(server, link, base, err); step != TSoftwareStep::Started) return step;
    return StartInstaller(base, err);
}

// The user's record in the machine's registry, then the service packs the installer needs.
TSoftwareStep TSoftwareInstallWorkflow::Checks(int version, const std::string& servicePack, std::string* err) {
    // Written in table order, stopping at the first value that fails; each failure returns the
    // step listed beside it, and values already written stay in the registry.
    const _TARVO_INFO& user = *context_.info;
    struct Value {
        const char* name;
        std::string value;
        const char* what;
        TSoftwareStep step;
    } values[] = {
        {"instFIO", user.FIO, "FIO", TSoftwareStep::NotAdministrator},
        {"instUN", std::to_string(user.ID), "ID", TSoftwareStep::NoVersion},
        {"instO", std::to_string(user.RW_ID), "Organization", TSoftwareStep::NoOrganisation},
        {"instOrgID", std::to_string(user.ORG_ID), "Organization ID", TSoftwareStep::NoOrganisation},
    };
    for (const Value& v : values) {
        if (!WriteInstallValue(v.name, v.value)) {
            AppendInfo(err, Cp1251("Не удается записать в реестр информацию по пользователю ") + v.what + ".");
            return v.step;
        }
    }
    // The service-pack texts must match exactly; for version 510, "Service Pack 1" or an empty
    // text stops here.
    if (version == 510 && servicePack != "Service Pack 2" && servicePack != "Service Pack 3") {
        SetText(err, Cp1251("Для работы установщика требуется ServicePack 2 или ServicePack 3!"));
        return TSoftwareStep::XpServicePack;
    }
    if (version == 500 && servicePack != "Service Pack 4") {
        SetText(err, Cp1251("Для работы установщика требуется ServicePack 4!"));
        return TSoftwareStep::Win2000ServicePack;
    }
    Report(Cp1251("Системные требования - ОК"));
    return TSoftwareStep::Started;
}

// The CA's permission for this user: a reply of exactly three bytes that begins with "1". The reply is
// no access control (the fields are the user's own word); what protects the workstation is the check of
// the archive.
TSoftwareStep TSoftwareInstallWorkflow::Permission(std::string* err) {
    std::string why;
    // A failed connection or post ends with the NoVersion step and the client's own text.
    std::unique_ptr<TAllHTTP> client = ConnectClient(context_, &why);
    if (!client) {
        SetText(err, why);
        return TSoftwareStep::NoVersion;
    }
    const _TARVO_INFO& user = *context_.info;
    // Only FIO is URL-encoded; the other fields are digits or "0"/"1".
    THttpForm form = {{"FIO", EncodeUrl(user.FIO)},
                      {"IsOmra", BoolToString(user.IsOmra)},
                      {"ORG_ID", std::to_string(user.ORG_ID)},
                      {"RW_ID", std::to_string(user.RW_ID)}};
    std::string postErr;
    if (!PostInstallForm(client.get(), "GetPermissions.asp", &form, &postErr)) {
        SetText(err, postErr);
        return TSoftwareStep::NoVersion;
    }
    // A three-byte reply starting with "1" passes. A reply of "1" alone, four bytes starting with
    // "1", or any reply starting otherwise is a refusal, and the reply text is shown.
    if (client->GetResponseSize() != 3 || !client->ResponseStartsWith("1", 1)) {
        const char* reply = client->GetResponseData(false);
        SetText(err, Cp1251("Вы не авторизованы в Удостоверяющем Центре.\r\nЕсли Вам необходимо получить "
                            "сертификат свяжитесь с УЦ.\r\n") +
                         (reply ? reply : ""));
        return TSoftwareStep::NotAuthorised;
    }
    Report(Cp1251("Авторизация успешна"));
    return TSoftwareStep::Started;
}

// Downloads the archive when it is missing (or continues this run's download), checks it against the CA's
// signature, and unpacks it. An archive that fails the check or does not unpack is continued once when
// this run downloaded it, else deleted, and the user decides whether to download it anew; nothing of an
// archive that failed the check is ever unpacked.
TSoftwareStep TSoftwareInstallWorkflow::FetchAndUnpack(const std::string& server, const std::string& link,
                                                       const std::string& base, std::string* err) {
    std::string name;
    if (!ArchiveNameFromLink(link, &name)) {
        // A link without a name after its last "/" names no disk; one whose name is refused is the CA's
        // to mend, and the user's text says so.
        const std::size_t slash = link.rfind('/');
        std::string given = slash == std::string::npos ? std::string() : link.substr(slash + 1);
        if (given.empty()) {
            SetText(err, Cp1251("Не удается определить версию установочного диска."));
        } else {
            // A 200-character name is shown as its first 127 characters followed by "...".
            if (given.size() > kMaxArchiveName) given = given.substr(0, kMaxArchiveName) + "...";
            SetText(err, Cp1251("Имя архива с установщиком, полученное от Удостоверяющего Центра, недопустимо: \"") +
                             given +
                             Cp1251("\". Допускается имя файла .zip из латинских букв, цифр и знаков \"._-\". "
                                    "Сообщите об этом в Удостоверяющий Центр."));
        }
        return TSoftwareStep::NoArchiveName;
    }
    const std::string folder = base + "\\Distr";
    // Everything stays under base\Distr: the archive under its checked name, and its unpacked
    // files in base\Distr\Tmp, where StartInstaller looks for Install.exe.
    const std::string archive = folder + "\\" + name;
    const std::string unpack = folder + "\\Tmp";
    ArchiveState state;
    while (true) {
        // Downloads when the archive is missing or a resume offset is set; an archive already on
        // disk from an earlier run is checked as it is.
        if (GetFileAttributesA(archive.c_str()) == INVALID_FILE_ATTRIBUTES || state.resumeOffset != 0) {
            if (!ForceDirectories(folder)) {
                AppendInfo(err, Cp1251("Не удается создать каталог ") + folder + ".");
                return TSoftwareStep::NoArchiveFolder;
            }
            Report(Cp1251("Закачка дистрибутива") + archive);
            int fetched = 0;
            ThroughBuffer(err, [&](char* buffer) {
                fetched = SendThrowHTTPToFile(server.c_str(), link.c_str(), nullptr, 0, archive.c_str(), "GET",
                                              buffer, bar_, state.resumeOffset);
            });
            // A failed download deletes the partial file and ends the run without asking.
            if (fetched != 0) {
                DeleteFileA(archive.c_str());
                return TSoftwareStep::DownloadFailed;
            }
            state.madeThisRun = true;
            Report(Cp1251("Дистрибутив загружен"));
        }
        std::string bytes, signature, why;
        TArchiveCheck check = TArchiveCheck::Damaged;
        // An archive that cannot be read, or whose signature cannot be fetched, stays Damaged with
        // the reason in why.
        if (ReadWhole(archive, &bytes, &why)) {
            char* reply = nullptr;
            int length = 0;
            char fetchErr[kInstallErrorSize] = {};
            // The signature lies beside the archive on the same server, at the link plus
            // kArchiveSignatureSuffix.
            const std::string signaturePath = link + kArchiveSignatureSuffix;
            if (SendThrowHTTPToMemory(server.c_str(), signaturePath.c_str(), nullptr, 0, &reply, &length, "GET",
                                      fetchErr, nullptr) == 0) {
                TLocalFree<char> owner(reply);
                signature.assign(reply, static_cast<std::size_t>(length));
                check = VerifyArchive(bytes, signature, issuing_, &why);
            } else {
                why = Cp1251("Не удается получить подпись архива: ") + fetchErr;
            }
        }
        // The archive's copy is released before unpacking, which reads the file by its path.
        bytes.clear();
        const bool verified = check == TArchiveCheck::Valid;
        if (check == TArchiveCheck::ForeignSigner || check == TArchiveCheck::Revoked) {
            // Downloading again brings the same signer: the user gets the reason, not the question.
            DebugLog("InstallSoftware. " + archive + ": " + why);
            DeleteFileA(archive.c_str());
            SetText(err, why);
            return check == TArchiveCheck::Revoked ? TSoftwareStep::SignerRevoked : TSoftwareStep::SignerNotCa;
        }
        if (verified) {
            Report(Cp1251("Подпись дистрибутива проверена"));
            // Tmp is emptied first so files of an earlier unpack cannot mix with this archive's;
            // if it cannot be removed, the run stops.
            if (!DeleteFolderTree(unpack)) {
                SetText(err, Cp1251("Не удается удалить временный каталог с дистрибутивом. Попробуйте сделать это "
                                    "вручную.\r\n") +
                                 unpack);
                return TSoftwareStep::UnpackFolderKept;
            }
            std::string unpackErr;
            if (ExtractArhive(archive.c_str(), unpack.c_str(), nullptr, &unpackErr)) {
                Report(Cp1251("Дистрибутив разархивирован"));
                return TSoftwareStep::Started;
            }
            // An unpack failure falls through to deleting the archive and asking the user, with
            // the unpacker's text.
            why = unpackErr;
        } else {
            DebugLog("InstallSoftware. " + archive + ": " + why);
        }
        // A download of this run that failed goes on from where the file ends, once: the server may have
        // ended it early. An archive the CA signed as it is gains nothing from that.
        int size = state.resumeOffset == 0 && state.madeThisRun && !verified ? GetFileSizeByName(archive.c_str()) : 0;
        if (size > 0) {
            state.resumeOffset = size;
            continue;
        }
        DeleteFileA(archive.c_str());
        // Reset so the next pass downloads from the first byte; the archive was just deleted, so
        // the missing-file test starts that download.
        state = ArchiveState();
        // Each yes starts another full download; the loop has no count, and only the user's answer
        // ends it.
        if (context_.prompts->Message(Cp1251("Архив с установщиком поврежден. Попытаться загрузить его заново?"),
                                      Cp1251("Внимание"), MB_YESNO) == IDYES)
            continue;
        SetText(err, Cp1251("Архив с установщиком поврежден.") + (why.empty() ? "" : "\r\n" + why));
        return TSoftwareStep::ArchiveDamaged;
    }
}

TSoftwareStep TSoftwareInstallWorkflow::StartInstaller(const std::string& base, std::string* err) {
    Report(Cp1251("Запуск установщика"));
    // The folder FetchAndUnpack unpacked into.
    std::string installer = base + "\\Distr\\Tmp\\Install.exe";
    if (GetFileAttributesA(installer.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SetText(err, Cp1251("Файл инсталлятора не найден. ") + installer);
        return TSoftwareStep::NotContinued;
    }
    // The handles are inherited, and the installer is not waited for before the hosts file is
    // rewritten.
    if (!RunProgram(installer.data(), TRUE)) {
        AppendInfo(err, Cp1251("Не удается запустить инсталлятор"));
        return TSoftwareStep::InstallerNotStarted;
    }
    std::string hostsErr;
    // Row 0 maps the CA's hosts to the internal address from the settings; the installer is
    // already running when this fails, and the step says so.
    if (!SetCAHosts(0, nullptr, &hostsErr)) {
        SetText(err, Cp1251("Установщик запущен, но файл hosts не обновлен.\r\n") + hostsErr);
        return TSoftwareStep::HostsNotUpdated;
    }
    return TSoftwareStep::Started;
}
