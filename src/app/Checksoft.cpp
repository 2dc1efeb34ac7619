// The provider self-test over the built-in message "MSG". Russian literals of this file are UTF-8 and
// become code page 1251 through Cp1251.
#include "app/Checksoft.h"

#include <exception>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "pki/Certhelpers.h"
#include "pki/Cmsmsg.h"
#include "pki/Cryptoapi.h"
#include "platform/kernel/settings.h"
#include "resources/SelfTestMessage.h"

namespace {

// The module that holds this code and the message: the program, or the exports library inside a sibling
// program. The anchor's address names it, and naming the anchor links the message in.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       &kSelfTestMessageLinked, &module);
    return module;
}

std::string SelfTestText() { return platform::Setting(kSelfTestTextSetting); }

const BYTE* Bytes(const std::string& text) { return reinterpret_cast<const BYTE*>(text.data()); }

using TSignerLookup = PCCERT_CONTEXT (*)(HCRYPTMSG msg, std::string* err);

PCCERT_CONTEXT SignerByCertInfo(HCRYPTMSG msg, std::string* err) { return CertFromMsgByCERTINFO(msg, 0, err); }

PCCERT_CONTEXT SignerThroughAttributes(HCRYPTMSG msg, std::string* err) {
    PCCERT_CONTEXT signer = nullptr;
    return UNAUTH_ATTRFromMsg(msg, 0, &signer, err) == static_cast<int>(TSignerStep::Found) ? signer : nullptr;
}

// One self-test: the message, its signer by the given lookup, the signature over the text; the
// function's sentence after the text of the step that failed.
bool VerifySelfTest(TSignerLookup lookup, const char* failure, std::string* err) {
    HCRYPTMSG msg = LoadMessageRes(err);
    if (!msg) return false;
    std::string text = SelfTestText();
    PCCERT_CONTEXT signer = lookup(msg, err);
    bool ok = signer && MyVerifyMessage(msg, Bytes(text), static_cast<DWORD>(text.size()), 0, err);
    CryptMsgClose(msg);
    if (signer) CertFreeCertificateContext(signer);
    if (!ok) AppendErrorText(err, ErrorJoin::Adjacent, Cp1251(failure));
    return ok;
}

}  // namespace

HCRYPTMSG LoadMessageRes(std::string* err) {
    HMODULE module = OwnModule();
    HRSRC found = FindResourceA(module, "MSG", "RT_RCDATA");
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const BYTE* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!bytes) {
        SetErrorOrLog(err, Cp1251("LoadMessageRes. Не найден ресурс в dll для проверки."));
        return nullptr;
    }
    DWORD size = SizeofResource(module, found);
    HCRYPTMSG msg = OpenMsg(CMSG_DETACHED_FLAG, err);
    if (!msg) return nullptr;
    std::string text = SelfTestText();
    if (!AddDataToMsg(msg, bytes, size, err) ||
        !AddDataToMsg(msg, Bytes(text), static_cast<DWORD>(text.size()), err)) {
        CryptMsgClose(msg);
        return nullptr;
    }
    return msg;
}

int UNAUTH_ATTRFromMsg(HCRYPTMSG msg, DWORD signerIndex, PCCERT_CONTEXT* signerCert, std::string* err) {
    DebugLog("UNAUTH_ATTRFromMsg: start");
    BYTE* encoded = nullptr;
    DWORD length = 0;
    bool read = GetContentMsg(&msg, CMSG_ENCODED_MESSAGE, &encoded, &length, signerIndex, err);
    TLocalFree<BYTE> hold(encoded);
    if (!read) return static_cast<int>(TSignerStep::NoMessage);
    DebugLog("UNAUTH_ATTRFromMsg. GetMsgParam: OK");
    PCCERT_CONTEXT signer = CertFromMsgByCERTINFO(msg, signerIndex, err);
    if (!signer) return static_cast<int>(TSignerStep::NoSignerCertificate);
    DebugLog("CertSignerFromMsg: OK");
    *signerCert = signer;
    return static_cast<int>(TSignerStep::Found);
}

bool IsCryptoProInstalledAndWorkLow(std::string* err) {
    return VerifySelfTest(SignerByCertInfo, " IsCryptoProInstalledAndWorkLow. Ошибка КриптоПро CSP.", err);
}

bool IsCryptoProInstalledAndWorkHight(std::string* err) {
    return VerifySelfTest(SignerThroughAttributes, " IsCryptoProInstalledAndWorkHight. Ошибка КриптоПро CSP.", err);
}

int CheckSoft_v2(std::string* err) {
    try {
        if (!IsCryptoProInstalled(err)) return static_cast<int>(TCheckSoftStep::NoProvider);
        std::string selfTest;
        if (!IsCryptoProInstalledAndWorkLow(&selfTest)) {
            AppendErrorText(err, ErrorJoin::Adjacent, selfTest + "(1)\r\n");
            return static_cast<int>(TCheckSoftStep::SelfTestFailed);
        }
        return static_cast<int>(TCheckSoftStep::Ready);
    } catch (const std::exception&) {
        // Not ready either way; the caller treats every code but 0 alike.
        if (err) *err = FormatErrorMessage("CheckSoft_v2 failed");
        return static_cast<int>(TCheckSoftStep::SelfTestFailed);
    }
}
