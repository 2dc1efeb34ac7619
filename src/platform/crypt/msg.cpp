// CryptMsg*: the handle calls, which hand each message to the object of its type and direction.
#include "crypt/msg.h"

#include "platform/kernel.h"

namespace platform::crypt {

// Default for message kinds that do not override it. It logs and returns CRYPT_E_CONTROL_TYPE,
// which CryptMsgControl turns into FALSE with that last error.
DWORD MsgObject::Control(DWORD ctrlType, const void*) {
    OutputDebugStringA(("crypt: CryptMsgControl: control " + std::to_string(ctrlType) + " is not provided").c_str());
    return static_cast<DWORD>(CRYPT_E_CONTROL_TYPE);
}

// Only handles registered as CryptMsg are returned; other handle kinds are not.
std::shared_ptr<MsgObject> FindMsg(HCRYPTMSG msg) {
    return detail::HandleLookupAs<MsgObject>(msg, detail::HandleType::CryptMsg);
}

namespace {

// A null message sets the given error and gives a null handle. When the message is present, the
// error argument is ignored.
HCRYPTMSG Insert(std::shared_ptr<MsgObject> msg, DWORD error) {
    if (!msg) {
        SetLastError(error);
        return nullptr;
    }
    return detail::HandleInsert(std::move(msg));
}

// Logs the call and type, and returns the error for the caller to set.
DWORD NotProvidedType(const char* call, DWORD msgType) {
    OutputDebugStringA(("crypt: " + std::string(call) + ": message type " + std::to_string(msgType) + " is not provided").c_str());
    return static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
}

}  // namespace
}  // namespace platform::crypt

using namespace platform::crypt;

// Only hashed messages are measured. On any failure the last error is set and 0 is returned.
DWORD WINAPI CryptMsgCalculateEncodedLength(DWORD encodingType, DWORD flags, DWORD msgType, const void* encodeInfo,
                                            LPSTR /*innerContentObjId*/, DWORD dataLength) {
    DWORD error = 0;
    DWORD length = 0;
    if (!(encodingType & PKCS_7_ASN_ENCODING)) error = ERROR_INVALID_PARAMETER;
    else if (msgType != CMSG_HASHED) error = NotProvidedType("CryptMsgCalculateEncodedLength", msgType);
    else length = HashedEncodedLength(flags, encodeInfo, dataLength, &error);
    if (error) SetLastError(error);
    return length;
}

// Only hashed and signed messages can be encoded, and streamed output is refused.
HCRYPTMSG WINAPI CryptMsgOpenToEncode(DWORD encodingType, DWORD flags, DWORD msgType, const void* encodeInfo,
                                      LPSTR innerContentObjId, PCMSG_STREAM_INFO streamInfo) {
    if (!(encodingType & PKCS_7_ASN_ENCODING)) return Insert(nullptr, ERROR_INVALID_PARAMETER);
    if (streamInfo) {
        OutputDebugStringA("crypt: CryptMsgOpenToEncode: streamed messages are not provided");
        return Insert(nullptr, static_cast<DWORD>(E_NOTIMPL));
    }
    DWORD error = 0;
    std::shared_ptr<MsgObject> msg;
    switch (msgType) {
        case CMSG_HASHED: msg = OpenHashedToEncode(flags, encodeInfo, &error); break;
        case CMSG_SIGNED: msg = OpenSignedToEncode(flags, encodeInfo, innerContentObjId, &error); break;
        default: error = NotProvidedType("CryptMsgOpenToEncode", msgType);
    }
    return Insert(std::move(msg), error);
}

// A type of 0 and CMSG_SIGNED both open the signed decoder. Any other type and streamed input are
// refused.
HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD encodingType, DWORD flags, DWORD msgType, HCRYPTPROV_LEGACY /*prov*/,
                                      PCERT_INFO /*recipientInfo*/, PCMSG_STREAM_INFO streamInfo) {
    if (!(encodingType & PKCS_7_ASN_ENCODING)) return Insert(nullptr, static_cast<DWORD>(E_INVALIDARG));
    if (streamInfo) {
        OutputDebugStringA("crypt: CryptMsgOpenToDecode: streamed messages are not provided");
        return Insert(nullptr, static_cast<DWORD>(E_NOTIMPL));
    }
    if (msgType != 0 && msgType != CMSG_SIGNED) return Insert(nullptr, NotProvidedType("CryptMsgOpenToDecode", msgType));
    return Insert(OpenSignedToDecode(flags, msgType), 0);
}

// The per-message lock serialises Update, GetParam and Control on the same message.
BOOL WINAPI CryptMsgUpdate(HCRYPTMSG handle, const BYTE* data, DWORD dataLength, BOOL final) {
    auto msg = FindMsg(handle);
    if (!msg) return FALSE;
    if (!data && dataLength) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(msg->lock);
    DWORD e = msg->Update(data, dataLength, final != FALSE);
    return e ? Fail(e) : TRUE;
}

BOOL WINAPI CryptMsgGetParam(HCRYPTMSG handle, DWORD paramType, DWORD index, void* data, DWORD* dataLength) {
    auto msg = FindMsg(handle);
    if (!msg) return FALSE;
    if (!dataLength) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(msg->lock);
    return msg->GetParam(paramType, index, static_cast<BYTE*>(data), dataLength);
}

BOOL WINAPI CryptMsgControl(HCRYPTMSG handle, DWORD /*flags*/, DWORD ctrlType, const void* ctrlPara) {
    auto msg = FindMsg(handle);
    if (!msg) return FALSE;
    std::lock_guard guard(msg->lock);
    DWORD e = msg->Control(ctrlType, ctrlPara);
    return e ? Fail(e) : TRUE;
}

// Closing a null handle succeeds with nothing to do. Any other handle must be a message.
BOOL WINAPI CryptMsgClose(HCRYPTMSG msg) {
    if (!msg) return TRUE;
    if (!FindMsg(msg)) return FALSE;
    platform::detail::HandleRemove(msg, platform::detail::HandleType::CryptMsg);
    return TRUE;
}
