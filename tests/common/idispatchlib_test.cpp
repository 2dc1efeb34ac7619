// Late-bound calls on the layer's components: the TError texts and codes, the holder's guards, and the
// CAPICOM bridges with a GOST certificate that OpenSSL makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/IDispatchLib.h"
#include "support/test_root.h"

namespace {

static_assert(!std::is_copy_constructible_v<TMyComPtr> && !std::is_copy_assignable_v<TMyComPtr>);

class ComCalls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
    ulko::test::TempRoot root_;
};

std::string Sys(HRESULT hr) { return GetSystemErrorMessage(static_cast<DWORD>(hr), false); }

// Runs the call and gives the TError it threw; fails the test when none was thrown.
template <typename F>
TError Thrown(F call) {
    try {
        call();
    } catch (const TError& e) {
        return e;
    }
    ADD_FAILURE() << "no TError";
    return TError(S_OK, nullptr, nullptr);
}

// An object that records what Invoke was handed and answers as a test sets it up.
class Recorder final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *out = this;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID* ids) override {
        ids[0] = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, const IID&, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* info, UINT*) override {
        args.clear();
        for (UINT i = 0; i < params->cArgs; ++i) args.push_back(params->rgvarg[i].lVal);
        named.assign(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs);
        if (result) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(u"");
        }
        if (!fail) return S_OK;
        // The texts straight in the EXCEPINFO, each a BSTR the caller must free.
        info->wCode = wCode;
        info->scode = scode;
        info->bstrSource = SysAllocString(u"Test.Server");
        info->bstrDescription = description ? SysAllocString(description) : nullptr;
        info->bstrHelpFile = SysAllocString(u"help.chm");
        return DISP_E_EXCEPTION;
    }
    ULONG refs = 1;
    std::vector<LONG> args;
    std::vector<DISPID> named;
    bool fail = false;
    WORD wCode = 0;
    SCODE scode = 0;
    const char16_t* description = u"Сбой сервера";
};

TEST_F(ComCalls, TErrorTextsAndCodes) {
    TMyComPtr hashed;
    hashed.CreateObject(u"CAPICOM.HashedData");
    TError unknown = Thrown([&] { hashed.CallMethod(u"NoSuchMember"); });
    EXPECT_EQ(unknown.Message, "NoSuchMember. OLE error: " + Sys(DISP_E_UNKNOWNNAME));
    EXPECT_EQ(unknown.Code, static_cast<int>(0x80020006));

    // The component's exception: its source and description, its code.
    TError server = Thrown([&] { hashed.GetProperty(u"Value"); });
    EXPECT_EQ(server.Message, Cp1251("Value. Ошибка в CAPICOM.HashedData: Нет данных для хеширования."));
    EXPECT_EQ(server.Code, OLE_E_BLANK);

    Recorder rec;
    TMyComPtr holder;
    TMyComPtr::Attach(&holder, &rec);
    rec.fail = true;
    rec.wCode = 1001;
    TError withWCode = Thrown([&] { holder.CallMethod(u"Run"); });
    EXPECT_EQ(withWCode.Message, Cp1251("Run. Ошибка в Test.Server: Сбой сервера"));
    EXPECT_EQ(withWCode.Code, 1001);
    // Neither wCode nor scode: the code stays a failure rather than 0, which callers read as success.
    rec.wCode = 0;
    rec.description = nullptr;
    TError noCode = Thrown([&] { holder.CallMethod(nullptr); });
    EXPECT_EQ(noCode.Message, Cp1251(". Ошибка в Test.Server: ") + "Undefined OLE Exception: " + Sys(DISP_E_EXCEPTION));
    EXPECT_EQ(noCode.Code, DISP_E_EXCEPTION);
    rec.scode = E_ACCESSDENIED;
    EXPECT_EQ(Thrown([&] { holder.CallMethod(u"Run"); }).Code, E_ACCESSDENIED);
}

TEST_F(ComCalls, HolderGuardsAndArgumentOrder) {
    TMyComPtr empty;
    TError none = Thrown([&] { empty.CallMethod(u"Export"); });
    EXPECT_EQ(none.Code, E_POINTER);
    EXPECT_EQ(none.Message, "Export. OLE error: " + Sys(E_POINTER));

    Recorder rec;
    {
        TMyComPtr holder;
        TMyComPtr::Attach(&holder, &rec);
        TMyComPtr::Attach(&holder, nullptr);  // a full holder stays as it is
        EXPECT_EQ(rec.refs, 2u);
        TVAR_ARGS three;
        for (int v : {1, 2, 3}) three.Add(Variant(v));
        holder.CallMethod(u"Three", &three);
        EXPECT_EQ(rec.args, (std::vector<LONG>{3, 2, 1}));
        EXPECT_TRUE(rec.named.empty());

        TVAR_ARGS one;
        one.Add(Variant(7));
        holder.PutProperty(u"P", &one);
        EXPECT_EQ(rec.named, std::vector<DISPID>{DISPID_PROPERTYPUT});
        holder.PutRefProperty(u"P", &one);
        EXPECT_EQ(rec.named, std::vector<DISPID>{DISPID_PROPERTYPUT});
        // A put names every argument as the value: only one can be meant.
        EXPECT_EQ(Thrown([&] { holder.PutProperty(u"P", &three); }).Code, DISP_E_BADPARAMCOUNT);
        EXPECT_EQ(Thrown([&] { holder.PutProperty(u"P", nullptr); }).Code, DISP_E_BADPARAMCOUNT);

        // Failed calls leave their texts in the holder; each next call and the end free them.
        rec.fail = true;
        for (int i = 0; i < 3; ++i) Thrown([&] { holder.CallMethod(u"Run"); });
    }
    EXPECT_EQ(rec.refs, 1u);

    // A second object replaces the first, whose reference goes.
    TMyComPtr twice;
    twice.CreateObject(u"CAPICOM.Certificate");
    IDispatch* first = twice.GetDispatch();
    first->AddRef();
    twice.CreateObject(u"CAPICOM.Certificate");
    EXPECT_NE(twice.GetDispatch(), first);
    EXPECT_EQ(first->Release(), 0u);

    try {
        twice.CreateObject(u"No.Such.Class");
        ADD_FAILURE() << "created";
    } catch (const EOleException& e) {
        EXPECT_EQ(e.ErrorCode, CO_E_CLASSSTRING);
        EXPECT_EQ(e.Message, Sys(CO_E_CLASSSTRING));
    }
    EXPECT_NE(twice.GetDispatch(), nullptr);  // the holder keeps what it had
}

TEST_F(ComCalls, ClassLibraryStringsBecomeBstrs) {
    VARIANT out;
    VariantInit(&out);
    ToOleVariant(Variant(Cp1251("Привет")), &out);
    ASSERT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(out.bstrVal), u"Привет");
    ToOleVariant(Variant(UnicodeString(u"Ёж")), &out);
    EXPECT_EQ(std::u16string(out.bstrVal), u"Ёж");
    ToOleVariant(Variant(5), &out);
    EXPECT_EQ(out.vt, VT_I4);
    VariantClear(&out);
    AnsiString text;
    EXPECT_TRUE(Variant(-12).ToString(&text));
    EXPECT_EQ(text, "-12");
    int n = 0;
    EXPECT_TRUE(Variant(AnsiString(" 42")).ToInt(&n));
    EXPECT_EQ(n, 42);
    EXPECT_FALSE(Variant(AnsiString("4x")).ToInt(&n));
}

// A self-signed GOST 2012-256 certificate in DER, made by OpenSSL in the test's folder.
std::string GostCertificate(const std::string& folder) {
    const std::string der = folder + "/cert.der";
    const std::string command = "openssl req -x509 -engine gost -newkey gost2012_256 -pkeyopt paramset:A -subj /CN=Test "
                                "-days 30 -nodes -keyout " + folder + "/key.pem -outform DER -out " + der +
                                " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(der, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(ComCalls, CapicomBridgesRoundTripAGostCertificate) {
    const std::string der = GostCertificate(root_.base());
    ASSERT_FALSE(der.empty());
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    TMyComPtr capicom;
    capicom.CreateObject(u"CAPICOM.Certificate");
    std::string err;
    ASSERT_EQ(ContextToCapicomCert(cert, &capicom, &err), 0) << err;
    PCCERT_CONTEXT back = CapicomCertToContext(&capicom, &err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->pbCertEncoded), back->cbCertEncoded), der);
    CertFreeCertificateContext(back);

    EXPECT_EQ(ContextToCapicomCert(nullptr, &capicom, &err), 1);
    // An object without Import: the late-bound failure is result 4 with its text.
    TMyComPtr hashed;
    hashed.CreateObject(u"CAPICOM.HashedData");
    err.clear();
    EXPECT_EQ(ContextToCapicomCert(cert, &hashed, &err), 4);
    EXPECT_NE(err.find("Import. OLE error: "), std::string::npos) << err;
    CertFreeCertificateContext(cert);

    // An empty certificate object raises; an object that exports an empty text gives NULL and a text.
    TMyComPtr blank;
    blank.CreateObject(u"CAPICOM.Certificate");
    EXPECT_EQ(Thrown([&] { CapicomCertToContext(&blank, &err); }).Code, OLE_E_BLANK);
    Recorder rec;
    TMyComPtr exportsNothing;
    TMyComPtr::Attach(&exportsNothing, &rec);
    err.clear();
    EXPECT_EQ(CapicomCertToContext(&exportsNothing, &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("CapicomCertToContext. "), 0), 0u) << err;
}

}  // namespace
