// The objects behind HCRYPTMSG, one kind per message type and direction. Private to the crypt area.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "crypt/csp.h"
#include "platform/crypt32.h"

namespace platform::crypt {

struct MsgObject : detail::HandleObject {
    MsgObject() : HandleObject(detail::HandleType::CryptMsg) {}
    // Each is called under lock. Update and Control give the last error to set (0 for success);
    // GetParam sets it itself, as the size protocol of ReturnBytes does.
    virtual DWORD Update(const BYTE* data, DWORD length, bool final) = 0;
    virtual BOOL GetParam(DWORD param, DWORD index, BYTE* data, DWORD* length) = 0;
    virtual DWORD Control(DWORD ctrlType, const void* para);
    std::mutex lock;
};

// The message behind the handle, or nullptr with ERROR_INVALID_HANDLE set.
std::shared_ptr<MsgObject> FindMsg(HCRYPTMSG msg);

// The openers of each kind: nullptr with *error set when the encode information is refused.
std::shared_ptr<MsgObject> OpenHashedToEncode(DWORD flags, const void* encodeInfo, DWORD* error);
DWORD HashedEncodedLength(DWORD flags, const void* encodeInfo, DWORD dataLength, DWORD* error);
std::shared_ptr<MsgObject> OpenSignedToEncode(DWORD flags, const void* encodeInfo, LPCSTR innerContentType,
                                              DWORD* error);
std::shared_ptr<MsgObject> OpenSignedToDecode(DWORD flags, DWORD msgType);

// The certificates and CRLs (DER) that a signed message carries; false (last error set) for another
// handle or a message not decoded or finished yet.
bool MessageCertificates(HCRYPTMSG msg, std::vector<Bytes>* certificates, std::vector<Bytes>* crls);
// CERT_STORE_PROV_MSG: a memory store of those, or NULL with the last error set (ERROR_INVALID_HANDLE for
// a handle that is not a message).
HCERTSTORE OpenMsgStore(HCRYPTMSG msg);

}  // namespace platform::crypt
