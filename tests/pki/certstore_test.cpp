// The store look-ups over real registry hives and GOST certificates: the newest certificate of a name,
// a store's own copy, issuer and serial, and the personal store read from the registry.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
// OpenSSL's headers come before the layer's, whose structure-type macros share OpenSSL's names.
#include "platform/store_support.h"

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "store/Certstore.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

class Certstore : public ::testing::Test {
protected:
    // Adds the certificate to the current user's store; the store's context comes back (caller frees).
    PCCERT_CONTEXT Install(const char* storeName, const Der& der) {
        // CERT_STORE_ADD_NEW fails when the certificate is already present, so each Install
        // expects a certificate not installed before.
        Store store(OpenSystem(storeName));
        PCCERT_CONTEXT added = nullptr;
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
        return added;
    }
    TempRoot root_;
};

TEST_F(Certstore, FindNewestCertByCNTakesTheLatestNotBeforeAndTheFirstOnATie) {
    const std::string name = Cp1251("Иванов Иван");
    // The four certificates of one name differ in serial and in the last argument. That argument
    // is the NotBefore offset in seconds, which orders them in time.
    const Der older = MakeCert("Иванов Иван", 1, "", -86400 * 30);
    const Der newer = MakeCert("Иванов Иван", 2, "", -86400);
    const Der newest = MakeCert("Иванов Иван", 3, "", -3600);
    const Der twin = MakeCert("Иванов Иван", 4, "", -3600);
    const Der other = MakeCert("Петров Петр", 5, "", 0);
    // Only the store keeps each added certificate, since the returned context is freed at once.
    // newest and twin are held back for the tie case.
    for (const Der* d : {&older, &newer, &other}) CertFreeCertificateContext(Install("My", *d));
    // The store is given as "my" in lower case and is still found.
    PCCERT_CONTEXT found = FindNewestCertByCN("my", name.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(EncodedOf(found), newer);
    CertFreeCertificateContext(found);

    // Two of one NotBefore: the first the enumeration meets wins.
    for (const Der* d : {&newest, &twin}) CertFreeCertificateContext(Install("My", *d));
    // Which of the tied pair comes first depends on the store's enumeration, so the test reads
    // that order instead of assuming it.
    Der first;
    {
        Store store(OpenSystem("My"));
        for (const Der& d : CertsIn(store.get()))
            if (first.empty() && (d == newest || d == twin)) first = d;
    }
    found = FindNewestCertByCN("My", name.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(EncodedOf(found), first);
    CertFreeCertificateContext(found);

    // The name must match whole: a prefix, a trailing space and an empty name all give null.
    for (const char* missing : {"Иванов", "Иванов Иван ", ""}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(FindNewestCertByCN("My", Cp1251(missing).c_str()), nullptr);
    }
    EXPECT_EQ(FindNewestCertByCN("CA", name.c_str()), nullptr);
}

TEST_F(Certstore, CertFindByContextGivesTheStoresOwnCopy) {
    const Der der = MakeCert("Client", 0x1234);
    PCCERT_CONTEXT installed = Install("My", der);
    std::u16string friendly = u"Моя";
    // The size counts the terminator and two bytes per UTF-16 unit.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * 2),
                         reinterpret_cast<BYTE*>(const_cast<char16_t*>(friendly.c_str()))};
    ASSERT_TRUE(CertSetCertificateContextProperty(installed, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    CertFreeCertificateContext(installed);

    PCCERT_CONTEXT loose = ContextOf(der);
    std::string err = "untouched";
    // The loose context is built from DER and carries no properties. A result that differs from it
    // and has the friendly name must therefore be the store's copy.
    PCCERT_CONTEXT found = CertFindByContext("My", loose, 0, &err);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(err, "untouched");
    EXPECT_NE(found, loose);
    EXPECT_EQ(EncodedOf(found), der);  // valid after the look-up closed its store
    DWORD size = 0;
    EXPECT_TRUE(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
    CertFreeCertificateContext(found);

    struct Row {
        const char* what;
        const char* store;
        bool withCert;
        std::string text;
    } rows[] = {
        {"no certificate", "My", false, Cp1251("CertFindByContext. Внутренняя ошибка. Не задан сертификат для поиска!")},
        {"not in the store", "CA", true, Cp1251("CertFindByContext. Не найден сертификат в хранилище компьютера!")},
        {"no such store", "Bad\\Name", true, "CertFindByContext. Unable to open store My."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        err.clear();
        EXPECT_EQ(CertFindByContext(row.store, row.withCert ? loose : nullptr, 0, &err), nullptr);
        // Each failure returns null and is checked only by the start of its message.
        EXPECT_EQ(err.rfind(row.text, 0), 0u) << err;
    }
    CertFreeCertificateContext(loose);
}

TEST_F(Certstore, FindCertByIssuerSerialIgnoresInsignificantSerialBytes) {
    const Der der = MakeCert("Holder", 0x7F01, "Issuing CA");
    CertFreeCertificateContext(Install("CA", der));
    PCCERT_CONTEXT loose = ContextOf(der);
    Store store(OpenSystem("CA"));
    // CRYPT_INTEGER_BLOB holds serials least significant byte first, so {0x01, 0x7F} is 0x7F01.
    // The two zero bytes on top do not change the value.
    BYTE padded[] = {0x01, 0x7F, 0x00, 0x00};  // least significant first, with zero bytes on top
    // {0x02, 0x7F} is 0x7F02, one off from the installed serial.
    BYTE other[] = {0x02, 0x7F};
    struct Row {
        const char* what;
        DWORD choice;
        CRYPT_INTEGER_BLOB serial;
        bool found;
    } rows[] = {
        {"exact", CERT_ID_ISSUER_SERIAL_NUMBER, loose->pCertInfo->SerialNumber, true},
        {"padded", CERT_ID_ISSUER_SERIAL_NUMBER, {sizeof padded, padded}, true},
        {"another serial", CERT_ID_ISSUER_SERIAL_NUMBER, {sizeof other, other}, false},
        {"a key identifier", CERT_ID_KEY_IDENTIFIER, loose->pCertInfo->SerialNumber, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CERT_ID id{};
        id.dwIdChoice = row.choice;
        id.IssuerSerialNumber = {loose->pCertInfo->Issuer, row.serial};
        PCCERT_CONTEXT found = FindCertByIssuerSerial(store.get(), &id);
        EXPECT_EQ(found != nullptr, row.found);
        if (found) {
            EXPECT_EQ(EncodedOf(found), der);
        }
        // Freeing a null context is allowed, so misses need no check here.
        CertFreeCertificateContext(found);
    }
    CertFreeCertificateContext(loose);
}

TEST_F(Certstore, OpenMyStoreFromRegistryIsReadOnlyAndNamesTheRegistrysCode) {
    std::string err = "untouched";
    SetLastError(kSentinel);  // a stale last error must not stand in for the registry's code
    // No certificate has been installed yet, so the registry holds no personal store key and the
    // expected code is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenMyStoreFromRegistry(HKEY_CURRENT_USER, &err), nullptr);
    SetLastError(0);
    EXPECT_EQ(err, FormatErrorMessage("RegOpenKey failed: ", ERROR_FILE_NOT_FOUND));

    const Der der = MakeCert("Client");
    CertFreeCertificateContext(Install("My", der));
    err = "untouched";
    HCERTSTORE store = OpenMyStoreFromRegistry(HKEY_CURRENT_USER, &err);
    ASSERT_NE(store, nullptr) << err;
    EXPECT_EQ(err, "untouched");
    // The store opened from the registry holds exactly the one certificate that was installed.
    EXPECT_EQ(CertsIn(store), std::vector<Der>{der});
    SetLastError(kSentinel);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_ALWAYS, nullptr));
    // Adding fails with ERROR_ACCESS_DENIED, which shows the store is opened read-only.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CertCloseStore(store, 0));
    // The machine's personal store is apart from the user's.
    EXPECT_EQ(OpenMyStoreFromRegistry(HKEY_LOCAL_MACHINE, &err), nullptr);
}

}  // namespace
}  // namespace ulko::test
