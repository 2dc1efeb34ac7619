// Smart-card readers and hashing.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Func_scard.h"

#include <cstring>

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "pki/Cryptoapi.h"

namespace {

// Pairs each share mode with the text that goes into the log and the error, so a message names the
// mode that was tried.
struct ShareMode {
    DWORD mode;
    const char* name;
};

// ConnectAnyMode tries the modes in this order, shared first and exclusive last, and stops at the
// first one the reader accepts.
const ShareMode kShareModes[] = {
    {SCARD_SHARE_SHARED, "SCARD_SHARE_SHARED"},
    {SCARD_SHARE_DIRECT, "SCARD_SHARE_DIRECT"},
    {SCARD_SHARE_EXCLUSIVE, "SCARD_SHARE_EXCLUSIVE"},
};

// Connects in the first mode that the reader allows; the code of the last refusal otherwise.
LONG ConnectAnyMode(SCARDCONTEXT context, const char* reader, SCARDHANDLE* card, std::string* err) {
    LONG code = SCARD_E_INVALID_PARAMETER;
    for (const ShareMode& m : kShareModes) {
        DWORD protocol = 0;
        // Both T0 and T1 are offered, so the reader can pick either one. The protocol it picks is
        // thrown away, because the caller only needs the handle.
        code = SCardConnectA(context, reader, m.mode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, &protocol);
        if (code == SCARD_S_SUCCESS) {
            LoggerWriteA(std::string("SCardConnect with ") + m.name);
            return code;
        }
        // Each refusal is recorded and logged before the next mode is tried. When all three modes
        // are refused, the code returned is the one from the exclusive attempt.
        SetErrorOrLog(err, std::string("Failed SCardConnect with ") + m.name, static_cast<DWORD>(code));
        if (err) LoggerWriteA(*err);
    }
    return code;
}

}  // namespace

// The context is released even when the search fails. A failed release only replaces the result
// when the search itself succeeded, so a search error code is never hidden by the release error.
LONG FindCardReader(std::string* reader, std::string* err) {
    SCARDCONTEXT context = 0;
    LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (result != SCARD_S_SUCCESS) {
        SetErrorOrLog(err, "Failed SCardEstablishContext", static_cast<DWORD>(result));
        return result;
    }
    result = FindReaderWithCard(context, reader, err);
    const LONG released = SCardReleaseContext(context);
    if (released != SCARD_S_SUCCESS) {
        AppendErrorText(err, ErrorJoin::Adjacent, "Failed SCardReleaseContext");
        if (result == SCARD_S_SUCCESS) result = released;
    }
    return result;
}

// The outcome depends on the readers in turn. For A absent, B with a card and C with a card, the
// call returns -1 when it reaches C. For A absent and B failing its test, nothing is taken, so B's
// code is returned. For A failing its test and B absent, result holds 0 from B, so the call
// returns 0 with *reader left as it was.
LONG FindReaderWithCard(SCARDCONTEXT context, std::string* reader, std::string* err) {
    std::vector<std::string> readers;
    LONG result = ListCardReaders(context, &readers, err);
    if (result != SCARD_S_SUCCESS) return result;
    bool taken = false;
    for (const std::string& name : readers) {
        LoggerWriteA("Reader located: " + name);
        DWORD state = SCARD_UNKNOWN;
        result = IsCardInReader(context, name.c_str(), &state, err);
        if (result != SCARD_S_SUCCESS) {
            // A reader whose test fails is skipped rather than ending the search. Its text is
            // logged and then cleared, so it does not become the caller's error.
            LoggerWriteA("IsCardInReader failed for reader: " + name + ": " + (err ? *err : std::string()));
            if (err) err->clear();
            continue;
        }
        // A reader that answered in a later mode leaves the earlier refusal in err; the test succeeded,
        // so that text must not reach the caller as if the search had failed.
        if (err) err->clear();
        LoggerWriteA("Reader tested: " + name + " with state " + std::to_string(state));
        if (state == SCARD_ABSENT) {
            LoggerWriteA("SmartCard absent in reader: " + name);
            continue;
        }
        if (taken) {
            if (err) *err = Cp1251("Обнаружено несколько карт. Извлеките все лишние карты, а затем попробуйте заново.");
            return -1;
        }
        taken = true;
        if (reader) *reader = name;
    }
    return taken ? SCARD_S_SUCCESS : result;
}

// With SCARD_AUTOALLOCATE the service allocates the list itself and writes its address into multi.
// That block must go back through SCardFreeMemory, not be freed by any other means.
LONG ListCardReaders(SCARDCONTEXT context, std::vector<std::string>* readers, std::string* err) {
    readers->clear();
    LPSTR multi = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    LONG code = SCardListReadersA(context, nullptr, reinterpret_cast<LPSTR>(&multi), &length);
    if (code == SCARD_E_NO_READERS_AVAILABLE) {
        if (err) *err = "Reader is not in groups.";
        return code;
    }
    if (code != SCARD_S_SUCCESS) {
        if (err) *err = "Failed SCardListReaders";
        return code;
    }
    // The list is a multi-string: names ending in zero, with an empty name at the end.
    // "R1\0R2\0\0" yields two entries. A null list yields none.
    for (const char* p = multi; p && *p; p += std::strlen(p) + 1) readers->emplace_back(p);
    code = SCardFreeMemory(context, multi);
    if (code != SCARD_S_SUCCESS && err) *err = "Failed SCardFreeMemory";
    return code;
}

// The connect only exists to read the card state. The handle is always disconnected, and the
// disconnect code overrides a successful status result.
LONG IsCardInReader(SCARDCONTEXT context, const char* reader, DWORD* state, std::string* err) {
    SCARDHANDLE card = 0;
    LONG result = ConnectAnyMode(context, reader, &card, err);
    if (result != SCARD_S_SUCCESS) return result;
    char names[200];
    DWORD namesLength = sizeof names;
    DWORD protocol = 0;
    BYTE atr[32];
    DWORD atrLength = sizeof atr;
    DWORD cardState = SCARD_UNKNOWN;
    // The reader names and the ATR are read into fixed buffers and then ignored. Only cardState is
    // passed back, and only when the status call succeeded.
    result = SCardStatusA(card, names, &namesLength, &cardState, &protocol, atr, &atrLength);
    if (result != SCARD_S_SUCCESS) {
        if (err) *err = "Failed SCardStatus";
    } else if (state) {
        *state = cardState;
    }
    LoggerWriteA("Try to disconect from SCard");
    // SCARD_LEAVE_CARD disconnects without resetting or ejecting the card, so the token stays as
    // it was for later provider calls.
    const LONG disconnected = SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (disconnected != SCARD_S_SUCCESS) {
        AppendErrorText(err, ErrorJoin::Colon, "Failed SCardDisconnect");
        result = disconnected;
    }
    return result;
}

// GetFirstHashAlgId returning 0 means the provider offers no hash algorithm. In that case no hash
// object is created at all.
HCRYPTHASH CreateHash(HCRYPTPROV provider, const BYTE* data, DWORD length, std::string* err) {
    const ALG_ID algorithm = GetFirstHashAlgId(provider);
    if (algorithm == 0) {
        SetErrorOrLog(err, "CreateHash. Unknown hash algorithm for asked provider.");
        return 0;
    }
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) {
        SetErrorOrLog(err, "CreateHash. Error during CryptCreateHash.");
        return 0;
    }
    if (!CryptHashData(hash, data, length, 0)) {
        SetErrorOrLog(err, "CreateHash. Error during CryptHashData.");
        // When hashing the data fails, the object is destroyed here, so the only hash ever
        // returned is one that has absorbed all the data.
        CryptDestroyHash(hash);
        return 0;
    }
    return hash;
}

namespace {

// A hashed message that closes itself.
struct MsgHolder {
    // Closing in the destructor means every early return in _hash after the open closes the
    // message.
    HCRYPTMSG msg = nullptr;
    ~MsgHolder() {
        if (msg) CryptMsgClose(msg);
    }
};

}  // namespace

// The buffer is sized by the encoded length of the whole hashed message, which is always at least
// as large as the hash inside it. CryptMsgGetParam then shrinks length to the real hash size,
// which becomes cbData. A null data blob hashes zero bytes.
int _hash(const char* hashOid, const ByteBlob* data, ByteBlob* hash, std::string* err) {
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    CMSG_HASHED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.hCryptProv = 0;  // the default provider for the algorithm
    info.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
    const DWORD dataLength = data ? data->cbData : 0;
    const BYTE* bytes = data ? data->pbData : nullptr;
    DWORD length = CryptMsgCalculateEncodedLength(encoding, 0, CMSG_HASHED, &info, nullptr, dataLength);
    if (length == 0) {
        SetErrorOrLog(err, "_hash. Getting cbEncodedBlob length failed.");
        return 1;
    }
    TLocalFree<BYTE> buffer(static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length)));
    if (!buffer.Get()) {
        SetErrorOrLog(err, Cp1251("_hash. Ошибка выделения памяти."));
        return 2;
    }
    MsgHolder message;
    message.msg = CryptMsgOpenToEncode(encoding, 0, CMSG_HASHED, &info, nullptr, nullptr);
    if (!message.msg) {
        SetErrorOrLog(err, "_hash. Getting CMSG_HASHED  failed.");
        return 3;
    }
    // TRUE marks this as the final and only block, which is what lets the computed hash be read
    // right after.
    if (!CryptMsgUpdate(message.msg, bytes, dataLength, TRUE)) {
        SetErrorOrLog(err, "_hash. Getting CryptMsgUpdate  failed.");
        return 4;
    }
    if (!CryptMsgGetParam(message.msg, CMSG_COMPUTED_HASH_PARAM, 0, buffer.Get(), &length)) {
        SetErrorOrLog(err, "_hash. Getting CryptMsgGetParam  failed.");
        return 5;
    }
    hash->cbData = length;
    // Release hands the block to the caller. On every earlier return the holder still owns the
    // buffer.
    hash->pbData = buffer.Release();
    return 0;
}

int HashByAlgId(ALG_ID algorithm, const ByteBlob* data, ByteBlob* hash, std::string* err) {
    // CertAlgIdToOID maps the CryptoAPI algorithm id to its OID string, which _hash needs to
    // describe the hashed message.
    return _hash(CertAlgIdToOID(algorithm), data, hash, err);
}
