// What the installation tests share: a root with the GOST providers, cheap PIN keys, printing to PDF
// and the CA emulator over HTTPS as the internal CA server; a token with its factory PIN and a key
// container, a certificate the emulator issued for that key, the user's answers to the installation's
// prompts, and what the container, "My", the PDFs and the resume state hold afterwards.
#pragma once
#include "platform/cert_support.h"  // first: httplib and OpenSSL before crypt32's macros

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/PinInput.h"
#include "app/Republish.h"
#include "common/Encoding.h"
#include "platform/crypt_support.h"
#include "platform/kernel.h"
#include "platform/user.h"
#include "support/ca_server.h"
#include "support/debug_lines.h"
#include "support/pdf_text.h"
#include "workflow_support.h"

namespace install_test {


inline std::string EncodedOf(PCCERT_CONTEXT cert) {
    return std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
}

// The installation's own questions: every box answered by its buttons (go on, OK), the new PIN's
// confirmation typed as the PIN box showed it, after a wrong one when asked to.
class InstallPrompts : public TPrompts {
public:
    int InsertToken(const std::string&) override { return 1; }
    int Pin(const std::string&, const std::string&, std::string*, std::string*) override { return 0; }
    int CheckedPin(const std::string&, HCRYPTPROV, DWORD, std::string* pin, std::string*) override {
        ++confirmations;
        *pin = wrongFirst && confirmations == 1 ? "0000000000" : NewPin();
        return 0;
    }
    int Message(const std::string& text, const std::string&, UINT type) override {
        boxes.push_back(workflow_test::Utf8(text));
        if (onBox) onBox(boxes.back());
        switch (type & MB_TYPEMASK) {
            case MB_CANCELTRYCONTINUE: return IDCONTINUE;
            case MB_ABORTRETRYIGNORE: return IDIGNORE;
            case MB_YESNO: return IDNO;
            default: return IDOK;
        }
    }
    // The documents folder is made: the picker is never needed.
    std::string ChooseFolder(const std::string& title) override {
        ADD_FAILURE() << "folder picker: " << workflow_test::Utf8(title);
        return "";
    }
    // The ten digits after "Ваш новый PIN код: " in the last box that showed one.
    std::string NewPin() const {
        const std::string mark = "Ваш новый PIN код: ";
        for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
            std::size_t at = box->find(mark);
            if (at != std::string::npos) return box->substr(at + mark.size(), 10);
        }
        return "";
    }
    std::vector<std::string> boxes;
    std::function<void(const std::string& box)> onBox;  // what the user does while the box is up
    int confirmations = 0;
    bool wrongFirst = false;
};

class InstallFixture : public ulko::test::CspTest {
protected:
    static constexpr const char* kSerial = "5A17";

    void SetUp() override {
        CspTest::SetUp();
        Settings("");
        platform::SetRootStoreConsent([](PCCERT_CONTEXT) { return true; });
        info.FIO = Cp1251("Иванов Иван Иванович");
        info.ID = 4711;
        info.RW_ID = 77;
        ulko::test::MakeTestToken("aks", kSerial);
        key = ulko::test::MakeContainer("install-key", PROV_GOST_2012_256, AT_KEYEXCHANGE, factory.c_str());
        cert = ulko::test::IssueForContainer(ca.server, key, PROV_GOST_2012_256, AT_KEYEXCHANGE, kSerial);
        ASSERT_NE(cert, nullptr);
        lines = std::make_unique<ulko::test::DebugLines>();
    }
    void TearDown() override {
        lines.reset();
        if (cert) CertFreeCertificateContext(cert);
        if (key) CryptReleaseContext(key, 0);
        platform::SetRootStoreConsent({});
        CspTest::TearDown();
    }

    // The installation's settings, with extra lines after them; the CA emulator is the internal server,
    // so the chain comes from it too.
    void Settings(const std::string& extra) {
        ulko::test::CheapPinKeys("print.to_pdf = 1\nca.internal_address = " + ca.Host() +
                                 "\nca.site_host = 192.0.2.1\n" + extra);
    }

    // The certificate the container's key holds, "" when none.
    std::string ContainerCertificate() {
        HCRYPTKEY handle = 0;
        EXPECT_TRUE(CryptGetUserKey(key, AT_KEYEXCHANGE, &handle));
        DWORD size = 0;
        std::string der;
        if (CryptGetKeyParam(handle, KP_CERTIFICATE, nullptr, &size, 0) && size > 0) {
            der.resize(size);
            EXPECT_TRUE(CryptGetKeyParam(handle, KP_CERTIFICATE, reinterpret_cast<BYTE*>(der.data()), &size, 0));
        }
        CryptDestroyKey(handle);
        return der;
    }

    // The container that "My"'s copy of the certificate links to, "" when it is not there or has no link.
    std::string LinkedContainer() {
        std::string linked;
        HCERTSTORE my = CertOpenSystemStoreA(0, "My");
        for (PCCERT_CONTEXT c = nullptr; my && (c = CertEnumCertificatesInStore(my, c));) {
            if (EncodedOf(c) != EncodedOf(cert)) continue;
            DWORD size = 0;
            if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
                std::vector<BYTE> block(size);
                CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size);
                const auto* link = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
                for (const char16_t* p = link->pwszContainerName; *p; ++p) linked += static_cast<char>(*p);
            } else {
                linked = "<no link>";
            }
        }
        CertCloseStore(my, 0);
        return linked;
    }
    std::string KeyContainer() { return ulko::test::ProvText(key, PP_UNIQUE_CONTAINER); }

    std::string Resume(const char16_t* value) {
        AnsiString out;
        ReadRepublishValue(u"5A17", value, &out);
        return out;
    }

    // The Linux paths of the PDF jobs printed so far, in order.
    std::vector<std::string> Pdfs() const {
        std::vector<std::string> out;
        std::string folder = std::string(platform::SystemRootDir()) + "/print";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) out.push_back(entry.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string PdfText(const std::string& pdf) { return ulko::test::PdfText(pdf); }

    // How often page was asked since the test began.
    int Asked(const std::string& page) const { return static_cast<int>(ca.server.Forms(page).size()); }

    // Neither an event the CA received, a form it was sent, a debug line nor a file under the root (the
    // PDFs read back as text too) holds one of the secrets.
    void ExpectNoSecretIn(const std::vector<std::string>& secrets) {
        std::vector<std::string> texts = workflow_test::EventsReceived(ca.server);
        for (const auto& request : ca.server.Requests()) texts.push_back(request.body);
        for (const std::string& line : lines->Lines()) texts.push_back(line);
        for (const std::string& text : texts)
            for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.base(), ec)) {
            if (!entry.is_regular_file()) continue;
            std::string bytes = ulko::test::ReadFile(entry.path().string());
            if (entry.path().extension() == ".pdf") bytes += PdfText(entry.path().string());
            for (const std::string& secret : secrets)
                EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
        }
    }

    workflow_test::TlsCa ca;
    _TARVO_INFO info;
    const std::string factory = DefaultUserPIN();
    HCRYPTPROV key = 0;
    PCCERT_CONTEXT cert = nullptr;
    std::unique_ptr<ulko::test::DebugLines> lines;
};

}  // namespace install_test
