// Late-bound calls through IDispatch and the CAPICOM certificate bridges.
#include "common/IDispatchLib.h"

#include <cstring>

#include "common/Base64.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

namespace {

std::string NameText(const WCHAR* name) {
    // A null name gives "", so the message then starts with ". ".
    if (!name) return {};
    TLocalFree<char> ansi(WideToAnsiAlloc(name));
    return ansi.Get() ? std::string(ansi.Get()) : std::string();
}

std::string BstrText(BSTR text) {
    // A null or empty BSTR gives "" without any conversion.
    if (!text || !*text) return {};
    TLocalFree<char> ansi(WideToAnsiAlloc(text));
    return ansi.Get() ? std::string(ansi.Get()) : std::string();
}

// The certificate from the Base64 text that Export gives, with the certificate helpers' texts. Only Base64
// is read: a zero-terminated text is what those helpers take for text, since DER always holds zero bytes.
PCCERT_CONTEXT CertFromText(const char* text, std::string* err) {
    // The DER bytes are read back from the same buffer the decoder is given, so the const text is
    // copied into a writable buffer first.
    std::string copy(text);
    int stop = 0;
    const int n = base64_decode(copy.data(), static_cast<int>(copy.size()), &stop);
    // A negative length or a nonzero stop value is taken as a failed decode.
    if (n < 0 || stop != 0) {
        SetErrorOrLog(err, Cp1251("GetCertContext. Ошибка перекодировки из BASE64."));
        return nullptr;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(copy.data()),
                                                       static_cast<DWORD>(n));
    if (!cert) SetErrorOrLog(err, Cp1251("GetCertContext. Ошибка создания файла сертификата."));
    return cert;
}

}  // namespace

TError::TError(HRESULT hr, EXCEPINFO* info, const WCHAR* name) {
    Message = NameText(name) + ". ";
    // Any HRESULT other than DISP_E_EXCEPTION leaves the EXCEPINFO unread: the system text of hr
    // becomes the message and hr the code.
    if (hr != DISP_E_EXCEPTION) {
        Message += "OLE error: " + GetSystemErrorMessage(static_cast<DWORD>(hr), false);
        Code = hr;
        return;
    }
    if (info && info->pfnDeferredFillIn) {
        // The deferred fill-in runs once and is then cleared, so a second TError built on the same
        // EXCEPINFO does not call it again.
        info->pfnDeferredFillIn(info);
        info->pfnDeferredFillIn = nullptr;
    }
    const std::string source = info ? BstrText(info->bstrSource) : std::string();
    const std::string description = info ? BstrText(info->bstrDescription) : std::string();
    if (!source.empty()) Message += Cp1251("Ошибка в ") + source + ": ";
    Message += !description.empty() ? description
                                    : "Undefined OLE Exception: " + GetSystemErrorMessage(static_cast<DWORD>(hr), false);
    // wCode is preferred over scode; with no EXCEPINFO both count as 0.
    Code = info ? (info->wCode ? info->wCode : info->scode) : 0;
    // Callers report the code as their own result, where 0 means success.
    if (Code == 0) Code = hr;
}

// A zeroed EXCEPINFO lets the first ClearExcepInfo pass null strings, which SysFreeString ignores.
TMyComPtr::TMyComPtr() { std::memset(&excepInfo, 0, sizeof excepInfo); }

TMyComPtr::~TMyComPtr() {
    ClearExcepInfo();
    if (disp) disp->Release();
}

void TMyComPtr::ClearExcepInfo() {
    SysFreeString(excepInfo.bstrSource);
    SysFreeString(excepInfo.bstrDescription);
    SysFreeString(excepInfo.bstrHelpFile);
    // Zeroing after the frees keeps the next clear or the destructor from freeing the same strings
    // twice.
    std::memset(&excepInfo, 0, sizeof excepInfo);
}

void TMyComPtr::CreateObject(const WCHAR* progId) {
    CLSID id{};
    OleCheck(CLSIDFromProgID(progId, &id));
    IDispatch* made = nullptr;
    OleCheck(CoCreateInstance(id, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&made)));
    // The class id and object are stored only after both calls succeeded, so a failure leaves the
    // held object and clsid as they were.
    clsid = id;
    if (disp) disp->Release();
    disp = made;
}

void TMyComPtr::Invoke(const WCHAR* name, WORD flags, TVAR_ARGS* args, Variant* result) {
    // The previous call's state is reset first, so after a throw excepInfo, argErr and lastResult
    // describe this call alone.
    lastResult = S_OK;
    ClearExcepInfo();
    argErr = 0;
    // *result is emptied before any check, so a throwing call never leaves an earlier value in it.
    if (result) *result = Variant();
    if (!disp) throw TError(E_POINTER, nullptr, name);
    const int count = args ? args->Count() : 0;
    const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
    if (put && count != 1) throw TError(DISP_E_BADPARAMCOUNT, nullptr, name);

    std::vector<Variant> values;
    for (int i = 0; i < count; ++i) values.push_back(args->Item(i));
    lastResult = InvokeByName(disp, name, flags, values, result, &excepInfo, &argErr);
    // Any result other than S_OK throws, carrying the EXCEPINFO the server filled in.
    if (lastResult != S_OK) throw TError(lastResult, &excepInfo, name);
}

void TMyComPtr::CallMethod(const WCHAR* name, TVAR_ARGS* args) { Invoke(name, DISPATCH_METHOD, args, nullptr); }

Variant TMyComPtr::CallFunction(const WCHAR* name, TVAR_ARGS* args) {
    Variant result;
    Invoke(name, DISPATCH_METHOD, args, &result);
    return result;
}

Variant TMyComPtr::GetProperty(const WCHAR* name, TVAR_ARGS* args) {
    Variant result;
    Invoke(name, DISPATCH_PROPERTYGET, args, &result);
    return result;
}

void TMyComPtr::PutProperty(const WCHAR* name, TVAR_ARGS* args) { Invoke(name, DISPATCH_PROPERTYPUT, args, nullptr); }

void TMyComPtr::PutRefProperty(const WCHAR* name, TVAR_ARGS* args) {
    Invoke(name, DISPATCH_PROPERTYPUTREF, args, nullptr);
}

void TMyComPtr::Attach(TMyComPtr* holder, IDispatch* object) {
    if (!holder || holder->disp || !object) return;
    // The holder's destructor releases the object, and the reference taken here balances that
    // release.
    object->AddRef();
    holder->disp = object;
}

PCCERT_CONTEXT CapicomCertToContext(TMyComPtr* capicomCertificate, std::string* err) {
    TVAR_ARGS args;
    args.Add(Variant(0));  // CAPICOM_ENCODE_BASE64
    Variant text = capicomCertificate->CallFunction(u"Export", &args);
    // A result that is not a BSTR yields no text and so counts as no certificate.
    TLocalFree<char> ansi(text.Type() == VT_BSTR ? WideToAnsiAlloc(text.Ole().bstrVal) : nullptr);
    // An object that exports nothing (or not a text) holds no certificate.
    if (!ansi.Get() || !*ansi.Get()) {
        SetErrorOrLog(err, Cp1251("CapicomCertToContext. Объект CAPICOM не вернул сертификат."));
        return nullptr;
    }
    return CertFromText(ansi.Get(), err);
}

int ContextToCapicomCert(PCCERT_CONTEXT cert, TMyComPtr* capicomCertificate, std::string* err) {
    if (!cert) {
        SetErrorOrLog(err, Cp1251("ContextToCapicomCert. Сертификат не задан."));
        return 1;
    }
    // A failed encode returns 1; err is passed to the encoder for its own text.
    TLocalFree<char> base64(base64_encode(cert->pbCertEncoded, cert->cbCertEncoded, true, err));
    if (!base64.Get()) return 1;
    try {
        TVAR_ARGS args;
        BSTR text = AnsiToBSTR(base64.Get());
        // An empty conversion is freed here, since it never reaches the argument list.
        if (!text || !*text) {
            SysFreeString(text);
            SetErrorOrLog(err, Cp1251("ContextToCapicomCert. Не удалось преобразовать текст сертификата."));
            return 2;
        }
        args.Add(Variant::FromBstr(text));
        capicomCertificate->CallMethod(u"Import", &args);
        return 0;
    } catch (const EOleException& e) {
        SetErrorOrLog(err, e.Message, static_cast<DWORD>(e.ErrorCode), ErrorLookup::OleError);
        return 3;
    } catch (const TError& e) {
        SetErrorOrLog(err,
                      Cp1251("ContextToCapicomCert. Не удалось загрузить сертификат в объект CAPICOM.\r\nДоп. инфо: ") +
                          e.Message,
                      static_cast<DWORD>(e.Code), ErrorLookup::OleError);
        return 4;
    } catch (...) {
        SetErrorOrLog(err, Cp1251("ContextToCapicomCert. Неизвестная ошибка загрузки сертификата в объект CAPICOM."),
                      0, ErrorLookup::OleError);
        return 4;
    }
}
