// Per-thread COM initialisation and the table of in-process classes, created by ProgID.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "com/internal.h"
#include "platform/ascii.h"

namespace {

using Factory = HRESULT (*)(IUnknown**);

struct ClassEntry {
    const char16_t* progId;
    CLSID clsid;
    Factory create;
};

// Our own class identifiers: callers reach the classes only through their ProgIDs.
const ClassEntry kClasses[] = {
    {u"CAPICOM.Certificate",
     {0xd66b97bf, 0x0ac0, 0x46cc, {0xa2, 0x13, 0x94, 0xff, 0x65, 0xb4, 0x54, 0xff}},
     &platform::com::CreateCapicomCertificate},
    {u"CAPICOM.HashedData",
     {0x63f9c093, 0xc640, 0x4bf7, {0x89, 0xd0, 0xe9, 0x17, 0x7e, 0x24, 0x2c, 0x31}},
     &platform::com::CreateCapicomHashedData},
    {u"ADODB.Recordset",
     {0xeb4326e3, 0xeff2, 0x47b5, {0x9b, 0x36, 0x0a, 0x70, 0xc2, 0x75, 0xe9, 0xd1}},
     &platform::com::CreateAdoRecordset},
    {u"OCSPCOM.OCSPRequest",
     {0x5a1c9e47, 0x3b2d, 0x4f60, {0x8e, 0x71, 0x2c, 0x94, 0xd0, 0x3a, 0x6b, 0x15}},
     &platform::com::CreateOcspRequest},
    {u"OCSPCOM.OCSPResponse",
     {0x9e43b7d2, 0x61a8, 0x4c1f, {0xb5, 0x0e, 0x7d, 0x28, 0x93, 0xc6, 0x4a, 0xe1}},
     &platform::com::CreateOcspResponse},
    {u"TSPCOM.TSPRequest",
     {0x4f0d7b31, 0x2c6e, 0x4a58, {0x9e, 0x41, 0x7d, 0x0b, 0x93, 0xc2, 0x5a, 0x17}},
     &platform::com::CreateTspRequest},
    {u"TSPCOM.TSPStamp",
     {0x8b3e52c4, 0x61a9, 0x4d07, {0xb2, 0x8f, 0x14, 0xe6, 0x0c, 0x7a, 0x39, 0xd5}},
     &platform::com::CreateTspStamp},
#ifdef ULKO_HAVE_UNO
    {u"Word.Application",
     {0x2c7e91d4, 0x5b38, 0x4e0a, {0x93, 0x6f, 0x1d, 0xa4, 0x57, 0xc8, 0x0b, 0x62}},
     &platform::com::CreateWordApplication},
#endif
};

// A ProgID, like a registry key name, is compared without regard to case.
bool SameProgId(const char16_t* a, const char16_t* b) {
    return platform::EqualIgnoringAsciiCase<char16_t>(a, b);
}

struct Apartment {
    unsigned count = 0;
    DWORD model = 0;
};
thread_local Apartment apartment;

// The running object table: the first registration of a class is the one GetActiveObject finds.
struct Running {
    DWORD registration;
    CLSID clsid;
    IUnknown* object;
    bool strong;
};
std::mutex runningLock;
std::vector<Running> running;
DWORD nextRegistration = 1;
bool revokeAtExit = false;

// A process's running objects go when it ends, and their strong references with them: an object left
// registered (Word showing a document to the user) is released at the end, before the statics go.
void RevokeAllAtExit() {
    std::vector<Running> held;
    {
        std::lock_guard guard(runningLock);
        held.swap(running);
    }
    for (const Running& entry : held)
        if (entry.strong) entry.object->Release();
}

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved) return E_INVALIDARG;
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (apartment.count && apartment.model != model) return RPC_E_CHANGED_MODE;
    apartment.model = model;
    return apartment.count++ ? S_FALSE : S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize() {
    if (apartment.count) --apartment.count;
}

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    for (const ClassEntry& entry : kClasses) {
        if (SameProgId(entry.progId, progId)) {
            *clsid = entry.clsid;
            return S_OK;
        }
    }
    std::memset(clsid, 0, sizeof *clsid);
    return CO_E_CLASSSTRING;
}

HRESULT WINAPI CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD clsContext, const IID& iid, LPVOID* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!apartment.count) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    const ClassEntry* found = nullptr;
    for (const ClassEntry& entry : kClasses)
        if (entry.clsid == clsid) found = &entry;
    // Every class is an in-process server; a context without that one finds none.
    if (!found || !(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    IUnknown* object = nullptr;
    HRESULT hr = found->create(&object);
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

HRESULT WINAPI RegisterActiveObject(IUnknown* object, const CLSID& clsid, DWORD flags, DWORD* registration) {
    if (!object || !registration) return E_INVALIDARG;
    const bool strong = !(flags & ACTIVEOBJECT_WEAK);
    if (strong) object->AddRef();
    std::lock_guard guard(runningLock);
    *registration = nextRegistration++;
    running.push_back({*registration, clsid, object, strong});
    if (!revokeAtExit) revokeAtExit = std::atexit(&RevokeAllAtExit) == 0;
    return S_OK;
}

HRESULT WINAPI RevokeActiveObject(DWORD registration, LPVOID) {
    IUnknown* release = nullptr;
    {
        std::lock_guard guard(runningLock);
        auto it = running.begin();
        while (it != running.end() && it->registration != registration) ++it;
        if (it == running.end()) return E_INVALIDARG;
        if (it->strong) release = it->object;
        running.erase(it);
    }
    // Outside the lock: the last release may revoke or register in turn.
    if (release) release->Release();
    return S_OK;
}

HRESULT WINAPI GetActiveObject(const CLSID& clsid, LPVOID, IUnknown** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::lock_guard guard(runningLock);
    for (const Running& entry : running) {
        if (entry.clsid == clsid) {
            entry.object->AddRef();
            *out = entry.object;
            return S_OK;
        }
    }
    return MK_E_UNAVAILABLE;
}

#ifndef ULKO_HAVE_UNO
void EndOfficeForTests() {}
std::string OfficePipeName() { return {}; }
#endif
