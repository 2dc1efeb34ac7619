// The certificate and hashed-data components with a certificate of the emulator's GOST CA and the
// hashes that OpenSSL computes for the same bytes.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>

#include "platform/cert_support.h"
#include "platform/com_support.h"

namespace {

using namespace ulko::test;

// COM is set up after the provider fixture and torn down before it, one apartment per test.
class Capicom : public CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    }
    void TearDown() override {
        CoUninitialize();
        CspTest::TearDown();
    }
};

std::string OpensslBase64Lines(const std::string& der) {
    // EVP_EncodeBlock writes unbroken Base64 plus a terminator and returns the length without it;
    // 4 × ceil(n/3) + 1 is room for both.
    std::string flat(4 * ((der.size() + 2) / 3) + 1, '\0');
    flat.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(flat.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size())));
    std::string lines;
    // The text is cut into 64-character lines, each ending in CRLF; 100 bytes of DER give 136
    // characters, so lines of 64, 64 and 8.
    for (std::size_t i = 0; i < flat.size(); i += 64) lines += flat.substr(i, 64) + "\r\n";
    return lines;
}

// A byte-for-unit copy, right only for ASCII such as Base64 and hexadecimal text.
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST_F(Capicom, CertificateImportAndExportRoundTrips) {
    MakeTestToken("aks", "S1", kPin);
    CaServer ca;
    HCRYPTPROV prov = MakeContainer("c1", PROV_GOST_2012_256);
    std::string der;
    // Only the DER bytes are kept; the context and provider are released before any COM object is
    // made.
    PCCERT_CONTEXT issued = IssueForContainer(ca, prov, PROV_GOST_2012_256, AT_KEYEXCHANGE, "c1", &der);
    ASSERT_NE(issued, nullptr);
    CertFreeCertificateContext(issued);
    CryptReleaseContext(prov, 0);

    IDispatch* cert = Create(u"CAPICOM.Certificate");
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(Call(cert, u"Import", DISPATCH_METHOD, {Var::Bytes(der)}), S_OK);
    Var base64, binary, defaulted;
    // Export 0 gives the CRLF-lined Base64, 1 the raw DER, and no argument the same as 0.
    ASSERT_EQ(Call(cert, u"Export", DISPATCH_METHOD, {Var(0)}, &base64), S_OK);
    EXPECT_EQ(base64.Text(), Widen(OpensslBase64Lines(der)));
    ASSERT_EQ(Call(cert, u"Export", DISPATCH_METHOD, {Var(1)}, &binary), S_OK);
    EXPECT_EQ(binary.ByteText(), der);
    ASSERT_EQ(Call(cert, u"Export", DISPATCH_METHOD, {}, &defaulted), S_OK);
    EXPECT_EQ(defaulted.Text(), base64.Text());

    // The Base64 text, in armour or on one line, gives the same certificate back.
    std::string oneLine = OpensslBase64Lines(der);
    for (std::size_t at; (at = oneLine.find("\r\n")) != std::string::npos;) oneLine.erase(at, 2);
    for (const std::u16string& text :
         {base64.Text(), Widen(oneLine),
          u"-----BEGIN CERTIFICATE-----\n" + Widen(OpensslBase64Lines(der)) + u"-----END CERTIFICATE-----\n"}) {
        IDispatch* again = Create(u"CAPICOM.Certificate");
        ASSERT_EQ(Call(again, u"Import", DISPATCH_METHOD, {Var(text)}), S_OK);
        Var back;
        ASSERT_EQ(Call(again, u"Export", DISPATCH_METHOD, {Var(1)}, &back), S_OK);
        EXPECT_EQ(back.ByteText(), der);
        again->Release();
    }

    // Bad input is a server exception; the object keeps the certificate it had.
    EXCEPINFO info{};
    EXPECT_EQ(Call(cert, u"Import", DISPATCH_METHOD, {Var(u"MIIB*garbage")}, nullptr, &info), DISP_E_EXCEPTION);
    EXPECT_TRUE(FAILED(info.scode));
    // The deferred fill-in, when set, must run before the strings are read; the caller frees both
    // BSTRs afterwards.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    EXPECT_EQ(std::u16string(info.bstrSource), u"CAPICOM.Certificate");
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    EXPECT_EQ(Call(cert, u"Import", DISPATCH_METHOD, {Var::Bytes(der.substr(0, 100))}), DISP_E_EXCEPTION);
    Var still;
    ASSERT_EQ(Call(cert, u"Export", DISPATCH_METHOD, {Var(1)}, &still), S_OK);
    EXPECT_EQ(still.ByteText(), der);
    EXPECT_EQ(Call(cert, u"Export", DISPATCH_METHOD, {Var(7)}), DISP_E_EXCEPTION);
    cert->Release();

    IDispatch* empty = Create(u"CAPICOM.Certificate");
    EXCEPINFO blank{};
    EXPECT_EQ(Call(empty, u"Export", DISPATCH_METHOD, {Var(0)}, nullptr, &blank), DISP_E_EXCEPTION);
    // Exporting from an object that never imported a certificate fails with OLE_E_BLANK in the
    // exception's scode.
    EXPECT_EQ(blank.scode, OLE_E_BLANK);
    if (blank.pfnDeferredFillIn) blank.pfnDeferredFillIn(&blank);
    SysFreeString(blank.bstrSource);
    SysFreeString(blank.bstrDescription);
    empty->Release();
}

// What openssl dgst prints for the file, in upper case.
std::string OpensslDigest(const char* option, const std::string& path) {
    std::string command = std::string("openssl dgst -engine gost ") + option + " " + path + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (p && std::fgets(buffer, sizeof buffer, p)) out += buffer;
    if (p) pclose(p);
    // openssl dgst ends its line with "= " and the hexadecimal digest, so the text after the last
    // "= " is kept and upper-cased to match the component's output.
    std::string hex = out.substr(out.rfind("= ") + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

TEST_F(Capicom, HashedDataAgreesWithOpenssl) {
    std::string data(1 << 20, '\0');
    // A mebibyte of bytes from i × 7 + (i >> 9), cut to char, so the data differs along its length
    // and both runs below see different bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
    const std::string path = root_.base() + "/data.bin";
    std::ofstream(path, std::ios::binary) << data;
    struct Row {
        LONG algorithm;
        const char* option;
    };
    // Each row pairs the component's algorithm number with the openssl option for the same hash.
    const Row rows[] = {{0, "-sha1"},           {3, "-md5"},           {4, "-sha256"},        {6, "-sha512"},
                        {100, "-md_gost94"}, {101, "-md_gost12_256"}, {102, "-md_gost12_512"}};
    IDispatch* hashed = Create(u"CAPICOM.HashedData");
    ASSERT_NE(hashed, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        ASSERT_EQ(Call(hashed, u"Algorithm", DISPATCH_PROPERTYPUT, {Var(row.algorithm)}), S_OK);
        // Two calls hash one run of bytes.
        ASSERT_EQ(Call(hashed, u"Hash", DISPATCH_METHOD, {Var::Bytes(data.substr(0, 1000))}), S_OK);
        // The lower-case name must reach the same method, so dispatch names are matched without
        // case.
        ASSERT_EQ(Call(hashed, u"hash", DISPATCH_METHOD, {Var::Bytes(data.substr(1000))}), S_OK);
        Var value;
        ASSERT_EQ(Call(hashed, u"Value", DISPATCH_PROPERTYGET, {}, &value), S_OK);
        EXPECT_EQ(value.Text(), Widen(OpensslDigest(row.option, path)));
        // The next hash starts afresh.
        ASSERT_EQ(Call(hashed, u"Hash", DISPATCH_METHOD, {Var::Bytes(data)}), S_OK);
        Var again;
        ASSERT_EQ(Call(hashed, u"Value", DISPATCH_PROPERTYGET, {}, &again), S_OK);
        EXPECT_EQ(again.Text(), value.Text());
    }
    Var algorithm;
    ASSERT_EQ(Call(hashed, u"Algorithm", DISPATCH_PROPERTYGET, {}, &algorithm), S_OK);
    // The last row's algorithm is still set after the loop.
    EXPECT_EQ(algorithm.v.lVal, 102);
    EXPECT_EQ(Call(hashed, u"Algorithm", DISPATCH_PROPERTYPUT, {Var(1)}), DISP_E_EXCEPTION);  // MD2 is not offered
    hashed->Release();
}

}  // namespace
