// The provider self-test over the program's own message "MSG", made at build time: it verifies; a
// changed self-test text, a message without its signer's certificate or a missing CSP fail with their
// texts; and inside a shared module the message is found in that module.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "platform/cms_support.h"

#include "app/Checksoft.h"
#include "common/Encoding.h"
#include "platform/crypt.h"
#include "platform/kernel.h"
#include "support/test_root.h"

namespace {

using namespace ulko::test;

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ResourceBytes(HMODULE module) {
    HRSRC found = FindResourceA(module, "MSG", "RT_RCDATA");
    if (!found) return {};
    return std::string(static_cast<const char*>(LockResource(LoadResource(module, found))), SizeofResource(module, found));
}

class SelfTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::RegisterGostProviders()); }
    // A registered message stays the program's for the rest of the process: the built-in one is put
    // back after the test.
    void TearDown() override {
        if (replaced_) platform::RegisterOwnResource("RT_RCDATA", "MSG", builtIn_.data(), builtIn_.size());
    }
    void RegisterMessage(const std::string& bytes) {
        if (!replaced_) builtIn_ = ResourceBytes(nullptr);
        replaced_ = true;
        platform::RegisterOwnResource("RT_RCDATA", "MSG", bytes.data(), bytes.size());
    }
    TempRoot root_;

private:
    bool replaced_ = false;
    std::string builtIn_;
};

TEST_F(SelfTest, TheBuiltInMessageIsADetachedBerSignatureThatVerifies) {
    std::string msg = ResourceBytes(nullptr);
    ASSERT_GT(msg.size(), 500u);
    EXPECT_EQ(static_cast<unsigned char>(msg[1]), 0x80) << "indefinite length";
    EXPECT_EQ(msg.find(platform::Setting(kSelfTestTextSetting)), std::string::npos) << "detached";
    std::string err;
    EXPECT_TRUE(IsCryptoProInstalledAndWorkLow(&err)) << err;
    EXPECT_TRUE(IsCryptoProInstalledAndWorkHight(&err)) << err;
    EXPECT_EQ(CheckSoft_v2(&err), 0) << err;
    EXPECT_EQ(err, "");

    HCRYPTMSG opened = LoadMessageRes(&err);
    ASSERT_NE(opened, nullptr) << err;
    PCCERT_CONTEXT signer = nullptr;
    EXPECT_EQ(UNAUTH_ATTRFromMsg(opened, 0, &signer, &err), 0) << err;
    ASSERT_NE(signer, nullptr);
    EXPECT_STREQ(signer->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.2.2.19");
    EXPECT_STREQ(signer->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.2.2.3");
    CertFreeCertificateContext(signer);
    CryptMsgClose(opened);

    // What OpenSSL reads in it: one GOST R 34.11-94 signer with exactly the four signed attributes.
    std::string path = root_.base() + "/msg.ber", text = root_.base() + "/text", dump = root_.base() + "/dump";
    WriteFile(path, msg);
    WriteFile(text, platform::Setting(kSelfTestTextSetting));
    ASSERT_TRUE(Openssl("cms -verify -engine gost -binary -noverify -inform DER -in " + path + " -content " + text +
                        " -out /dev/null"));
    ASSERT_TRUE(Openssl("cms -cmsout -print -inform DER -in " + path, dump));
    std::string printed = ReadFile(dump);
    for (const char* attribute : {"contentType", "signingTime", "messageDigest", "id-smime-aa-signingCertificateV2"})
        EXPECT_NE(printed.find("object: " + std::string(attribute)), std::string::npos) << attribute;
    EXPECT_EQ(printed.find("SMIMECapabilities"), std::string::npos);
    EXPECT_NE(printed.find("algorithm: GOST R 34.11-94"), std::string::npos) << printed;
}

TEST(SelfTestText, AnotherTextFails) {
    TempRoot root;  // the settings are read once per root: the file comes first
    WriteFile(root.root() + "/settings.ini", "csp.selftest_text = 0123456789\n");
    ASSERT_TRUE(platform::RegisterGostProviders());
    const std::string low = Cp1251(" IsCryptoProInstalledAndWorkLow. Ошибка КриптоПро CSP.");
    std::string err;
    EXPECT_FALSE(IsCryptoProInstalledAndWorkLow(&err));
    EXPECT_TRUE(EndsWith(err, low)) << err;
    err.clear();
    EXPECT_FALSE(IsCryptoProInstalledAndWorkHight(&err));
    EXPECT_TRUE(EndsWith(err, Cp1251(" IsCryptoProInstalledAndWorkHight. Ошибка КриптоПро CSP."))) << err;
    err.clear();
    EXPECT_EQ(CheckSoft_v2(&err), 2);
    EXPECT_TRUE(EndsWith(err, low + "(1)\r\n")) << err;
}

// A message that the program registers takes the built-in one's place, as a resource of the program.
TEST_F(SelfTest, AMessageWithoutItsSignersCertificateFails) {
    std::string dir = root_.base(), key = dir + "/k.pem", cert = dir + "/c.pem", text = dir + "/t", out = dir + "/m";
    WriteFile(text, platform::Setting(kSelfTestTextSetting));
    ASSERT_TRUE(Openssl("req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -md_gost94 -subj /CN=Signer "
                        "-days 30 -nodes -keyout " + key + " -out " + cert));
    ASSERT_TRUE(Openssl("cms -sign -engine gost -binary -nocerts -nosmimecap -md md_gost94 -outform DER -signer " +
                        cert + " -inkey " + key + " -in " + text + " -out " + out));
    RegisterMessage(ReadFile(out));

    std::string err;
    HCRYPTMSG msg = LoadMessageRes(&err);
    ASSERT_NE(msg, nullptr) << err;
    PCCERT_CONTEXT signer = nullptr;
    EXPECT_EQ(UNAUTH_ATTRFromMsg(msg, 0, &signer, &err), 8);
    EXPECT_EQ(signer, nullptr);
    CryptMsgClose(msg);
    err.clear();
    EXPECT_FALSE(IsCryptoProInstalledAndWorkHight(&err));
    EXPECT_TRUE(EndsWith(err, Cp1251(" IsCryptoProInstalledAndWorkHight. Ошибка КриптоПро CSP."))) << err;
    err.clear();
    EXPECT_EQ(CheckSoft_v2(&err), 2);
    EXPECT_TRUE(EndsWith(err, Cp1251(" IsCryptoProInstalledAndWorkLow. Ошибка КриптоПро CSP.(1)\r\n"))) << err;
}

TEST(SelfTestWithoutProvider, ReportsTheMissingCspAndRunsNoSelfTest) {
    TempRoot root;
    std::string err;
    EXPECT_EQ(CheckSoft_v2(&err), 1);
    EXPECT_EQ(err, Cp1251("В системе не установлен Крипто-Про"));
}

// A shared object that links the self-test finds the message among its own resources, not the
// program's: the program's registered message is a bogus one that would fail.
TEST_F(SelfTest, InsideASharedModuleTheModulesOwnMessageIsUsed) {
    RegisterMessage("\x30\x80 not a message");
    void* module = dlopen(ULKO_SELFTEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using RunFn = int (*)(char* err, int size);
    auto run = reinterpret_cast<RunFn>(dlsym(module, "RunSelfTest"));
    ASSERT_NE(run, nullptr);
    char err[4096] = {};
    EXPECT_EQ(run(err, sizeof err), 0) << err;
    std::string own;
    EXPECT_FALSE(IsCryptoProInstalledAndWorkHight(&own));
}

}  // namespace
