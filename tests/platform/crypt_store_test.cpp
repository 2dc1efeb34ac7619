// Certificate stores: dispositions, enumeration, contexts after close, the registry and system stores
// over one registry, the root consent, revocation lists, PKCS#7 files and concurrent writers.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <openssl/pem.h>

#include <atomic>
#include <thread>

#include "platform/store_support.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

// Tests the platform's certificate stores through the CryptoAPI calls, for memory, system,
// registry and PKCS#7 stores over one registry. Each test holds a TempRoot for its lifetime, and
// TearDown clears any root-consent handler so that one test's prompt cannot reach the next.
// Helpers build certificates and lists and read stores back in enumeration order, and most checks
// compare those DER vectors. Errors are checked by setting kSentinel before a call, so a row
// expecting kSentinel also proves that a success left the last error unchanged. kMyPath is the
// personal store's key under HKEY_CURRENT_USER, which the registry tests open directly.
const char kMyPath[] = "Software\\Microsoft\\SystemCertificates\\My";

// Fixture that holds the temporary root for each test and resets the consent handler afterwards.
class CertStore : public ::testing::Test {
protected:
    // An empty function removes any handler a test installed.
    void TearDown() override { platform::SetRootStoreConsent({}); }
    TempRoot root_;
};

// Adds the same certificate twice with each disposition, to memory and system stores, and checks
// the result, the error, the returned context and the count.
TEST_F(CertStore, DispositionsOfAMatchingCertificate) {
    struct Row {
        DWORD disposition;
        BOOL ok;
        DWORD error;
        std::size_t count;
        bool givesExisting;
    } rows[] = {
        {CERT_STORE_ADD_NEW, FALSE, static_cast<DWORD>(CRYPT_E_EXISTS), 1, false},
        {CERT_STORE_ADD_USE_EXISTING, TRUE, kSentinel, 1, true},
        {CERT_STORE_ADD_REPLACE_EXISTING, TRUE, kSentinel, 1, false},
        {CERT_STORE_ADD_ALWAYS, TRUE, kSentinel, 2, false},
        {CERT_STORE_ADD_NEWER, FALSE, static_cast<DWORD>(CRYPT_E_EXISTS), 1, false},  // same NotBefore
        {0, FALSE, static_cast<DWORD>(E_INVALIDARG), 1, false},
    };
    // One certificate is used for every row, so the second add always matches the first.
    const Der der = MakeCert(CertSpec{});
    for (const char* kind : {"memory", "system"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kind) + " disposition " + std::to_string(row.disposition));
            Store store(std::string(kind) == "memory" ? CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)
                                                      : OpenSystem("Scratch"));
            ASSERT_TRUE(store);
            PCCERT_CONTEXT first = nullptr;
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &first));
            ASSERT_NE(first, nullptr);
            // The returned context points back to the store it was added to.
            EXPECT_EQ(first->hCertStore, store.get());
            // Preset to a non-null value so the check below proves that failing calls write null
            // into it.
            PCCERT_CONTEXT again = reinterpret_cast<PCCERT_CONTEXT>(1);
            SetLastError(kSentinel);
            EXPECT_EQ(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                       static_cast<DWORD>(der.size()), row.disposition, &again),
                      row.ok);
            // Success rows expect kSentinel, so a successful add must not touch the last error.
            EXPECT_EQ(GetLastError(), row.error);
            EXPECT_EQ(again != nullptr, static_cast<bool>(row.ok));
            if (again) {
                // USE_EXISTING returns the very context already in the store; REPLACE_EXISTING and
                // ALWAYS return a new one.
                EXPECT_EQ(again == first, row.givesExisting);
            }
            // Only ALWAYS leaves two copies; a zero disposition is refused without changing the
            // store.
            EXPECT_EQ(CertsIn(store.get()).size(), row.count);
            // again is null on failing rows, and freeing null is accepted.
            CertFreeCertificateContext(again);
            CertFreeCertificateContext(first);
            // Leave the next row an empty store.
            PCCERT_CONTEXT c = nullptr;
            while ((c = CertEnumCertificatesInStore(store.get(), nullptr))) CertDeleteCertificateFromStore(c);
        }
    }
}

// Checks that enumeration ends with CRYPT_E_NOT_FOUND, that a memory store keeps the order in
// which certificates were added, and that closed or foreign handles are refused.
TEST_F(CertStore, EnumerationEndsWithNotFoundAndBadHandlesAreCaught) {
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    SetLastError(kSentinel);
    EXPECT_EQ(CertEnumCertificatesInStore(store.get(), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    SetLastError(kSentinel);
    EXPECT_EQ(CertEnumCRLsInStore(store.get(), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    std::vector<Der> added;
    // Three certificates with serials 1 to 3 and names N1 to N3.
    for (long serial = 1; serial <= 3; ++serial) {
        added.push_back(MakeCert("N" + std::to_string(serial), serial));
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, added.back().data(),
                                                     static_cast<DWORD>(added.back().size()), CERT_STORE_ADD_NEW,
                                                     nullptr));
    }
    EXPECT_EQ(CertsIn(store.get()), added);  // a memory store keeps the order of adding

    // A handle whose store has already been closed.
    HCERTSTORE closed = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertCloseStore(closed, 0));
    // The address of a plain int, which no store owns.
    int bogus = 0;
    for (HCERTSTORE bad : {closed, static_cast<HCERTSTORE>(&bogus)}) {
        SetLastError(kSentinel);
        EXPECT_EQ(CertEnumCertificatesInStore(bad, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(kSentinel);
        EXPECT_FALSE(CertAddEncodedCertificateToStore(bad, X509_ASN_ENCODING, added[0].data(),
                                                      static_cast<DWORD>(added[0].size()), CERT_STORE_ADD_ALWAYS,
                                                      nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // Closing a bad handle also fails.
        EXPECT_FALSE(CertCloseStore(bad, 0));
    }
}

// A walk that deletes the certificate it stands on goes on with the next one, as on Windows: deletes
// back to back, apart, of the first and of the last.
TEST_F(CertStore, AWalkGoesOnPastTheCertificatesItDeletes) {
    // Five distinct certificates, W1 to W5.
    std::vector<Der> made;
    for (long serial = 1; serial <= 5; ++serial) made.push_back(MakeCert("W" + std::to_string(serial), serial));
    for (const char* kind : {"memory", "system"}) {
        SCOPED_TRACE(kind);
        const bool memory = std::string(kind) == "memory";
        // Memory and system stores take the same walk; the system store is read again afterwards
        // from the registry.
        Store store(memory ? CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr) : OpenSystem("Walk"));
        ASSERT_TRUE(store);
        for (const Der& der : made)
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
        // The enumeration order before any deletes, against which the walk is compared.
        const std::vector<Der> order = CertsIn(store.get());
        std::vector<Der> seen, kept;
        PCCERT_CONTEXT c = nullptr;
        SetLastError(kSentinel);
        // Passing c back each time frees the previous context and moves to the next one.
        while ((c = CertEnumCertificatesInStore(store.get(), c))) {
            seen.push_back(EncodedOf(c));
            // Keeps every third certificate and deletes the rest. With five, 1, 2, 4 and 5 are
            // deleted and 3 is kept, which covers the first, the last, two pairs of neighbours and
            // deletes apart.
            if (seen.size() % 3 == 0)
                kept.push_back(seen.back());
            else
                EXPECT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(c)));
        }
        // The walk ends as on an untouched store.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        // Every certificate was visited once, in the original order, despite the deletes.
        EXPECT_EQ(seen, order);
        EXPECT_EQ(CertsIn(store.get()), kept);
        // Only for the system store: a fresh handle must see just the kept certificates.
        if (!memory) {
            Store reopened(OpenSystem("Walk"));
            EXPECT_EQ(CertsIn(reopened.get()), kept);
        }
    }
}

// A context taken from a system store must stay readable, and able to set properties, after a
// normal or forced close.
TEST_F(CertStore, ContextsStayValidAfterTheStoreIsClosed) {
    const Der der = MakeCert("Kept");
    // Once with a normal close and once with a forced close.
    for (DWORD flags : {0u, CERT_CLOSE_STORE_FORCE_FLAG}) {
        SCOPED_TRACE(flags);
        // A raw handle rather than a Store, because the test closes it itself.
        HCERTSTORE store = OpenSystem("My");
        // USE_EXISTING because the second pass finds the certificate the first pass left in the
        // registry.
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                                     nullptr));
        PCCERT_CONTEXT found = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(found, nullptr);
        // Duplicating a store returns the same handle with one more reference; closing that
        // reference leaves the store open.
        HCERTSTORE twice = CertDuplicateStore(store);
        EXPECT_EQ(twice, store);
        EXPECT_TRUE(CertCloseStore(twice, 0));
        // Enumerating on from a duplicate of found gives a different result, null here, and frees
        // the duplicate; the call working at all shows the store is still open.
        EXPECT_NE(CertEnumCertificatesInStore(store, CertDuplicateCertificateContext(found)), found);  // still open
        EXPECT_TRUE(CertCloseStore(store, flags));
        // found is still readable even after the forced close.
        EXPECT_EQ(EncodedOf(found), der);
        EXPECT_EQ(found->pCertInfo->SerialNumber.pbData[0], 1);
        // A property set now still reaches the registry through the closed store.
        std::u16string name = u"после закрытия";
        // Size in bytes including the terminating zero, at 2 bytes per char16_t.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * 2),
                             reinterpret_cast<BYTE*>(const_cast<char16_t*>(name.c_str()))};
        EXPECT_TRUE(CertSetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
        // The copy is taken before found is freed, and stays readable on its own.
        PCCERT_CONTEXT copy = CertDuplicateCertificateContext(found);
        EXPECT_TRUE(CertFreeCertificateContext(found));
        EXPECT_EQ(EncodedOf(copy), der);
        CertFreeCertificateContext(copy);
        // A new handle reads the property back with the same size, so the set reached the
        // registry.
        Store reopened(OpenSystem("My"));
        PCCERT_CONTEXT again = CertEnumCertificatesInStore(reopened.get(), nullptr);
        ASSERT_NE(again, nullptr);
        DWORD size = 0;
        EXPECT_TRUE(CertGetCertificateContextProperty(again, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
        EXPECT_EQ(size, blob.cbData);
        CertFreeCertificateContext(again);
    }
}

// A certificate added through the system store sits under the personal store's registry key. A
// registry store over that key and the system store then show the same certificates, adds and
// deletes included.
TEST_F(CertStore, RegistryStoreAndSystemStoreShowTheSameCertificates) {
    const Der mine = MakeCert("Mine", 7);
    const Der other = MakeCert("Other", 8);
    {
        // Scoped so the store is closed before the registry is read directly.
        Store system(OpenSystem("My"));
        ASSERT_TRUE(CertAddEncodedCertificateToStore(system.get(), X509_ASN_ENCODING, mine.data(),
                                                     static_cast<DWORD>(mine.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    // Where Windows keeps it: the thumbprint's key, its Blob the properties and then the certificate.
    PCCERT_CONTEXT c = ContextOf(mine);
    // The SHA-1 property is 20 bytes; the key name is its 40 upper-case hex digits.
    BYTE sha1[20];
    DWORD size = sizeof sha1;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha1, &size));
    char hex[41];
    // Each snprintf writes two digits and a zero; the next step overwrites that zero, and the last
    // one ends the string at hex[40].
    for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", sha1[i]);
    Key entry;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kMyPath) + "\\Certificates\\" + hex).c_str(), 0, KEY_READ,
                            entry.out()),
              ERROR_SUCCESS);
    DWORD type = 0;
    size = 0;
    // The first query gets only the size and type.
    ASSERT_EQ(RegQueryValueExA(entry.get(), "Blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    std::vector<BYTE> blob(size);
    ASSERT_EQ(RegQueryValueExA(entry.get(), "Blob", nullptr, &type, blob.data(), &size), ERROR_SUCCESS);
    // The Blob must be long enough to end with a 12-byte record header followed by the
    // certificate.
    ASSERT_GE(blob.size(), mine.size() + 12);
    // Start of that header: the Blob length minus the certificate length minus 12.
    std::size_t tail = blob.size() - mine.size() - 12;
    // Only the low bytes of the header's first two fields are checked: the property id and the
    // value 1.
    EXPECT_EQ(blob[tail], CERT_CERT_PROP_ID);
    EXPECT_EQ(blob[tail + 4], 1);
    EXPECT_EQ(Der(blob.begin() + static_cast<long>(tail) + 12, blob.end()), mine);
    CertFreeCertificateContext(c);

    Key my;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kMyPath, 0, KEY_READ | KEY_WRITE, my.out()), ERROR_SUCCESS);
    {
        // Scoped so the writable registry store is closed before the read-only one opens.
        Store reg(CertOpenStore(CERT_STORE_PROV_REG, 0, 0, 0, my.get()));
        ASSERT_TRUE(reg);
        // At this point only the certificate added through the system store is there.
        EXPECT_EQ(CertsIn(reg.get()), std::vector<Der>{mine});
        ASSERT_TRUE(CertAddEncodedCertificateToStore(reg.get(), X509_ASN_ENCODING, other.data(),
                                                     static_cast<DWORD>(other.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    Store readOnly(CertOpenStore(CERT_STORE_PROV_REG, 0, 0, CERT_STORE_READONLY_FLAG, my.get()));
    Store system(OpenSystem("My"));
    auto seen = CertsIn(readOnly.get());
    EXPECT_EQ(seen.size(), 2u);
    // Both views list the same two certificates in the same order.
    EXPECT_EQ(CertsIn(system.get()), seen);
    SetLastError(kSentinel);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(readOnly.get(), X509_ASN_ENCODING, other.data(),
                                                  static_cast<DWORD>(other.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    // A read-only registry store refuses adds and deletes with access denied.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(readOnly.get(), nullptr);
    SetLastError(kSentinel);
    EXPECT_FALSE(CertDeleteCertificateFromStore(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A delete through the system store takes the key away.
    PCCERT_CONTEXT gone = CertEnumCertificatesInStore(system.get(), nullptr);
    // The encoding is captured first, because the delete frees gone.
    Der goneDer = EncodedOf(gone);
    EXPECT_TRUE(CertDeleteCertificateFromStore(gone));
    Store after(CertOpenStore(CERT_STORE_PROV_REG, 0, 0, CERT_STORE_READONLY_FLAG, my.get()));
    auto left = CertsIn(after.get());
    ASSERT_EQ(left.size(), 1u);
    // The remaining key is not the one deleted through the system store.
    EXPECT_NE(left[0], goneDer);
}

// System store names match in any case, the key uses its own spelling, OPEN_EXISTING refuses
// stores never made, the personal store always exists, and the machine's stores are separate from
// the user's.
TEST_F(CertStore, SystemStoreNamesAreCaseInsensitive) {
    const Der der = MakeCert(CertSpec{});
    {
        // The store is made under the lower-case name "ca".
        Store lower(OpenSystem("ca"));
        ASSERT_TRUE(CertAddEncodedCertificateToStore(lower.get(), X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
    }
    for (const char* name : {"CA", "Ca", "cA"}) {
        SCOPED_TRACE(name);
        // OPEN_EXISTING finds the store only because it now exists, whatever the spelling asked
        // for.
        Store store(OpenSystem(name, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG));
        EXPECT_EQ(CertsIn(store.get()), std::vector<Der>{der});
    }
    // The wide-character provider takes a char16_t name and matches it the same way.
    Store wide(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"cA"));
    EXPECT_EQ(CertsIn(wide.get()), std::vector<Der>{der});
    // The key carries Windows's spelling, whatever spelling made it.
    Key hkcu;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\SystemCertificates", 0, KEY_READ, hkcu.out()),
              ERROR_SUCCESS);
    char name[64];
    DWORD size = sizeof name;
    // At this point only the CA store has been made, so index 0 is its key.
    ASSERT_EQ(RegEnumKeyExA(hkcu.get(), 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "CA");
    // A store nobody made: OPEN_EXISTING refuses it, the machine's stores are apart from the user's.
    SetLastError(kSentinel);
    // A user store that was never made is refused with file not found.
    EXPECT_EQ(OpenSystem("Trust", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The user's personal store comes with the profile: it opens before anything was put in it.
    for (DWORD readOnly : {DWORD{CERT_STORE_READONLY_FLAG}, DWORD{0}}) {
        Store my(OpenSystem("My", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG | readOnly));
        ASSERT_TRUE(my) << readOnly;
        EXPECT_TRUE(CertsIn(my.get()).empty());
    }
    // The machine's CA store is empty although the user's CA store holds the certificate.
    Store machine(OpenSystem("CA", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG));
    ASSERT_TRUE(machine);
    EXPECT_TRUE(CertsIn(machine.get()).empty());
}

// Adding an unknown certificate to the user's root store asks the consent handler, and fails with
// ERROR_CANCELLED when no handler is installed or the answer is no.
TEST_F(CertStore, ANewUserRootNeedsConsent) {
    const Der root = MakeCert("Root CA");
    int asked = 0;
    struct Row {
        const char* what;
        bool install;
        bool answer;
        BOOL ok;
        DWORD error;
    } rows[] = {
        {"no prompt installed", false, false, FALSE, ERROR_CANCELLED},
        {"refused", true, false, FALSE, ERROR_CANCELLED},
        {"accepted", true, true, TRUE, kSentinel},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        asked = 0;
        // Cleared each row, so the first row runs with no handler at all.
        platform::SetRootStoreConsent({});
        if (row.install) {
            // The handler must be shown exactly the certificate being added.
            platform::SetRootStoreConsent([&](PCCERT_CONTEXT c) {
                ++asked;
                EXPECT_EQ(EncodedOf(c), root);
                return row.answer;
            });
        }
        Store store(CertOpenSystemStoreA(0, "ROOT"));
        // Preset to a non-null value so that refused adds are seen to write null.
        PCCERT_CONTEXT added = reinterpret_cast<PCCERT_CONTEXT>(1);
        SetLastError(kSentinel);
        EXPECT_EQ(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, root.data(),
                                                   static_cast<DWORD>(root.size()), CERT_STORE_ADD_USE_EXISTING, &added),
                  row.ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(asked, row.install ? 1 : 0);
        EXPECT_EQ(added != nullptr, static_cast<bool>(row.ok));
        // The store holds the root only after an accepted add.
        EXPECT_EQ(CertsIn(store.get()).size(), row.ok ? 1u : 0u);
        CertFreeCertificateContext(added);
    }
    // Known now: no second question. Other stores and the machine's Root never ask.
    asked = 0;
    // The root is already there, so a new handle to the same store, under another spelling, adds
    // it without asking.
    Store again(OpenSystem("Root"));
    EXPECT_TRUE(CertAddEncodedCertificateToStore(again.get(), X509_ASN_ENCODING, root.data(),
                                                 static_cast<DWORD>(root.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
    // Other stores never ask, so asked stays 0 after both adds.
    Store ca(OpenSystem("CA"));
    EXPECT_TRUE(CertAddEncodedCertificateToStore(ca.get(), X509_ASN_ENCODING, root.data(),
                                                 static_cast<DWORD>(root.size()), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(asked, 0);
}

// The key-provider property set through one system-store handle reads back through a new handle in
// full: names, type, key spec and provider parameters.
TEST_F(CertStore, PropertiesOfASystemStoreCertificateLastInTheRegistry) {
    const Der der = MakeCert(CertSpec{});
    std::u16string container = u"\\\\.\\aks\\Контейнер", provider = u"Provider";
    {
        Store store(OpenSystem("My"));
        PCCERT_CONTEXT c = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &c));
        BYTE param[] = {1, 2, 3};
        // One provider parameter, with id 7, three bytes of data and no flags.
        CRYPT_KEY_PROV_PARAM p{7, param, sizeof param, 0};
        // Container, provider, type 80, no flags, one parameter and the exchange key.
        CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), 80, 0, 1, &p, AT_KEYEXCHANGE};
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        CertFreeCertificateContext(c);
    }
    // Reopened under the lower-case name, which matches in any case.
    Store store(OpenSystem("my"));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr);
    ASSERT_NE(c, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The second call fills the block; the property's pointers point into it.
    std::vector<BYTE> block(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(block.data());
    EXPECT_EQ(std::u16string(info->pwszContainerName), container);
    EXPECT_EQ(std::u16string(info->pwszProvName), provider);
    EXPECT_EQ(info->dwProvType, 80u);
    EXPECT_EQ(info->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    ASSERT_EQ(info->cProvParam, 1u);
    EXPECT_EQ(info->rgProvParam[0].dwParam, 7u);
    EXPECT_EQ(Der(info->rgProvParam[0].pbData, info->rgProvParam[0].pbData + info->rgProvParam[0].cbData),
              (Der{1, 2, 3}));
    CertFreeCertificateContext(c);
}

// CRL adds to the CA system store go by issuer and this-update time. Each row starts from a store
// that holds only current, and the count is read back through a new handle.
TEST_F(CertStore, RevocationListsByIssuerAndThisUpdate) {
    // The rows' lists differ from current only in the second argument: -60 counts as newer and
    // -7200 as older than -3600.
    const Der current = MakeCrl("Issuing CA", -3600, {5, 6});
    struct Row {
        const char* what;
        Der crl;
        DWORD disposition;
        BOOL ok;
        DWORD error;
        std::size_t count;
    } rows[] = {
        {"newer replaces", MakeCrl("Issuing CA", -60), CERT_STORE_ADD_NEWER, TRUE, kSentinel, 1},
        {"equal is refused", current, CERT_STORE_ADD_NEWER, FALSE, static_cast<DWORD>(CRYPT_E_EXISTS), 1},
        {"older is refused", MakeCrl("Issuing CA", -7200), CERT_STORE_ADD_NEWER, FALSE,
         static_cast<DWORD>(CRYPT_E_EXISTS), 1},
        {"always adds beside", MakeCrl("Issuing CA", -7200), CERT_STORE_ADD_ALWAYS, TRUE, kSentinel, 2},
        {"replace", MakeCrl("Issuing CA", -7200), CERT_STORE_ADD_REPLACE_EXISTING, TRUE, kSentinel, 1},
        {"use existing", MakeCrl("Issuing CA", -60), CERT_STORE_ADD_USE_EXISTING, TRUE, kSentinel, 1},
        {"another issuer", MakeCrl("Other CA", -7200), CERT_STORE_ADD_NEWER, TRUE, kSentinel, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            Store store(OpenSystem("CA"));
            PCCRL_CONTEXT c = nullptr;
            while ((c = CertEnumCRLsInStore(store.get(), nullptr))) ASSERT_TRUE(CertDeleteCRLFromStore(c));
            ASSERT_TRUE(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, current.data(),
                                                 static_cast<DWORD>(current.size()), CERT_STORE_ADD_NEW, nullptr));
            // Success rows expect kSentinel, so success leaves the last error alone.
            SetLastError(kSentinel);
            EXPECT_EQ(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, row.crl.data(),
                                               static_cast<DWORD>(row.crl.size()), row.disposition, nullptr),
                      row.ok);
            EXPECT_EQ(GetLastError(), row.error);
        }
        // What the registry kept, as a new handle reads it.
        Store store(OpenSystem("CA"));
        std::size_t count = 0;
        PCCRL_CONTEXT c = nullptr;
        while ((c = CertEnumCRLsInStore(store.get(), c))) ++count;
        EXPECT_EQ(count, row.count);
    }
    // The same list decoded directly: version 2, two entries, the first with serial 5.
    PCCRL_CONTEXT crl = CertCreateCRLContext(X509_ASN_ENCODING, current.data(), static_cast<DWORD>(current.size()));
    ASSERT_NE(crl, nullptr);
    EXPECT_EQ(crl->pCrlInfo->dwVersion, static_cast<DWORD>(CRL_V2));
    ASSERT_EQ(crl->pCrlInfo->cCRLEntry, 2u);
    EXPECT_EQ(crl->pCrlInfo->rgCRLEntry[0].SerialNumber.pbData[0], 5);
    // Duplicating returns the same pointer with one more reference, hence the two frees.
    EXPECT_EQ(CertDuplicateCRLContext(crl), crl);
    CertFreeCRLContext(crl);
    CertFreeCRLContext(crl);
    // Empty input, a small DER value that is no CRL, and the start of text.
    for (const Der& bad : {Der{}, Der{0x30, 0x03, 0x02, 0x01, 0x01}, Der{'<', 'h', 't'}}) {
        SetLastError(kSentinel);
        EXPECT_EQ(CertCreateCRLContext(X509_ASN_ENCODING, bad.data(), static_cast<DWORD>(bad.size())), nullptr);
        // Any error from the 0x800931xx range of CryptoAPI's ASN.1 decoding errors is accepted.
        EXPECT_EQ(GetLastError() & 0xFFFFFF00u, 0x80093100u) << std::hex << GetLastError();
    }
}

// Runs a shell command and returns its standard output. A failing popen gives an empty string, and
// a non-zero exit status fails the current test.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while (p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (p) {
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return out;
}

// Reads the two certificates out of an OpenSSL PKCS#7 file in file order, and refuses other input
// with the decoder's specific error.
TEST_F(CertStore, Pkcs7FileOfOpensslIsReadAndOtherInputRefused) {
    const Der root = MakeCert("Root", 1);
    const Der ca = MakeCert("Issuing", 2, "Root");
    std::string pem;
    // Each certificate is converted to PEM through an OpenSSL memory BIO, root first, so the file
    // keeps that order.
    for (const Der* d : {&root, &ca}) {
        X509* x = nullptr;
        const unsigned char* p = d->data();
        x = d2i_X509(nullptr, &p, static_cast<long>(d->size()));
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, x);
        char* text = nullptr;
        // BIO_get_mem_data gives a pointer and length without a terminating zero, so the append
        // uses n.
        long n = BIO_get_mem_data(bio, &text);
        pem.append(text, static_cast<std::size_t>(n));
        BIO_free(bio);
        X509_free(x);
    }
    const std::string certs = root_.base() + "/chain.pem";
    WriteFile(certs, pem);
    // A certificate-only PKCS#7 file in DER, with no revocation lists.
    std::string p7b = RunCommand("openssl crl2pkcs7 -nocrl -certfile " + certs + " -outform DER");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(p7b.size()), reinterpret_cast<BYTE*>(p7b.data())};
    Store store(CertOpenStore(CERT_STORE_PROV_PKCS7, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, &blob));
    ASSERT_TRUE(store) << std::hex << GetLastError();
    EXPECT_EQ(CertsIn(store.get()), (std::vector<Der>{root, ca}));

    // A valid CMS message of the data type rather than signed data, which must be refused as the
    // wrong message type.
    std::string data = RunCommand("printf x | openssl cms -data_create -outform DER");
    struct Row {
        const char* what;
        std::string bytes;
        DWORD error;
    } rows[] = {
        {"empty", "", static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"HTML page", "<html><body>404</body></html>", static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"truncated", p7b.substr(0, p7b.size() / 2), static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
        {"a certificate alone", std::string(root.begin(), root.end()), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
        {"data, not signed data", data, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CRYPT_DATA_BLOB b{static_cast<DWORD>(row.bytes.size()),
                          reinterpret_cast<BYTE*>(const_cast<char*>(row.bytes.data()))};
        SetLastError(kSentinel);
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PKCS7, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, &b), nullptr);
        EXPECT_EQ(GetLastError(), row.error) << std::hex << GetLastError();
    }
}

// Four threads and a forked process add certificates to the personal store at the same time; every
// add must succeed and none may be lost.
TEST_F(CertStore, ConcurrentWritersOfThreadsAndAProcessLoseNothing) {
    constexpr int kThreads = 4, kEach = 10;
    // kThreads + 1 lists: one per thread plus the last one for the child process.
    std::vector<std::vector<Der>> certs(kThreads + 1);
    for (int t = 0; t <= kThreads; ++t)
        for (int i = 0; i < kEach; ++i) certs[t].push_back(MakeCert("W", t * 100 + i + 1));
    Store(OpenSystem("My"));  // the store's key exists before anyone races to make it
    // Forked before any thread starts, so the child copies a process with only one thread.
    pid_t child = fork();
    if (child == 0) {
        int failed = 0;
        for (const Der& d : certs[kThreads]) {
            // The child opens a new handle for each add, so its writes interleave with the
            // threads' writes.
            Store store(OpenSystem("My"));
            failed += !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, d.data(),
                                                        static_cast<DWORD>(d.size()), CERT_STORE_ADD_NEW, nullptr);
        }
        // The exit status is the number of failed adds, at most 10, so 0 means all succeeded.
        _exit(failed);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread uses one handle for all its adds.
            Store store(OpenSystem("My"));
            for (const Der& d : certs[t])
                if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, d.data(),
                                                      static_cast<DWORD>(d.size()), CERT_STORE_ADD_NEW, nullptr))
                    ++failures;
        });
    for (std::thread& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have exited normally and reported no failures.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failures.load(), 0);
    Store store(OpenSystem("My"));
    // 5 writers × 10 certificates = 50.
    EXPECT_EQ(CertsIn(store.get()).size(), static_cast<std::size_t>((kThreads + 1) * kEach));
}

// A serialized certificate with its friendly-name property adds back with the property intact.
// Empty, short, truncated, padded or wrongly sized elements fail with a file error.
TEST_F(CertStore, SerializedElementsRoundTripAndMalformedOnesAreRefused) {
    const Der der = MakeCert(CertSpec{});
    PCCERT_CONTEXT c = ContextOf(der);
    std::u16string name = u"Имя";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * 2),
                         reinterpret_cast<BYTE*>(const_cast<char16_t*>(name.c_str()))};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    DWORD size = 0;
    // First call gets the size, second fills the element.
    ASSERT_TRUE(CertSerializeCertificateStoreElement(c, 0, nullptr, &size));
    Der element(size);
    ASSERT_TRUE(CertSerializeCertificateStoreElement(c, 0, element.data(), &size));
    CertFreeCertificateContext(c);
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    const void* read = nullptr;
    DWORD kind = 0;
    // ALL_CONTEXT_FLAG accepts any kind of element; kind reports that it was a certificate.
    ASSERT_TRUE(CertAddSerializedElementToStore(store.get(), element.data(), size, CERT_STORE_ADD_NEW, 0,
                                                CERT_STORE_ALL_CONTEXT_FLAG, &kind, &read));
    EXPECT_EQ(kind, static_cast<DWORD>(CERT_STORE_CERTIFICATE_CONTEXT));
    auto cert = static_cast<PCCERT_CONTEXT>(read);
    EXPECT_EQ(EncodedOf(cert), der);
    DWORD nameSize = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &nameSize));
    // The friendly name came through with the same size that was set.
    EXPECT_EQ(nameSize, blob.cbData);
    CertFreeCertificateContext(cert);

    // One byte short, one extra zero byte, and a length byte changed.
    Der truncated(element.begin(), element.end() - 1), trailing = element, badLength = element;
    trailing.push_back(0);
    badLength[8] = 0xFF;  // the first record's length runs past the end
    for (const Der& bad : {Der{}, Der{1, 2, 3}, truncated, trailing, badLength}) {
        SetLastError(kSentinel);
        EXPECT_FALSE(CertAddSerializedElementToStore(store.get(), bad.data(), static_cast<DWORD>(bad.size()),
                                                     CERT_STORE_ADD_ALWAYS, 0, CERT_STORE_ALL_CONTEXT_FLAG, nullptr,
                                                     nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_FILE_ERROR));
    }
}

}  // namespace
}  // namespace ulko::test
