// Certificate stores: handles, the memory, PKCS#7, message, registry and system providers, adding,
// enumerating and deleting certificates and revocation lists.
#include <algorithm>
#include <cstring>

#include "crypt/csp.h"
#include "crypt/der.h"
#include "crypt/msg.h"
#include "crypt/store.h"
#include "kit/kit.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

// Name of the REG_BINARY value that holds a serialized element, under a subkey named by the
// element's thumbprint in hexadecimal.
constexpr char kBlobValue[] = "Blob";
constexpr char kCertificatesKey[] = "Certificates";
constexpr char kCrlsKey[] = "CRLs";
// Ends in a backslash so the store's name can be appended directly.
constexpr char kSystemStoresPath[] = "Software\\Microsoft\\SystemCertificates\\";
constexpr char kSignedDataOid[] = "1.2.840.113549.1.7.2";
constexpr BYTE kCertificatesTag = 0xA0;  // [0] IMPLICIT SET OF Certificate
constexpr BYTE kCrlsTag = 0xA1;          // [1] IMPLICIT SET OF CertificateList

// The process-wide root-store prompt set by SetRootStoreConsent; the mutex guards reading and
// replacing it.
struct ConsentHook {
    std::mutex lock;
    RootStoreConsent consent;
};

ConsentHook& Consent() {
    // Allocated once and never freed, so the hook is not destroyed while static objects are torn
    // down at exit.
    static ConsentHook* hook = new ConsentHook;
    return *hook;
}

HCERTSTORE Publish(std::shared_ptr<StoreObject> store) {
    // The reference is taken before store is moved into the handle table, which keeps the object
    // alive from then on. The handle is also kept in the object itself.
    StoreObject& object = *store;
    object.handle = detail::HandleInsert(std::move(store));
    return object.handle;
}

void Trace(const std::string& line) { OutputDebugStringA(("crypt: " + line).c_str()); }

// Puts the context at the end of the store's list, its place the next number (the store's lock held,
// or the store not yet published).
template <class Object, class Entry, class Context>
void List(const std::shared_ptr<StoreObject>& store, Object& object, Context context, const Thumbprint& sha1,
          std::vector<Entry>* list) {
    // The store is recorded only as a weak link, which NextIn locks. The order is pre-incremented,
    // so each element's order is above every earlier one in this store, and the list stays sorted,
    // as the binary search in AtOrAfter requires.
    object.listedIn = store;
    object.storeOrder = ++store->nextOrder;
    list->push_back({context, sha1, object.storeOrder});
}

// The first element at or after a place in the list.
template <class Entry>
auto AtOrAfter(std::vector<Entry>& list, std::uint64_t order) {
    // A binary search on order. It is correct only because List appends in rising order and
    // erasing keeps the rest sorted.
    return std::lower_bound(list.begin(), list.end(), order,
                            [](const Entry& e, std::uint64_t place) { return e.order < place; });
}

// Where the object's context stands in the list, or end when it is not there.
template <class Entry, class Object>
auto FindListed(std::vector<Entry>& list, const Object& object) {
    auto it = AtOrAfter(list, object.storeOrder);
    // The pointer check rejects an object whose order belongs to a different element of this list,
    // such as a context listed in another store under the same number.
    return it != list.end() && it->context == &object.context ? it : list.end();
}

// A context of the store: a copy of the certificate with the properties the source carries.
PCCERT_CONTEXT CopyInto(const std::shared_ptr<StoreObject>& store, CertObject& source) {
    // A fresh context is made from the encoding, so the store never shares the caller's context;
    // the properties are then copied across.
    PCCERT_CONTEXT copy = CertCreateCertificateContext(source.context.dwCertEncodingType, source.encoded.data(),
                                                       static_cast<DWORD>(source.encoded.size()));
    if (!copy) return nullptr;
    auto object = FindCert(copy);
    // scoped_lock takes both locks together, so two threads copying in opposite directions cannot
    // deadlock.
    std::scoped_lock guard(source.lock, object->lock);
    object->provInfo = source.provInfo;
    object->keySpec = source.keySpec;
    object->blobs = source.blobs;
    object->store = store;
    object->context.hCertStore = store->handle;
    return copy;
}

// The new one's properties laid over the existing context's, as USE_EXISTING does.
void MergeProperties(CertObject& existing, CertObject& source) {
    // With the same object on both sides, its mutex would be locked twice, which scoped_lock does
    // not allow.
    if (&existing == &source) return;
    std::scoped_lock guard(existing.lock, source.lock);
    // Only the properties the source has override the existing ones. Blobs merge by id, so ids
    // that only the existing context has survive.
    if (source.provInfo) existing.provInfo = source.provInfo;
    if (source.keySpec) existing.keySpec = source.keySpec;
    for (const auto& [id, bytes] : source.blobs) existing.blobs[id] = bytes;
    // A failed write leaves the merge in memory, and the add still reports success.
    if (LONG e = PersistCert(existing)) Trace("the merged properties were not written: " + std::to_string(e));
}

LONG WriteElement(HKEY parent, const Thumbprint& sha1, const std::vector<BYTE>& element) {
    HKEY key = nullptr;
    // There is one subkey per thumbprint, so writing an element already present overwrites its
    // Blob.
    LONG e = RegCreateKeyExA(parent, ThumbprintHex(sha1).c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                             nullptr);
    if (e != ERROR_SUCCESS) return e;
    e = RegSetValueExA(key, kBlobValue, 0, REG_BINARY, element.data(), static_cast<DWORD>(element.size()));
    RegCloseKey(key);
    return e;
}

LONG DeleteElement(HKEY parent, const Thumbprint& sha1) {
    LONG e = RegDeleteKeyA(parent, ThumbprintHex(sha1).c_str());
    return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;  // another process took it out already
}

void DetachCert(PCCERT_CONTEXT context) {
    std::shared_ptr<StoreObject> owner;
    // The store reference is moved out under the certificate's lock and dropped only on return,
    // after that lock is released, since it may be the store's last reference.
    if (auto object = FindCert(context)) {
        std::lock_guard guard(object->lock);
        owner = std::move(object->store);
        object->context.hCertStore = nullptr;
    }
    // Releases the reference the store held on the context; copies the caller holds stay valid,
    // with no store.
    CertFreeCertificateContext(context);
}

void DetachCrl(PCCRL_CONTEXT context) {
    std::shared_ptr<StoreObject> owner;
    if (auto object = FindCrl(context)) {
        owner = std::move(object->store);
        object->context.hCertStore = nullptr;
    }
    CertFreeCRLContext(context);
}

bool AskRootConsent(PCCERT_CONTEXT cert) {
    RootStoreConsent consent;
    {
        ConsentHook& hook = Consent();
        std::lock_guard guard(hook.lock);
        // The function is copied under the lock and run without it, so a slow prompt never blocks
        // SetRootStoreConsent.
        consent = hook.consent;
    }
    // With no prompt installed, every new root is refused.
    if (!consent) {
        Trace("a new root certificate was refused: no consent prompt is installed");
        return false;
    }
    return consent(cert);
}

bool ValidDisposition(DWORD disposition) {
    // The range check takes the dispositions as consecutive values from ADD_NEW to
    // ADD_NEWER_INHERIT_PROPERTIES.
    return disposition >= CERT_STORE_ADD_NEW && disposition <= CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
}

// What an add does with a matching element already there.
enum class Step { Add, UseExisting, Replace, Exists };

Step Decide(DWORD disposition, bool exists, bool existingIsOlder) {
    // Without a match, every disposition adds. With a match under ADD_NEWER where both have the
    // same date, existingIsOlder is false and the add fails with CRYPT_E_EXISTS. ADD_ALWAYS adds a
    // second entry beside the first.
    if (!exists) return Step::Add;
    switch (disposition) {
        case CERT_STORE_ADD_NEW: return Step::Exists;
        case CERT_STORE_ADD_USE_EXISTING: return Step::UseExisting;
        case CERT_STORE_ADD_REPLACE_EXISTING:
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: return Step::Replace;
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES: return existingIsOlder ? Step::Replace : Step::Exists;
        default: return Step::Add;  // ALWAYS
    }
}

BOOL AddCert(HCERTSTORE handle, PCCERT_CONTEXT cert, DWORD disposition, PCCERT_CONTEXT* added) {
    // Cleared first, so every failure leaves the out parameter null.
    if (added) *added = nullptr;
    auto store = FindStore(handle);
    if (!store) return FALSE;
    auto source = FindCert(cert);
    if (!source) return FALSE;
    if (!ValidDisposition(disposition)) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (store->readOnly) return Fail(ERROR_ACCESS_DENIED);
    // Certificates match by the SHA-1 of their encoding.
    const Thumbprint sha1 = Sha1Of(source->encoded);
    auto find = [&]() {
        return std::find_if(store->certs.begin(), store->certs.end(), [&](const StoreCert& c) { return c.sha1 == sha1; });
    };
    // Consent is asked only for a certificate the store does not hold yet. The lock is released
    // for the prompt and taken again below, where the match is looked up anew.
    if (store->rootConsent) {
        bool known;
        {
            std::lock_guard guard(store->lock);
            known = find() != store->certs.end();
        }
        // The prompt is modal: no lock is held while the user thinks.
        if (!known && !AskRootConsent(cert)) return Fail(ERROR_CANCELLED);
    }
    std::lock_guard guard(store->lock);
    auto it = find();
    bool exists = it != store->certs.end();
    // Older means the existing certificate's NotBefore is earlier than the new one's.
    bool older = exists && CompareFileTime(&it->context->pCertInfo->NotBefore, &source->info.NotBefore) < 0;
    switch (Decide(disposition, exists, older)) {
        case Step::Exists: return Fail(static_cast<DWORD>(CRYPT_E_EXISTS));
        case Step::UseExisting: {
            // USE_EXISTING merges the new properties into the listed context and hands out a new
            // reference to that context, not to the caller's certificate.
            MergeProperties(*FindCert(it->context), *source);
            if (added) *added = CertDuplicateCertificateContext(it->context);
            return TRUE;
        }
        case Step::Replace:
            // The old context leaves the list here; its registry element is overwritten below
            // under the same thumbprint.
            DetachCert(it->context);
            store->certs.erase(it);
            break;
        case Step::Add: break;
    }
    PCCERT_CONTEXT copy = CopyInto(store, *source);
    if (!copy) return FALSE;
    auto object = FindCert(copy);
    // A registry-backed store writes the element before listing it, so a failed write leaves the
    // list as it was and frees the copy.
    if (store->certsKey) {
        std::vector<BYTE> element;
        {
            std::lock_guard certGuard(object->lock);
            // Serialized under the certificate's lock, the same lock CopyInto and MergeProperties
            // hold while they change its properties.
            element = SerializeCert(*object);
        }
        if (LONG e = WriteElement(store->certsKey, sha1, element); e != ERROR_SUCCESS) {
            DetachCert(copy);
            return Fail(static_cast<DWORD>(e));
        }
    }
    // The store's list now owns the copy's reference. added gets a reference of its own, which the
    // caller frees.
    List(store, *object, copy, sha1, &store->certs);
    if (added) *added = CertDuplicateCertificateContext(copy);
    return TRUE;
}

bool SameCrlIssuer(const CrlObject& a, const CrlObject& b) {
    const CERT_NAME_BLOB& x = a.info.Issuer;
    const CERT_NAME_BLOB& y = b.info.Issuer;
    // A CRL matches one from the same issuer, compared as name bytes, and of the same kind, base
    // or delta; it is not matched by thumbprint. The lengths are compared before memcmp reads the
    // bytes.
    return a.delta == b.delta && x.cbData == y.cbData && std::memcmp(x.pbData, y.pbData, x.cbData) == 0;
}

BOOL AddCrl(HCERTSTORE handle, PCCRL_CONTEXT crl, DWORD disposition, PCCRL_CONTEXT* added) {
    if (added) *added = nullptr;
    auto store = FindStore(handle);
    if (!store) return FALSE;
    auto source = FindCrl(crl);
    if (!source) return FALSE;
    if (!ValidDisposition(disposition)) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (store->readOnly) return Fail(ERROR_ACCESS_DENIED);
    const Thumbprint sha1 = Sha1Of(source->encoded);
    std::lock_guard guard(store->lock);
    auto it = std::find_if(store->crls.begin(), store->crls.end(),
                           [&](const StoreCrl& c) { return SameCrlIssuer(*FindCrl(c.context), *source); });
    bool exists = it != store->crls.end();
    // Older compares ThisUpdate, so ADD_NEWER replaces a list issued earlier.
    bool older = exists && CompareFileTime(&it->context->pCrlInfo->ThisUpdate, &source->info.ThisUpdate) < 0;
    switch (Decide(disposition, exists, older)) {
        case Step::Exists: return Fail(static_cast<DWORD>(CRYPT_E_EXISTS));
        // No properties are merged for CRLs; only a new reference to the listed one is handed out.
        case Step::UseExisting:
            if (added) *added = CertDuplicateCRLContext(it->context);
            return TRUE;
        case Step::Replace:
            if (store->crlsKey) {
                // Unlike a certificate, the old element is deleted from the registry first,
                // because two CRLs from one issuer have different thumbprints. A failure here
                // leaves the store unchanged.
                if (LONG e = DeleteElement(store->crlsKey, it->sha1); e != ERROR_SUCCESS) return Fail(static_cast<DWORD>(e));
            }
            DetachCrl(it->context);
            store->crls.erase(it);
            break;
        case Step::Add: break;
    }
    // The copy takes only the encoding; the source's properties are not carried.
    PCCRL_CONTEXT copy = CertCreateCRLContext(source->context.dwCertEncodingType, source->encoded.data(),
                                              static_cast<DWORD>(source->encoded.size()));
    if (!copy) return FALSE;
    auto object = FindCrl(copy);
    object->store = store;
    object->context.hCertStore = store->handle;
    if (store->crlsKey) {
        if (LONG e = WriteElement(store->crlsKey, sha1, SerializeCrl(*object)); e != ERROR_SUCCESS) {
            DetachCrl(copy);
            return Fail(static_cast<DWORD>(e));
        }
    }
    List(store, *object, copy, sha1, &store->crls);
    if (added) *added = CertDuplicateCRLContext(copy);
    return TRUE;
}

// The element after previous's place (the first for none), duplicated. A previous deleted from the
// store since it was handed out still has its place, so the walk goes on with the one after it, as on
// Windows; none when previous was never the store's.
template <class Entry, class Object, class Context>
Context NextIn(StoreObject& store, std::vector<Entry>& list, const Object* previous, Context (*duplicate)(Context)) {
    // Taken before the store's lock: the last reference to another store may go here.
    std::shared_ptr<StoreObject> owner = previous ? previous->listedIn.lock() : nullptr;
    // A previous listed in another store, or whose store is gone, ends the walk.
    if (previous && owner.get() != &store) return nullptr;
    std::lock_guard guard(store.lock);
    // Searching one past the previous order finds the next element even when previous was deleted:
    // with orders 1, 2, 5 and 2 removed, a search for 3 lands on 5.
    auto at = previous ? AtOrAfter(list, previous->storeOrder + 1) : list.begin();
    // The returned context is a new reference, which the caller frees or passes back as previous.
    return at != list.end() ? duplicate(at->context) : nullptr;
}

// Every element under the key, as the registry lists them; unreadable ones are named in a trace line
// and left out.
void LoadElements(const std::shared_ptr<StoreObject>& store, HKEY parent) {
    // A subkey name longer than the buffer ends the walk with a trace line, since RegEnumKeyExA
    // reports it as ERROR_MORE_DATA.
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameSize = sizeof name;
        LONG e = RegEnumKeyExA(parent, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) break;
        if (e != ERROR_SUCCESS) {
            Trace("a store's registry key did not list: " + std::to_string(e));
            break;
        }
        HKEY key = nullptr;
        // A subkey that cannot be opened is passed by with no trace line.
        if (RegOpenKeyExA(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        DWORD type = 0, size = 0;
        std::vector<BYTE> blob;
        // The first query gets only the size. The second reads the data, and size then holds what
        // was actually read; a value of another type stays empty and is traced as unreadable.
        e = RegQueryValueExA(key, kBlobValue, nullptr, &type, nullptr, &size);
        if (e == ERROR_SUCCESS && type == REG_BINARY) {
            blob.resize(size);
            e = RegQueryValueExA(key, kBlobValue, nullptr, &type, blob.data(), &size);
            blob.resize(size);
        }
        RegCloseKey(key);
        Deserialized element;
        if (e != ERROR_SUCCESS || blob.empty() || !Deserialize(blob.data(), static_cast<DWORD>(blob.size()), &element)) {
            Trace(std::string("a store element is unreadable: ") + name);
            continue;
        }
        // The deserialized context's reference passes to the store's list, after its object is
        // bound to this store.
        if (element.cert) {
            auto object = FindCert(element.cert);
            {
                std::lock_guard guard(object->lock);
                object->store = store;
                object->context.hCertStore = store->handle;
            }
            // The thumbprint is recomputed from the encoding, not taken from the subkey's name.
            List(store, *object, element.cert, Sha1Of(object->encoded), &store->certs);
        } else {
            auto object = FindCrl(element.crl);
            object->store = store;
            object->context.hCertStore = store->handle;
            List(store, *object, element.crl, Sha1Of(object->encoded), &store->crls);
        }
    }
}

LONG OpenSubKey(HKEY key, const char* name, bool readOnly, HKEY* out) {
    // A read-only store never creates keys. A missing key leaves *out null, which the callers
    // treat as no elements of that kind.
    if (readOnly) {
        LONG e = RegOpenKeyExA(key, name, 0, KEY_READ, out);
        return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;  // nothing of that kind yet
    }
    return RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, out, nullptr);
}

HCERTSTORE OpenRegistryStore(HKEY key, DWORD flags, bool rootConsent) {
    auto store = std::make_shared<StoreObject>();
    store->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    store->rootConsent = rootConsent;
    HKEY own = nullptr;
    // Reopening with an empty name gives the store its own handle to the caller's key, so the
    // caller can close theirs at once.
    LONG e = RegOpenKeyExA(key, "", 0, store->readOnly ? KEY_READ : KEY_READ | KEY_WRITE, &own);
    if (e == ERROR_SUCCESS) {
        e = OpenSubKey(own, kCertificatesKey, store->readOnly, &store->certsKey);
        if (e == ERROR_SUCCESS) e = OpenSubKey(own, kCrlsKey, store->readOnly, &store->crlsKey);
        RegCloseKey(own);
    }
    // On failure the store object is dropped, and its destructor closes any subkey already opened.
    if (e != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
    // Published first, so that its contexts name its handle; nobody else knows the handle yet.
    HCERTSTORE handle = Publish(store);
    if (store->certsKey) LoadElements(store, store->certsKey);
    if (store->crlsKey) LoadElements(store, store->crlsKey);
    // A read-only store keeps no keys: nothing is ever written through them.
    if (store->readOnly) {
        if (store->certsKey) RegCloseKey(store->certsKey);
        if (store->crlsKey) RegCloseKey(store->crlsKey);
        store->certsKey = store->crlsKey = nullptr;
    }
    return handle;
}

// The system stores Windows predefines, with the spelling it gives their keys.
std::string CanonicalStoreName(const std::string& name) {
    // Matching ignores case and returns Windows's spelling, so "my" and "MY" both reach the checks
    // on "My" and "Root" below. Other names are kept as given.
    static const char* const kKnown[] = {"My", "Root", "CA", "Trust", "AddressBook", "TrustedPeople",
                                         "TrustedPublisher", "Disallowed", "AuthRoot"};
    for (const char* known : kKnown)
        if (detail::NamesEqualIgnoreCase(name, known)) return known;
    return name;
}

HCERTSTORE OpenSystemStore(const std::string& rawName, DWORD flags) {
    // A backslash would let the name reach keys other than a single store beneath
    // kSystemStoresPath.
    if (rawName.empty() || rawName.find('\\') != std::string::npos) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    HKEY root = location == CERT_SYSTEM_STORE_CURRENT_USER    ? HKEY_CURRENT_USER
                : location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? HKEY_LOCAL_MACHINE
                                                              : nullptr;
    if (!root) {
        // The location's number is its bits above 16, the shift the location mask uses.
        Trace("CertOpenStore: system store location " + std::to_string(location >> 16) + " is not provided");
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    const std::string name = CanonicalStoreName(rawName);
    const std::string path = kSystemStoresPath + name;
    const bool readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    // Windows makes the user's personal store with the profile: it exists before anything is put in it.
    const bool profileStore = root == HKEY_CURRENT_USER && name == "My";
    // OPEN_EXISTING is not enforced for the current user's "My".
    const bool mustExist = (flags & CERT_STORE_OPEN_EXISTING_FLAG) && !profileStore;
    HKEY key = nullptr;
    LONG e;
    // These cases open but never create. A must-exist open of a missing store fails with the
    // registry's error; so does a read-only one, except in the case handled below.
    if (mustExist || readOnly) {
        e = RegOpenKeyExA(root, path.c_str(), 0, readOnly ? KEY_READ : KEY_READ | KEY_WRITE, &key);
        if (e == ERROR_FILE_NOT_FOUND && readOnly && !mustExist) {
            // A read-only look at a store nobody made yet: empty.
            auto store = std::make_shared<StoreObject>();
            store->readOnly = true;
            // This store has no keys and stays empty, and nothing is written to the registry.
            return Publish(std::move(store));
        }
    } else {
        DWORD disposition = 0;
        e = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, &disposition);
        // CREATE_NEW refuses a store key that was already there.
        if (e == ERROR_SUCCESS && (flags & CERT_STORE_CREATE_NEW_FLAG) && disposition == REG_OPENED_EXISTING_KEY) {
            RegCloseKey(key);
            SetLastError(ERROR_FILE_EXISTS);
            return nullptr;
        }
    }
    if (e != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
    // Only the current user's Root store asks for consent before adding a new certificate.
    const bool consent = root == HKEY_CURRENT_USER && name == "Root";
    HCERTSTORE store = OpenRegistryStore(key, flags, consent);
    // The open's error is kept across RegCloseKey. The store holds its own copy of the key, so
    // this one can be closed.
    DWORD error = GetLastError();
    RegCloseKey(key);
    if (!store) SetLastError(error);
    return store;
}

// A DER ContentInfo of SignedData: its certificates and lists go into a memory store.
HCERTSTORE OpenPkcs7Store(const CRYPT_DATA_BLOB* blob) {
    // A nonzero count with a null pointer is refused; a zero count gets CRYPT_E_ASN1_EOD below.
    if (!blob || (blob->cbData && !blob->pbData)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    using der::Element;
    // The reader fills this error when it fails. fail(0) reports it, while fail with a code
    // reports that code instead.
    HRESULT error = CRYPT_E_ASN1_EOD;
    Element info, oid, wrapper, signedData, version, algorithms, content, set;
    auto fail = [&error](HRESULT e) -> HCERTSTORE {
        SetLastError(static_cast<DWORD>(e ? e : error));
        return nullptr;
    };
    if (blob->cbData == 0) return fail(CRYPT_E_ASN1_EOD);
    // Walks ContentInfo { OID, [0] SignedData { version, digestAlgorithms, contentInfo, [0]
    // certificates, [1] crls, ... } }. Whatever follows the lists, such as the signer infos, is
    // not read.
    if (!der::ReadOne(der::View(blob->pbData, blob->cbData), der::kSequence, &info, &error)) return fail(0);
    der::Reader r(info.content);
    if (!r.Expect(der::kOid, &oid, &error)) return fail(0);
    std::string type;
    if (!der::OidText(oid.content, &type)) return fail(CRYPT_E_ASN1_CORRUPT);
    if (type != kSignedDataOid) return fail(CRYPT_E_INVALID_MSG_TYPE);
    if (!r.Expect(der::kContext0, &wrapper, &error)) return fail(0);
    if (!der::ReadOne(wrapper.content, der::kSequence, &signedData, &error)) return fail(0);
    der::Reader s(signedData.content);
    if (!s.Expect(der::kInteger, &version, &error) || !s.Expect(der::kSet, &algorithms, &error) ||
        !s.Expect(der::kSequence, &content, &error))
        return fail(0);
    std::vector<der::View> certs, crls;
    for (BYTE tag : {kCertificatesTag, kCrlsTag}) {
        // Each list is optional, and the lists are read in order: certificates first, then CRLs.
        if (!s.Peek(tag)) continue;
        if (!s.Next(&set, &error)) return fail(0);
        der::Reader items(set.content);
        Element item;
        while (!items.AtEnd()) {
            // Items are kept whole, tag and length included, since the context constructors decode
            // whole elements.
            if (!items.Next(&item, &error)) return fail(0);
            (tag == kCertificatesTag ? certs : crls).push_back(item.whole);
        }
    }
    return StoreOfEncoded(certs, crls);
}

// The contexts of the plain (SEQUENCE) items in their order; attribute and other certificate formats
// are passed by. False with the last error of the first item that does not decode.
template <class Context>
bool ContextsOf(const std::vector<der::View>& items, Context (*create)(DWORD, const BYTE*, DWORD),
                BOOL (*release)(Context), std::vector<Context>* out) {
    for (der::View item : items) {
        if (item.empty() || item[0] != der::kSequence) continue;
        Context c = create(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, item.data(), static_cast<DWORD>(item.size()));
        // On failure, the contexts already made are released and the failing item's error is
        // restored.
        if (!c) {
            DWORD error = GetLastError();
            for (Context made : *out) release(made);
            out->clear();
            SetLastError(error);
            return false;
        }
        out->push_back(c);
    }
    return true;
}

}  // namespace

HCERTSTORE StoreOfEncoded(const std::vector<der::View>& certs, const std::vector<der::View>& crls) {
    std::vector<PCCERT_CONTEXT> certContexts;
    std::vector<PCCRL_CONTEXT> crlContexts;
    // Every item is decoded before any store exists, so a bad item leaves nothing published.
    if (!ContextsOf(certs, CertCreateCertificateContext, CertFreeCertificateContext, &certContexts)) return nullptr;
    if (!ContextsOf(crls, CertCreateCRLContext, CertFreeCRLContext, &crlContexts)) {
        DWORD error = GetLastError();
        for (PCCERT_CONTEXT c : certContexts) CertFreeCertificateContext(c);
        SetLastError(error);
        return nullptr;
    }
    HCERTSTORE store = Publish(std::make_shared<StoreObject>());
    // ADD_ALWAYS keeps duplicates as they appear in the message. The adds copy the contexts, so
    // the ones made here are released afterwards.
    for (PCCERT_CONTEXT c : certContexts) CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr);
    for (PCCRL_CONTEXT c : crlContexts) CertAddCRLContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr);
    for (PCCERT_CONTEXT c : certContexts) CertFreeCertificateContext(c);
    for (PCCRL_CONTEXT c : crlContexts) CertFreeCRLContext(c);
    return store;
}

StoreObject::~StoreObject() {
    // Writable registry-backed stores still hold their keys; read-only stores released theirs when
    // they were opened.
    if (certsKey) RegCloseKey(certsKey);
    if (crlsKey) RegCloseKey(crlsKey);
}

std::shared_ptr<StoreObject> FindStore(HCERTSTORE handle) {
    // Null for a handle that is not a store.
    return detail::HandleLookupAs<StoreObject>(handle, detail::HandleType::CertStore);
}

LONG PersistCert(const CertObject& cert) {
    const StoreObject* store = cert.store.get();
    // A certificate in no store, or in a store without a certificates key, has nothing to write,
    // and that counts as success.
    if (!store || !store->certsKey) return ERROR_SUCCESS;
    return WriteElement(store->certsKey, Sha1Of(cert.encoded), SerializeCert(cert));
}

}  // namespace platform::crypt

using namespace platform::crypt;

void platform::SetRootStoreConsent(RootStoreConsent consent) {
    // An empty function makes every later new root be refused.
    ConsentHook& hook = Consent();
    std::lock_guard guard(hook.lock);
    hook.consent = std::move(consent);
}

HCERTSTORE WINAPI CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void* para) {
    // Providers are compared as the predefined pointer values; a memory store starts empty and
    // writable.
    if (provider == CERT_STORE_PROV_MEMORY) return Publish(std::make_shared<StoreObject>());
    if (provider == CERT_STORE_PROV_PKCS7) return OpenPkcs7Store(static_cast<const CRYPT_DATA_BLOB*>(para));
    if (provider == CERT_STORE_PROV_MSG) return OpenMsgStore(const_cast<void*>(para));
    if (provider == CERT_STORE_PROV_REG) {
        if (!para) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // A store opened on a caller's key never asks for consent, whatever the key is.
        return OpenRegistryStore(static_cast<HKEY>(const_cast<void*>(para)), flags, false);
    }
    if (provider == CERT_STORE_PROV_SYSTEM_A || provider == CERT_STORE_PROV_SYSTEM_W) {
        if (!para) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        // Either spelling of the name is converted to UTF-8 before the lookup.
        std::string name = provider == CERT_STORE_PROV_SYSTEM_A
                               ? platform::detail::AnsiToUtf8(static_cast<const char*>(para))
                               : platform::detail::Utf16ToUtf8(static_cast<const char16_t*>(para));
        return OpenSystemStore(name, flags);
    }
    // An unknown provider is traced by its number and fails with ERROR_FILE_NOT_FOUND.
    Trace("CertOpenStore: store provider " + std::to_string(reinterpret_cast<ULONG_PTR>(provider)) +
          " is not provided");
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY prov, LPCSTR name) {
    // Always opens in the current user's location; no other flags are passed.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, prov, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE handle) {
    auto store = FindStore(handle);
    if (!store) return nullptr;
    std::lock_guard guard(store->lock);
    // Each duplicate adds one open that CertCloseStore must take away; the handle itself stays the
    // same.
    ++store->openRefs;
    return handle;
}

BOOL WINAPI CertCloseStore(HCERTSTORE handle, DWORD) {
    if (!handle) return TRUE;
    std::shared_ptr<StoreObject> store = FindStore(handle);
    if (!store) return FALSE;
    std::vector<StoreCert> certs;
    std::vector<StoreCrl> crls;
    {
        std::lock_guard guard(store->lock);
        // While other opens remain, closing only counts down.
        if (--store->openRefs > 0) return TRUE;
        // The lists are taken out under the lock. Then the handle is removed so later lookups
        // fail, and the contexts are freed outside the lock.
        certs.swap(store->certs);
        crls.swap(store->crls);
    }
    platform::detail::HandleTake(handle, platform::detail::HandleType::CertStore);
    // The store's own references go; contexts the caller still holds keep the store's memory alive.
    for (const StoreCert& c : certs) CertFreeCertificateContext(c.context);
    for (const StoreCrl& c : crls) CertFreeCRLContext(c.context);
    return TRUE;
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE handle, PCCERT_CONTEXT previous) {
    auto store = FindStore(handle);
    if (!store) {
        // previous is released on every path, failures included, so the caller never frees it
        // after this call.
        CertFreeCertificateContext(previous);
        return nullptr;
    }
    std::shared_ptr<CertObject> from = previous ? FindCert(previous) : nullptr;
    PCCERT_CONTEXT next =
        previous && !from ? nullptr : NextIn(*store, store->certs, from.get(), CertDuplicateCertificateContext);
    CertFreeCertificateContext(previous);
    // Set whenever no context is returned here, including at the end of the list.
    if (!next) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return next;
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                             PCCERT_CONTEXT* added) {
    return AddCert(store, cert, disposition, added);
}

BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded,
                                             DWORD encodedLength, DWORD disposition, PCCERT_CONTEXT* added) {
    if (added) *added = nullptr;
    // The store is checked before the certificate is decoded, so a bad handle creates no context.
    if (!FindStore(store)) return FALSE;
    // The decoded context is temporary: AddCert copies it. It is freed whatever the result, and
    // the add's error is kept.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(encodingType, encoded, encodedLength);
    if (!cert) return FALSE;
    BOOL ok = AddCert(store, cert, disposition, added);
    DWORD error = GetLastError();
    CertFreeCertificateContext(cert);
    if (!ok) SetLastError(error);
    return ok;
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT cert) {
    auto object = FindCert(cert);
    if (!object) return FALSE;
    std::shared_ptr<StoreObject> store;
    {
        std::lock_guard guard(object->lock);
        // The store link is read under the certificate's lock, the lock DetachCert holds while it
        // clears that link.
        store = object->store;
    }
    // Once the object is found, cert is freed on each path from here on, since the call consumes
    // the caller's reference.
    if (!store) {
        CertFreeCertificateContext(cert);
        return TRUE;  // a context of no store: nothing to take out
    }
    if (store->readOnly) {
        CertFreeCertificateContext(cert);
        return Fail(ERROR_ACCESS_DENIED);
    }
    std::unique_lock guard(store->lock);
    // A context already taken out, for example by another delete, is not found, and the call still
    // succeeds.
    auto it = FindListed(store->certs, *object);
    if (it != store->certs.end()) {
        if (store->certsKey) {
            // The registry element goes first; if deleting it fails, the certificate stays listed.
            if (LONG e = DeleteElement(store->certsKey, it->sha1); e != ERROR_SUCCESS) {
                guard.unlock();
                CertFreeCertificateContext(cert);
                return Fail(static_cast<DWORD>(e));
            }
        }
        PCCERT_CONTEXT own = it->context;
        store->certs.erase(it);
        // The store's own reference is released while the store's lock is held; the caller's
        // reference is released after.
        DetachCert(own);
    }
    guard.unlock();
    CertFreeCertificateContext(cert);
    return TRUE;
}

BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE store, PCCRL_CONTEXT crl, DWORD disposition, PCCRL_CONTEXT* added) {
    return AddCrl(store, crl, disposition, added);
}

BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD encodedLength,
                                     DWORD disposition, PCCRL_CONTEXT* added) {
    if (added) *added = nullptr;
    if (!FindStore(store)) return FALSE;
    PCCRL_CONTEXT crl = CertCreateCRLContext(encodingType, encoded, encodedLength);
    if (!crl) return FALSE;
    BOOL ok = AddCrl(store, crl, disposition, added);
    DWORD error = GetLastError();
    CertFreeCRLContext(crl);
    if (!ok) SetLastError(error);
    return ok;
}

PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE handle, PCCRL_CONTEXT previous) {
    auto store = FindStore(handle);
    if (!store) {
        CertFreeCRLContext(previous);
        return nullptr;
    }
    std::shared_ptr<CrlObject> from = previous ? FindCrl(previous) : nullptr;
    PCCRL_CONTEXT next = previous && !from ? nullptr : NextIn(*store, store->crls, from.get(), CertDuplicateCRLContext);
    CertFreeCRLContext(previous);
    if (!next) SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return next;
}

BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT crl) {
    auto object = FindCrl(crl);
    if (!object) return FALSE;
    std::shared_ptr<StoreObject> store = object->store;
    BOOL ok = TRUE;
    if (store && store->readOnly) {
        ok = Fail(ERROR_ACCESS_DENIED);
    } else if (store) {
        std::lock_guard guard(store->lock);
        auto it = FindListed(store->crls, *object);
        if (it != store->crls.end()) {
            // A failed registry deletion keeps the CRL listed and returns the error.
            LONG e = store->crlsKey ? DeleteElement(store->crlsKey, it->sha1) : ERROR_SUCCESS;
            if (e == ERROR_SUCCESS) {
                PCCRL_CONTEXT own = it->context;
                store->crls.erase(it);
                DetachCrl(own);
            } else {
                ok = Fail(static_cast<DWORD>(e));
            }
        }
    }
    // Once the object is found, the caller's reference is freed on each path, and the error is
    // kept across that free.
    DWORD error = GetLastError();
    CertFreeCRLContext(crl);
    if (!ok) SetLastError(error);
    return ok;
}

BOOL WINAPI CertAddSerializedElementToStore(HCERTSTORE store, const BYTE* element, DWORD elementLength,
                                            DWORD disposition, DWORD, DWORD contextTypeFlags, DWORD* contextType,
                                            const void** context) {
    if (context) *context = nullptr;
    // A null store is allowed; the element is then only decoded.
    if (store && !FindStore(store)) return FALSE;
    Deserialized parsed;
    if (!Deserialize(element, elementLength, &parsed)) return FALSE;
    const DWORD kind = parsed.cert ? CERT_STORE_CERTIFICATE_CONTEXT : CERT_STORE_CRL_CONTEXT;
    auto release = [&parsed]() {
        CertFreeCertificateContext(parsed.cert);
        CertFreeCRLContext(parsed.crl);
    };
    // The flags carry one bit per context kind, at 1 shifted by the kind. An element of a kind
    // that was not asked for is refused.
    if (!(contextTypeFlags & (1u << kind))) {
        release();
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    }
    if (contextType) *contextType = kind;
    if (!store) {  // the context alone, as Windows gives it without a store
        // The parsed context passes to the caller, who frees it; with no out pointer, it is
        // released.
        if (context) *context = parsed.cert ? static_cast<const void*>(parsed.cert) : parsed.crl;
        else release();
        return TRUE;
    }
    BOOL ok;
    if (parsed.cert) {
        PCCERT_CONTEXT added = nullptr;
        // The add copies the parsed context, so parsed is released below on every path, and
        // context gets the store's new reference.
        ok = AddCert(store, parsed.cert, disposition, context ? &added : nullptr);
        if (context) *context = added;
    } else {
        PCCRL_CONTEXT added = nullptr;
        ok = AddCrl(store, parsed.crl, disposition, context ? &added : nullptr);
        if (context) *context = added;
    }
    DWORD error = GetLastError();
    release();
    if (!ok) SetLastError(error);
    return ok;
}
