// One handle table for every kind: a closed handle, or a live one of another kind, is refused by each
// kind's calls in the same way, and CloseHandle closes kernel objects only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypt_support.h"
#include "platform/inet.h"
#include "platform/win32.h"

namespace {

using namespace ulko::test;

// One kind of handle: how a test makes one, a call that reads it, and its closing call. Both calls
// give 0 for success, else their error (the code they return, or the last error).
struct Kind {
    const char* name;
    // make returns the handle widened to ULONG_PTR so handles of every type fit one table; As and
    // Value convert it back and forth.
    std::function<ULONG_PTR()> make;
    std::function<DWORD(ULONG_PTR)> use;
    std::function<DWORD(ULONG_PTR)> close;
    DWORD refused;              // what both calls give for a closed handle or one of another kind
    bool kernelObject = false;  // CloseHandle closes it
    const char* sibling = nullptr;  // a kind whose handles the calls refuse with an error of their own
    // This is what the calls give for a handle of the sibling kind, used only when sibling is set.
    DWORD siblingRefused = 0;
};

// LastErrorOf turns a BOOL call into the 0-or-error form; ResultOf does the same for calls that
// return their code.
DWORD LastErrorOf(BOOL ok) { return ok ? 0 : GetLastError(); }
DWORD ResultOf(LONG code) { return static_cast<DWORD>(code); }
// Pointer handle types need reinterpret_cast and integer ones static_cast. if constexpr picks the
// cast at compile time, so the other branch is never instantiated.
template <class H>
H As(ULONG_PTR value) {
    if constexpr (std::is_pointer_v<H>) return reinterpret_cast<H>(value);
    else return static_cast<H>(value);
}
template <class H>
ULONG_PTR Value(H handle) {
    if constexpr (std::is_pointer_v<H>) return reinterpret_cast<ULONG_PTR>(handle);
    else return static_cast<ULONG_PTR>(handle);
}

// SetUp makes a test token and a container, whose provider the key and hash kinds draw on, plus a
// card context that the card kind connects through. TearDown releases both before the base class
// tears down.
class Handles : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        MakeTestToken("aks", "H1", kPin);
        prov_ = MakeContainer("handles", 80, AT_KEYEXCHANGE);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        SCardReleaseContext(context_);
        CryptReleaseContext(prov_, 0);
        CspTest::TearDown();
    }

    // Each call builds fresh lambdas. The test calls make once per kind, so each kind has exactly
    // one live handle.
    std::vector<Kind> Kinds() {
        const DWORD invalid = ERROR_INVALID_HANDLE;
        // The kernel-object kinds share CloseHandle as their closing call.
        auto closeKernel = [](ULONG_PTR h) { return LastErrorOf(CloseHandle(As<HANDLE>(h))); };
        return {
            {"file",
             [] {
                 return Value(CreateFileA("C:\\handles.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
             },
             [](ULONG_PTR h) {
                 DWORD high = 0;
                 // GetFileSize also returns INVALID_FILE_SIZE for a real size of that value, so
                 // the last error is cleared first and read only on that result.
                 SetLastError(0);
                 return GetFileSize(As<HANDLE>(h), &high) == INVALID_FILE_SIZE ? GetLastError() : 0;
             },
             closeKernel, invalid, true},
            {"process",
             [] {
                 STARTUPINFOA start{};
                 start.cb = sizeof start;
                 PROCESS_INFORMATION info{};
                 std::filesystem::create_directories(Mapped("C:\\Tools"));
                 // The host's /bin/true is copied into the root as an .exe so CreateProcessA has
                 // something to run. Only the process handle is kept; the thread handle is closed
                 // at once.
                 std::filesystem::copy_file("/bin/true", Mapped("C:\\Tools\\true.exe"));
                 std::string line = "C:\\Tools\\true";
                 EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                                            &info));
                 CloseHandle(info.hThread);
                 return Value(info.hProcess);
             },
             [](ULONG_PTR h) {
                 DWORD code = 0;
                 // GetExitCodeProcess succeeds on a live process handle whether or not the child
                 // has ended.
                 return LastErrorOf(GetExitCodeProcess(As<HANDLE>(h), &code));
             },
             closeKernel, invalid, true},
            {"token",
             [] {
                 HANDLE token = nullptr;
                 EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
                 return Value(token);
             },
             [](ULONG_PTR h) {
                 TOKEN_ELEVATION elevation{};
                 DWORD size = 0;
                 return LastErrorOf(GetTokenInformation(As<HANDLE>(h), TokenElevation, &elevation, sizeof elevation, &size));
             },
             closeKernel, invalid, true},
            {"find",
             [] {
                 WIN32_FIND_DATAA data{};
                 // C:\Windows exists in the root and holds at least its dot entries, so
                 // FindNextFileA has an entry to give.
                 return Value(FindFirstFileA("C:\\Windows\\*", &data));
             },
             [](ULONG_PTR h) {
                 WIN32_FIND_DATAA data{};
                 return LastErrorOf(FindNextFileA(As<HANDLE>(h), &data));
             },
             [](ULONG_PTR h) { return LastErrorOf(FindClose(As<HANDLE>(h))); }, invalid},
            // The provider's calls answer a bad handle with the error of its kind, as CryptoAPI documents.
            {"provider context",
             [] { return Value(Acquire("", 80, CRYPT_VERIFYCONTEXT)); },
             [](ULONG_PTR h) {
                 DWORD size = 0;
                 // A null buffer asks only for the size of the provider name.
                 return LastErrorOf(CryptGetProvParam(As<HCRYPTPROV>(h), PP_NAME, nullptr, &size, 0));
             },
             [](ULONG_PTR h) { return LastErrorOf(CryptReleaseContext(As<HCRYPTPROV>(h), 0)); },
             static_cast<DWORD>(NTE_BAD_UID)},
            {"key",
             [this] {
                 HCRYPTKEY key = 0;
                 // The container made in SetUp holds an exchange key, and this opens a handle to
                 // it.
                 EXPECT_TRUE(CryptGetUserKey(prov_, AT_KEYEXCHANGE, &key));
                 return Value(key);
             },
             [](ULONG_PTR h) {
                 ALG_ID algid = 0;
                 DWORD size = sizeof algid;
                 return LastErrorOf(CryptGetKeyParam(As<HCRYPTKEY>(h), KP_ALGID, reinterpret_cast<BYTE*>(&algid), &size, 0));
             },
             [](ULONG_PTR h) { return LastErrorOf(CryptDestroyKey(As<HCRYPTKEY>(h))); },
             static_cast<DWORD>(NTE_BAD_KEY)},
            {"hash",
             [this] {
                 HCRYPTHASH hash = 0;
                 EXPECT_TRUE(CryptCreateHash(prov_, CALG_GR3411_2012_256, 0, 0, &hash));
                 return Value(hash);
             },
             [](ULONG_PTR h) {
                 ALG_ID algid = 0;
                 DWORD size = sizeof algid;
                 return LastErrorOf(CryptGetHashParam(As<HCRYPTHASH>(h), HP_ALGID, reinterpret_cast<BYTE*>(&algid), &size, 0));
             },
             [](ULONG_PTR h) { return LastErrorOf(CryptDestroyHash(As<HCRYPTHASH>(h))); },
             static_cast<DWORD>(NTE_BAD_HASH)},
            {"message",
             [] {
                 CMSG_HASHED_ENCODE_INFO info{};
                 info.cbSize = 24;
                 info.HashAlgorithm.pszObjId = const_cast<char*>("1.2.643.7.1.1.2.2");
                 HCRYPTMSG msg = CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_HASHED, &info,
                                                      nullptr, nullptr);
                 const BYTE data[] = {'x'};
                 // The message is finished with one byte of data so that use can ask for the
                 // computed hash.
                 EXPECT_TRUE(CryptMsgUpdate(msg, data, sizeof data, TRUE));
                 return Value(msg);
             },
             [](ULONG_PTR h) {
                 DWORD size = 0;
                 return LastErrorOf(CryptMsgGetParam(As<HCRYPTMSG>(h), CMSG_COMPUTED_HASH_PARAM, 0, nullptr, &size));
             },
             [](ULONG_PTR h) { return LastErrorOf(CryptMsgClose(As<HCRYPTMSG>(h))); }, invalid},
            {"store",
             [] { return Value(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)); },
             [](ULONG_PTR h) {
                 // An empty store has nothing to give: CRYPT_E_NOT_FOUND, not a refusal.
                 PCCERT_CONTEXT first = CertEnumCertificatesInStore(As<HCERTSTORE>(h), nullptr);
                 // The error is read before CertFreeCertificateContext can change it.
                 const DWORD error = GetLastError();
                 CertFreeCertificateContext(first);
                 return error == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? 0 : error;
             },
             [](ULONG_PTR h) { return LastErrorOf(CertCloseStore(As<HCERTSTORE>(h), 0)); }, invalid},
            // The card calls return their errors, SCARD_E_INVALID_HANDLE for a bad handle.
            {"card",
             [this] {
                 SCARDHANDLE card = 0;
                 DWORD active = 0;
                 EXPECT_EQ(SCardConnectA(context_, "AKS Key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &active),
                           SCARD_S_SUCCESS);
                 return Value(card);
             },
             [](ULONG_PTR h) {
                 DWORD state = 0, protocol = 0, readerLength = 0, atrLength = 0;
                 return ResultOf(
                     SCardStatusA(As<SCARDHANDLE>(h), nullptr, &readerLength, &state, &protocol, nullptr, &atrLength));
             },
             [](ULONG_PTR h) { return ResultOf(SCardDisconnect(As<SCARDHANDLE>(h), SCARD_LEAVE_CARD)); },
             static_cast<DWORD>(SCARD_E_INVALID_HANDLE)},
            {"card context",
             [] {
                 SCARDCONTEXT context = 0;
                 EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
                 return Value(context);
             },
             [](ULONG_PTR h) { return ResultOf(SCardIsValidContext(As<SCARDCONTEXT>(h))); },
             [](ULONG_PTR h) { return ResultOf(SCardReleaseContext(As<SCARDCONTEXT>(h))); },
             static_cast<DWORD>(SCARD_E_INVALID_HANDLE)},
            // Each Internet front refuses the other's handles as of the incorrect type, as both document.
            {"WinInet",
             [] { return Value(InternetOpenA("handles", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0)); },
             [](ULONG_PTR h) {
                 DWORD timeout = 0, size = sizeof timeout;
                 return LastErrorOf(InternetQueryOptionA(As<HINTERNET>(h), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, &size));
             },
             [](ULONG_PTR h) { return LastErrorOf(InternetCloseHandle(As<HINTERNET>(h))); }, invalid, false, "WinHTTP",
             ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
            {"WinHTTP",
             [] { return Value(WinHttpOpen(u"handles", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0)); },
             [](ULONG_PTR h) {
                 DWORD timeout = 0, size = sizeof timeout;
                 return LastErrorOf(WinHttpQueryOption(As<HINTERNET>(h), WINHTTP_OPTION_CONNECT_TIMEOUT, &timeout, &size));
             },
             [](ULONG_PTR h) { return LastErrorOf(WinHttpCloseHandle(As<HINTERNET>(h))); }, invalid, false, "WinInet",
             ERROR_INTERNET_INCORRECT_HANDLE_TYPE},
            // The registry calls return their errors.
            {"registry key",
             [] {
                 HKEY key = nullptr;
                 EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Handles", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &key, nullptr),
                           ERROR_SUCCESS);
                 return Value(key);
             },
             [](ULONG_PTR h) {
                 DWORD subKeys = 0;
                 return ResultOf(RegQueryInfoKeyA(As<HKEY>(h), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr));
             },
             [](ULONG_PTR h) { return ResultOf(RegCloseKey(As<HKEY>(h))); }, invalid},
        };
    }

    HCRYPTPROV prov_ = 0;
    SCARDCONTEXT context_ = 0;
};

// All handles are made first and kept live together, so each kind's calls are tried on live
// handles of every other kind, not on closed ones.
TEST_F(Handles, EveryKindRefusesAClosedHandleAndOneOfAnotherKindAlike) {
    const std::vector<Kind> kinds = Kinds();
    std::vector<ULONG_PTR> live;
    for (const Kind& kind : kinds) {
        live.push_back(kind.make());
        // A handle of 0 or INVALID_HANDLE_VALUE would make the refusals below meaningless.
        ASSERT_NE(live.back(), 0u) << kind.name;
        ASSERT_NE(live.back(), Value(INVALID_HANDLE_VALUE)) << kind.name;
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i].use(live[i]), 0u) << kinds[i].name;
        for (std::size_t j = 0; j < kinds.size(); ++j) {
            if (j == i) continue;
            // The sibling is matched by name. WinInet and WinHTTP answer each other's handles with
            // ERROR_INTERNET_INCORRECT_HANDLE_TYPE instead of their usual refusal.
            const bool sibling = kinds[i].sibling && std::string(kinds[i].sibling) == kinds[j].name;
            EXPECT_EQ(kinds[i].use(live[j]), sibling ? kinds[i].siblingRefused : kinds[i].refused)
                << kinds[i].name << " given a " << kinds[j].name;
        }
    }
    // CloseHandle refuses what has a closing call of its own, and leaves it open.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Kernel-object kinds are skipped here, since CloseHandle would close them.
        if (kinds[i].kernelObject) continue;
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(As<HANDLE>(live[i]))) << kinds[i].name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << kinds[i].name;
        // Using the handle after the refused CloseHandle shows it stayed open.
        EXPECT_EQ(kinds[i].use(live[i]), 0u) << kinds[i].name << " after CloseHandle";
    }
    // Only now is each handle closed through its own call, after every cross-kind use that needed
    // it live.
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i].close(live[i]), 0u) << kinds[i].name;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // A closed handle is refused by its own kind's use and by a second close, with the same
        // error its kind gives for another kind's handle.
        EXPECT_EQ(kinds[i].use(live[i]), kinds[i].refused) << "a closed " << kinds[i].name;
        EXPECT_EQ(kinds[i].close(live[i]), kinds[i].refused) << "a closed " << kinds[i].name << " closed again";
    }
}

}  // namespace
