// Token media: owner-only files, PIN tries and lock, PIN change, damaged files, processes sharing a token.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/token_support.h"

namespace {

namespace tk = platform::token;
namespace fs = std::filesystem;
using ulko::test::CheapPinKeys;
using ulko::test::MakeTestToken;
using ulko::test::ReadFile;
using ulko::test::WriteFile;

// Exercises the file-backed token layer on one test root: each test makes tokens, then checks
// their file modes, the PIN counter and lock, PIN changes, container rules and how damaged files
// are refused. The fixture lowers the PIN key derivation's cost before each test, and aks tokens
// made with the helper and no retry option start with 15 tries, the figure several tests count
// down from. Verified wraps VerifyPin to get the PinKey that key and certificate writes and
// private key reads take, and ContainerPath rebuilds a container's directory so tests can damage
// or swap its files. Some tests fork processes to check the counter on disk under concurrent and
// killed checks.
const std::string kPin = "11223344";

class TokenMedia : public testing::Test {
protected:
    void SetUp() override { CheapPinKeys(); }

    // Fails the test if the PIN is refused but still returns the key, which VerifyPin leaves as
    // constructed on failure, so later calls report their own error.
    tk::PinKey Verified(const std::string& serial, const std::string& pin) {
        tk::PinKey key;
        EXPECT_EQ(tk::VerifyPin(serial, pin, &key), 0u) << serial;
        return key;
    }

    // A container with an exchange key whose private bytes are known.
    void ContainerWithKey(const std::string& serial, const std::string& pin, const std::string& name,
                          const std::string& secret) {
        ASSERT_EQ(tk::CreateContainer(serial, name), 0u);
        tk::SecretBytes der;
        der.bytes.assign(secret.begin(), secret.end());
        // Writes key spec 1 under a PIN key taken just now; the five trailing bytes are the public
        // part, which ReadPublicKey later returns with the same size.
        ASSERT_EQ(tk::WriteKey(Verified(serial, pin), name, 1, der, {0x30, 0x03, 0x02, 0x01, 0x07}), 0u);
    }

    std::string ContainerPath(const std::string& serial, const std::string& name) {
        std::string hex;
        // Hex-encodes each byte of the name as two lowercase digits, so "c1" becomes "6331"; the
        // tests rely on the layer naming container directories this way.
        for (unsigned char c : name) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        return tk::TokenDir(serial) + "/containers/" + hex;
    }

    // Reads the counter from the token's metadata, so learning it spends no try.
    DWORD RetriesLeft(const std::string& serial) {
        tk::TokenInfo info;
        EXPECT_EQ(tk::ReadToken(serial, &info), 0u);
        return info.retriesLeft;
    }
};

TEST_F(TokenMedia, TokensTakeReaderSlotsByModelAndRefuseABadOrTakenSerial) {
    // Slots are numbered per model, and the model is found by short or display name alike, so
    // "aks" and "AKS Key" share one numbering.
    EXPECT_EQ(MakeTestToken("aks", "1001").reader, "AKS Key 0");
    EXPECT_EQ(MakeTestToken("AKS Key", "1002").reader, "AKS Key 1");
    EXPECT_EQ(MakeTestToken("aktiv", "2001").reader, "Aktiv Key 0");
    ASSERT_EQ(tk::DeleteToken("1001"), 0u);
    // Deleting 1001 frees slot 0, and the next AKS token takes that lowest free slot instead of
    // slot 2.
    EXPECT_EQ(MakeTestToken("aks", "1003").reader, "AKS Key 0");

    const tk::Model& aks = *tk::FindModel("aks");
    tk::TokenInfo untouched;
    untouched.serial = "kept";
    // untouched checks that the out parameter is left alone on failure, here and for every bad
    // serial below.
    EXPECT_EQ(tk::MakeToken(aks, "1002", {}, &untouched), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Refused serials: empty, one with a path separator, a parent-directory name, one with a
    // space, and one of 33 characters.
    for (const char* bad : {"", "a/b", "..", "x y", "123456789012345678901234567890123"})
        EXPECT_EQ(tk::MakeToken(aks, bad, {}, &untouched), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << bad;
    EXPECT_EQ(untouched.serial, "kept");
    EXPECT_EQ(tk::FindModel("no such model"), nullptr);

    std::vector<std::string> readers;
    for (const tk::TokenInfo& t : tk::ListTokens()) readers.push_back(t.reader);
    // The order follows reader names, not serials: 1003 holds AKS Key 0, so it comes before 1002.
    EXPECT_EQ(readers, (std::vector<std::string>{"AKS Key 0", "AKS Key 1", "Aktiv Key 0"}));
}

TEST_F(TokenMedia, FilesAreTheOwnersOnlyAndHoldNoPinNorKeyInTheClear) {
    MakeTestToken("aks", "3001", kPin);
    const std::string secret = "PRIVATE-KEY-BYTES-0123456789";
    ContainerWithKey("3001", kPin, "c1", secret);
    // Changing the PIN makes both the old and the new PIN candidates for a leak, and rewrites the
    // key file.
    ASSERT_EQ(tk::ChangePin("3001", kPin, "99887766"), 0u);

    std::string hexPin;
    // Each ASCII digit d is the byte 0x3d, so "11223344" becomes "3131323233333434", catching a
    // PIN stored as hex text.
    for (char c : kPin) hexPin += std::string("3") + c;  // the PIN's digits in hex
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tk::TokenDir("3001"))) {
        struct stat st;
        // lstat judges a symbolic link by its own mode, not its target's.
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        if (entry.is_directory()) {
            EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
            continue;
        }
        ++files;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        std::string bytes = ReadFile(entry.path());
        // No file may hold the old PIN, the new PIN, the old PIN in hex or the private key bytes
        // verbatim.
        for (const std::string& needle : {kPin, std::string("99887766"), hexPin, secret})
            EXPECT_EQ(bytes.find(needle), std::string::npos) << entry.path() << " holds " << needle;
    }
    // Guards against a walk that finds too few files for the checks above to mean anything.
    EXPECT_GE(files, 3);
}

TEST_F(TokenMedia, WrongPinsCountDownARightOneRestoresAndTheLastWrongOneLocks) {
    tk::MakeOptions options;
    options.pin = kPin;
    // Three tries instead of the default, so three wrong guesses in a row reach the lock.
    options.retriesMax = 3;
    ASSERT_EQ(tk::MakeToken(*tk::FindModel("aktiv"), "4001", options, nullptr), 0u);
    tk::PinKey key;
    key.serial = "untouched";
    // A wrong PIN leaves the out key as it was.
    EXPECT_EQ(tk::VerifyPin("4001", "00000000", &key), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(key.serial, "untouched");
    EXPECT_EQ(RetriesLeft("4001"), 2u);
    // A right PIN fills the key with the token's serial and puts the counter back to its maximum,
    // from 2 to 3.
    EXPECT_EQ(tk::VerifyPin("4001", kPin, &key), 0u);
    EXPECT_EQ(key.serial, "4001");
    EXPECT_EQ(RetriesLeft("4001"), 3u);

    // From 3: a short PIN leaves 2, an empty one 1, and the third, one digit too long, spends the
    // last try and reports the lock itself rather than a wrong PIN.
    EXPECT_EQ(tk::VerifyPin("4001", "1", nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(tk::VerifyPin("4001", "", nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(tk::VerifyPin("4001", kPin + "0", nullptr), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(RetriesLeft("4001"), 0u);
    // Locked: even the right PIN is refused, and neither a change nor a key read gets through.
    EXPECT_EQ(tk::VerifyPin("4001", kPin, nullptr), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(tk::ChangePin("4001", kPin, "12121212"), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    // A blocked check spends nothing: the counter stays at 0.
    EXPECT_EQ(RetriesLeft("4001"), 0u);
}

TEST_F(TokenMedia, TheFactoryPinOfTheModelOpensANewToken) {
    MakeTestToken("aks", "5001");
    MakeTestToken("aktiv", "5002");
    // The two models have factory PINs of different lengths, 10 and 8, so the aks one is refused
    // on the aktiv token below.
    EXPECT_EQ(tk::FactoryPin(*tk::FindModel("aks")).size(), 10u);
    EXPECT_EQ(tk::FactoryPin(*tk::FindModel("aktiv")).size(), 8u);
    EXPECT_EQ(tk::VerifyPin("5001", tk::FactoryPin(*tk::FindModel("aks")), nullptr), 0u);
    EXPECT_EQ(tk::VerifyPin("5002", tk::FactoryPin(*tk::FindModel("aktiv")), nullptr), 0u);
    EXPECT_EQ(tk::VerifyPin("5002", tk::FactoryPin(*tk::FindModel("aks")), nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
}

TEST_F(TokenMedia, PinChangeReencryptsEveryContainerAndRetiresTheOldKey) {
    MakeTestToken("aks", "6001", kPin);
    ContainerWithKey("6001", kPin, "first", "key one");
    ContainerWithKey("6001", kPin, "second", "key two");
    // Taken before the change, to show that a key derived from the old PIN stops opening
    // containers afterwards.
    tk::PinKey old = Verified("6001", kPin);

    // A wrong current PIN and an empty new PIN are both refused and leave kPin in force, as the
    // successful change on the next line shows.
    EXPECT_EQ(tk::ChangePin("6001", "wrong", "55555555"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(tk::ChangePin("6001", kPin, ""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(tk::ChangePin("6001", kPin, "55555555"), 0u);

    tk::SecretBytes der;
    // The old key is refused as a wrong PIN, not as damage.
    EXPECT_EQ(tk::ReadPrivateKey(old, "first", 1, &der), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(tk::VerifyPin("6001", kPin, nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    tk::PinKey now = Verified("6001", "55555555");
    ASSERT_EQ(tk::ReadPrivateKey(now, "first", 1, &der), 0u);
    EXPECT_EQ(std::string(der.bytes.begin(), der.bytes.end()), "key one");
    ASSERT_EQ(tk::ReadPrivateKey(now, "second", 1, &der), 0u);
    EXPECT_EQ(std::string(der.bytes.begin(), der.bytes.end()), "key two");
    std::vector<unsigned char> pub;
    // Public parts need no PIN and keep the five bytes written by ContainerWithKey.
    EXPECT_EQ(tk::ReadPublicKey("6001", "first", 1, &pub), 0u);
    EXPECT_EQ(pub.size(), 5u);
}

TEST_F(TokenMedia, AChangeCutBetweenItsCommitAndItsRenamesStillOpensTheKeys) {
    MakeTestToken("aks", "6101", kPin);
    ContainerWithKey("6101", kPin, "c", "the key");
    std::string keyFile = ContainerPath("6101", "c") + "/exchange.key";
    // The key file as encrypted under the old PIN, saved to stand in for a rename that never
    // happened.
    std::string before = ReadFile(keyFile);
    ASSERT_EQ(tk::ChangePin("6101", kPin, "24682468"), 0u);
    // As if the process had died after writing the new metadata: the new key still under ".next".
    fs::rename(keyFile, keyFile + ".next");
    // The main name now holds the old-PIN ciphertext, which the new PIN key cannot open.
    WriteFile(keyFile, before);
    tk::SecretBytes der;
    // Success shows the read turns to the ".next" file when the main file does not open under the
    // current PIN.
    ASSERT_EQ(tk::ReadPrivateKey(Verified("6101", "24682468"), "c", 1, &der), 0u);
    EXPECT_EQ(std::string(der.bytes.begin(), der.bytes.end()), "the key");
}

TEST_F(TokenMedia, ContainersRefuseDuplicatesMissingNamesAndAFullToken) {
    tk::MakeOptions options;
    options.pin = kPin;
    // Two containers at most, so creating a third hits the limit.
    options.containerLimit = 2;
    ASSERT_EQ(tk::MakeToken(*tk::FindModel("aks"), "7001", options, nullptr), 0u);
    EXPECT_EQ(tk::CreateContainer("7001", "a"), 0u);
    EXPECT_EQ(tk::CreateContainer("7001", "a"), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(tk::CreateContainer("7001", "b"), 0u);
    EXPECT_EQ(tk::CreateContainer("7001", "c"), static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    EXPECT_EQ(tk::CreateContainer("7001", "a\\b"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An unknown token is a missing file, not a missing keyset.
    EXPECT_EQ(tk::CreateContainer("nosuch", "x"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    std::vector<std::string> names;
    ASSERT_EQ(tk::ListContainers("7001", &names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // Preset to a non-zero value to show KeyKinds writes 0 for a container with no keys instead of
    // leaving the mask alone.
    DWORD mask = 77;
    EXPECT_EQ(tk::KeyKinds("7001", "a", &mask), 0u);
    EXPECT_EQ(mask, 0u);
    tk::SecretBytes der;
    std::vector<unsigned char> bytes;
    EXPECT_EQ(tk::ReadPrivateKey(Verified("7001", kPin), "a", 1, &der), static_cast<DWORD>(NTE_NO_KEY));
    // Spec 2 is an accepted kind with nothing stored, NTE_NO_KEY, while spec 3 is not accepted at
    // all, NTE_BAD_KEY.
    EXPECT_EQ(tk::ReadPublicKey("7001", "a", 2, &bytes), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_EQ(tk::ReadPublicKey("7001", "a", 3, &bytes), static_cast<DWORD>(NTE_BAD_KEY));
    // A certificate needs its key in place first.
    EXPECT_EQ(tk::WriteCertificate(Verified("7001", kPin), "a", 1, {1, 2}), static_cast<DWORD>(NTE_NO_KEY));
    EXPECT_EQ(tk::ReadPublicKey("7001", "zz", 1, &bytes), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(tk::DeleteContainer("7001", "zz"), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(tk::DeleteContainer("7001", "a"), 0u);
    EXPECT_EQ(tk::ContainerExists("7001", "a"), static_cast<DWORD>(NTE_BAD_KEYSET));
    // Deleting a freed a place under the limit of two, so c now fits.
    EXPECT_EQ(tk::CreateContainer("7001", "c"), 0u);
}

TEST_F(TokenMedia, CertificatesAreKeptBesideTheirKeyUntilANewKeyReplacesIt) {
    MakeTestToken("aks", "7101", kPin);
    ContainerWithKey("7101", kPin, "c", "k");
    std::vector<unsigned char> cert;
    // Before any write the certificate is a missing file, reported with the smart card code.
    EXPECT_EQ(tk::ReadCertificate("7101", "c", 1, &cert), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
    ASSERT_EQ(tk::WriteCertificate(Verified("7101", kPin), "c", 1, {0x30, 0x00}), 0u);
    ASSERT_EQ(tk::ReadCertificate("7101", "c", 1, &cert), 0u);
    EXPECT_EQ(cert, (std::vector<unsigned char>{0x30, 0x00}));
    // As on a card, a write needs the PIN verified: the key of a PIN changed since is refused and the
    // container keeps its certificate.
    tk::PinKey stale = Verified("7101", kPin);
    ASSERT_EQ(tk::ChangePin("7101", kPin, "55667788"), 0u);
    EXPECT_EQ(tk::WriteCertificate(stale, "c", 1, {0x30, 0x01}), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    ASSERT_EQ(tk::ReadCertificate("7101", "c", 1, &cert), 0u);
    EXPECT_EQ(cert, (std::vector<unsigned char>{0x30, 0x00}));
    // Back to kPin so the Verified(kPin) call below opens the token again.
    ASSERT_EQ(tk::ChangePin("7101", "55667788", kPin), 0u);
    DWORD mask = 0;
    EXPECT_EQ(tk::KeyKinds("7101", "c", &mask), 0u);
    // Mask 1 marks the one key written, spec 1.
    EXPECT_EQ(mask, 1u);
    tk::SecretBytes der;
    der.bytes = {1};
    ASSERT_EQ(tk::WriteKey(Verified("7101", kPin), "c", 1, der, {2}), 0u);
    // Writing a new key for spec 1 drops the certificate kept beside the old one.
    EXPECT_EQ(tk::ReadCertificate("7101", "c", 1, &cert), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
}

TEST_F(TokenMedia, ARemovedTokenKeepsItsKeysButAnswersNoCard) {
    MakeTestToken("aks", "8001", kPin);
    ContainerWithKey("8001", kPin, "c", "k");
    // Taken while inserted, to show removal refuses even an already verified key.
    tk::PinKey key = Verified("8001", kPin);
    ASSERT_EQ(tk::SetInserted("8001", false), 0u);
    const DWORD noCard = static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    std::vector<std::string> names;
    tk::SecretBytes der;
    EXPECT_EQ(tk::VerifyPin("8001", kPin, nullptr), noCard);
    EXPECT_EQ(tk::ListContainers("8001", &names), noCard);
    EXPECT_EQ(tk::ReadPrivateKey(key, "c", 1, &der), noCard);
    EXPECT_EQ(tk::CreateContainer("8001", "d"), noCard);
    // The refused VerifyPin spent no try: the counter is still at the default 15.
    EXPECT_EQ(RetriesLeft("8001"), 15u);

    tk::TokenInfo info;
    ASSERT_EQ(tk::ReadToken("8001", &info), 0u);
    // The count before reinsertion; inserting must raise it by exactly one.
    DWORD insertions = info.insertions;
    ASSERT_EQ(tk::SetInserted("8001", true), 0u);
    ASSERT_EQ(tk::ReadToken("8001", &info), 0u);
    EXPECT_EQ(info.insertions, insertions + 1);
    // After reinsertion the key taken before removal opens the container again, so removal does
    // not retire a PinKey.
    EXPECT_EQ(tk::ReadPrivateKey(key, "c", 1, &der), 0u);
}

TEST_F(TokenMedia, DamagedMetadataIsAClearErrorAndTheOtherTokensStillList) {
    MakeTestToken("aks", "9000", kPin);
    // A valid metadata file; each row below damages its own copy of it.
    const std::string good = ReadFile(tk::TokenDir("9000") + "/token.meta");
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        // Replaces the first occurrence of from; each row's from is a field the good file is
        // expected to contain.
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Row {
        const char* what;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"last newline gone", good.substr(0, good.size() - 1)},
        {"garbage", std::string("\x01\xff\x00zz", 5)},
        {"unknown format", replace("format=1", "format=2")},
        {"other serial", replace("serial=9000", "serial=9001")},
        {"unknown model", replace("model=AKS Key", "model=Nobody")},
        {"tries above the maximum", replace("retries_left=15", "retries_left=16")},
        {"tries not a number", replace("retries_left=15", "retries_left=-1")},
        {"salt not hex", replace("pin_salt=", "pin_salt=zz")},
        {"check block short", replace("pin_check=", "pin_check=00")},
        {"field missing", replace("inserted=1\n", "")},
        {"absurd work factor", replace("kdf_n=16", "kdf_n=99999999999")},
        {"scrypt cost not a power of two", replace("kdf_n=16", "kdf_n=24")},
        {"scrypt memory above its bound", replace("kdf_n=16\nkdf_r=1", "kdf_n=1048576\nkdf_r=32")},
        {"unknown derivation", replace("kdf=scrypt", "kdf=md5")},
    };
    // Made after good was read and before any damage, so it is the healthy token that listing must
    // keep returning.
    MakeTestToken("aks", "9100", kPin);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row overwrites the whole file, so rows do not build on each other.
        WriteFile(tk::TokenDir("9000") + "/token.meta", row.text);
        tk::TokenInfo info;
        info.serial = "untouched";
        EXPECT_EQ(tk::ReadToken("9000", &info), static_cast<DWORD>(ERROR_FILE_CORRUPT));
        // A corrupt file leaves the out TokenInfo untouched.
        EXPECT_EQ(info.serial, "untouched");
        // A PIN check on damaged metadata reports corruption rather than a wrong PIN.
        EXPECT_EQ(tk::VerifyPin("9000", kPin, nullptr), static_cast<DWORD>(ERROR_FILE_CORRUPT));
        std::vector<std::string> damaged;
        // Damaged tokens are left out of the list and named in damaged, so one bad file does not
        // hide the others.
        auto listed = tk::ListTokens(&damaged);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].serial, "9100");
        EXPECT_EQ(damaged, std::vector<std::string>{"9000"});
    }
    fs::remove(tk::TokenDir("9000") + "/token.meta");
    tk::TokenInfo info;
    // A missing metadata file counts as corrupt too, yet DeleteToken still removes the whole
    // directory.
    EXPECT_EQ(tk::ReadToken("9000", &info), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    EXPECT_EQ(tk::DeleteToken("9000"), 0u);
    EXPECT_FALSE(fs::exists(tk::TokenDir("9000")));
}

TEST_F(TokenMedia, DamagedOrMovedKeyFilesAreRefusedAsCorrupt) {
    MakeTestToken("aks", "9200", kPin);
    ContainerWithKey("9200", kPin, "a", "key of a");
    ContainerWithKey("9200", kPin, "b", "key of b");
    tk::PinKey key = Verified("9200", kPin);
    std::string fileA = ContainerPath("9200", "a") + "/exchange.key";
    std::string fileB = ContainerPath("9200", "b") + "/exchange.key";
    // The valid file for a; each row below replaces it and the read must report corruption.
    const std::string good = ReadFile(fileA);
    std::string flipped = good;
    // Flips the lowest bit of the last byte of an otherwise valid file.
    flipped.back() ^= 1;
    struct Row {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"magic only", good.substr(0, 8)},
        {"cut", good.substr(0, good.size() - 3)},
        {"one bit flipped", flipped},
        {"the other container's key", ReadFile(fileB)},
    };
    // The row with b's file shows a key file is tied to its container: a valid file moved from b
    // is refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile(fileA, row.bytes);
        tk::SecretBytes der;
        // Preset to a single 9 so the check below can tell that a failed read either clears der or
        // leaves it, never filling it with partial bytes.
        der.bytes = {9};
        EXPECT_EQ(tk::ReadPrivateKey(key, "a", 1, &der), static_cast<DWORD>(ERROR_FILE_CORRUPT));
        EXPECT_TRUE(der.bytes.empty() || (der.bytes.size() == 1 && der.bytes[0] == 9));
    }
    // With a's key file still damaged from the last row, the change is refused as a whole.
    EXPECT_EQ(tk::ChangePin("9200", kPin, "13571357"), static_cast<DWORD>(ERROR_FILE_CORRUPT));
    // A refused change leaves the old PIN in force and the good container as it was.
    tk::SecretBytes der;
    EXPECT_EQ(tk::ReadPrivateKey(Verified("9200", kPin), "b", 1, &der), 0u);
}

TEST_F(TokenMedia, ProcessesSpendingTriesAtOnceLoseNone) {
    MakeTestToken("aks", "9300", kPin);
    // Four children with three wrong tries each spend 12 of the 15 tries, leaving 3 if no update
    // is lost.
    constexpr int kChildren = 4, kTries = 3;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            int wrong = 0;
            for (int t = 0; t < kTries; ++t)
                wrong += tk::VerifyPin("9300", "bad", nullptr) == static_cast<DWORD>(SCARD_W_WRONG_CHV);
            // _exit skips the exit handlers and destructors copied from the test process; the code
            // carries whether every try was refused as wrong.
            _exit(wrong == kTries ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // A lost update, two children writing a count read from the same state, would leave more than
    // 3.
    EXPECT_EQ(RetriesLeft("9300"), 15u - kChildren * kTries);
}

// A counter that cannot be written takes no PIN, the right one included: every guess would be free.
TEST_F(TokenMedia, ACounterThatCannotBeWrittenRefusesEveryPin) {
    MakeTestToken("aks", "9400", kPin);
    // Where the counter's next version would be written stands a folder: the write fails, even for root.
    std::string blocker = tk::TokenDir("9400") + "/token.meta.tmp" + std::to_string(getpid());
    ASSERT_TRUE(fs::create_directory(blocker));
    for (const std::string& pin : {std::string("bad"), kPin}) {
        SCOPED_TRACE(pin);
        // Both the check and the change return SCARD_E_WRITE_TOO_MANY, and the counter stays at
        // 15.
        EXPECT_EQ(tk::VerifyPin("9400", pin, nullptr), static_cast<DWORD>(SCARD_E_WRITE_TOO_MANY));
        EXPECT_EQ(tk::ChangePin("9400", pin, "55667788"), static_cast<DWORD>(SCARD_E_WRITE_TOO_MANY));
        EXPECT_EQ(RetriesLeft("9400"), 15u);
    }
    fs::remove(blocker);
    // With the folder gone the right PIN opens again, so the refusals left nothing behind.
    EXPECT_EQ(tk::VerifyPin("9400", kPin, nullptr), 0u);
}

// The try is spent on the medium before the PIN is checked: a process killed during the check has spent it,
// and the temporary files of dead processes are cleared away.
TEST_F(TokenMedia, AProcessKilledDuringTheCheckHasSpentItsTry) {
    // The token is made under costly scrypt settings and keeps them in its metadata, so its checks
    // stay slow after the cheap settings return on the next line.
    CheapPinKeys("token.pin_scrypt_n = 32768\ntoken.pin_scrypt_r = 8\n");  // a check slow enough to be cut short
    MakeTestToken("aks", "9500", kPin);
    CheapPinKeys();
    // The metadata's stamp before the try; a change in it marks the counter write.
    tk::MetaStamp before = tk::StampOf("9500");
    pid_t child = fork();
    if (child == 0) _exit(tk::VerifyPin("9500", "bad", nullptr) == static_cast<DWORD>(SCARD_W_WRONG_CHV) ? 0 : 1);
    ASSERT_GT(child, 0);
    // Killed as soon as the counter has moved, while the slow derivation still runs.
    for (int i = 0; i < 20000 && tk::StampOf("9500") == before; ++i) usleep(500);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the check ended before the counter moved";
    // The killed try stays spent: 15 less one.
    EXPECT_EQ(RetriesLeft("9500"), 14u);

    // A temporary named after the dead child's pid stands for one its interrupted write could have
    // left.
    std::string stale = tk::TokenDir("9500") + "/token.meta.tmp" + std::to_string(child);
    WriteFile(stale, "left by the killed process");
    EXPECT_EQ(tk::VerifyPin("9500", "bad", nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(RetriesLeft("9500"), 13u);
    // The next check, in this process, spends its own try and clears the dead child's temporary.
    EXPECT_FALSE(fs::exists(stale));
}

// New PINs get scrypt with the settings' cost; a token whose PIN was set with PBKDF2 still opens, and a PIN
// change moves it to scrypt with its keys.
TEST_F(TokenMedia, PinsTakeScryptAndAnOldPbkdf2TokenMovesToItOnAPinChange) {
    MakeTestToken("aks", "9600", kPin);
    std::string meta = ReadFile(tk::TokenDir("9600") + "/token.meta");
    // New tokens record scrypt with the cheap settings' n, r and p.
    EXPECT_NE(meta.find("kdf=scrypt\nkdf_n=16\nkdf_r=1\nkdf_p=1\n"), std::string::npos) << meta;

    CheapPinKeys("token.pin_kdf = pbkdf2-hmac-sha256\n");
    MakeTestToken("aks", "9700", kPin);
    ContainerWithKey("9700", kPin, "old", "key under pbkdf2");
    // Under PBKDF2 the metadata records the cheap settings' 1000 iterations instead.
    EXPECT_NE(ReadFile(tk::TokenDir("9700") + "/token.meta").find("kdf=pbkdf2-hmac-sha256\nkdf_iterations=1000\n"),
              std::string::npos);
    CheapPinKeys();
    // Back on scrypt settings, the PBKDF2 token is still checked with its own derivation: a wrong
    // PIN is refused and the right one opens its key.
    EXPECT_EQ(tk::VerifyPin("9700", "bad", nullptr), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    tk::SecretBytes der;
    EXPECT_EQ(tk::ReadPrivateKey(Verified("9700", kPin), "old", 1, &der), 0u);
    ASSERT_EQ(tk::ChangePin("9700", kPin, "99887766"), 0u);
    meta = ReadFile(tk::TokenDir("9700") + "/token.meta");
    EXPECT_NE(meta.find("kdf=scrypt\nkdf_n=16\n"), std::string::npos) << meta;
    // The PBKDF2 field is gone after the move, not left beside the scrypt ones.
    EXPECT_EQ(meta.find("kdf_iterations"), std::string::npos) << meta;
    ASSERT_EQ(tk::ReadPrivateKey(Verified("9700", "99887766"), "old", 1, &der), 0u);
    // The key re-encrypted during the move still opens under the new PIN.
    EXPECT_EQ(std::string(der.bytes.begin(), der.bytes.end()), "key under pbkdf2");
}

}  // namespace
