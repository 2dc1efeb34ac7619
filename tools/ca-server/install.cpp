// "install/IsCertIssued.asp", "GetCertBits.asp", "GetCert.asp", "GetZayavl.asp", "SetCertPrinted.asp",
// "SetCertInstalled.asp", "SetCertTested.asp" and "PinChanged.asp".
#include "install.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <optional>

#include "docs.h"
#include "ossl.h"
#include "pages.h"

namespace caemu {
namespace {

// The type the install pages answer with unless Reply sets another; Answer converts the body to
// code page 1251 only while the type is still exactly this text. The DER certificate and the
// Base64 documents set their own types and go out unconverted.
const char* kWireType = "text/html; charset=windows-1251";

// The flags a record starts with: nothing printed, installed, tested or changed yet.
constexpr const char* kFlags[] = {"pending", "printed", "installed", "tested", "pin_changed"};

// A flag never recorded reads as "0", so a fresh record counts as issued, not printed, not
// installed and not tested.
std::string Flag(const std::map<std::string, std::string>& state, const char* name) {
    auto it = state.find(name);
    return it == state.end() ? "0" : it->second;
}

// Status bits: "0" at 1 while the documents are to be printed, "0" at 2 while the installed flag is awaited;
// the third tells whether the test signature came.
std::string Bits(const std::map<std::string, std::string>& state) {
    // A non-empty "bits" set through the control wins; otherwise the printed, installed and tested
    // flags are joined in that order, e.g. printed=1, installed=0 and tested unset give "100".
    auto it = state.find("bits");
    if (it != state.end() && !it->second.empty()) return it->second;
    return Flag(state, "printed") + Flag(state, "installed") + Flag(state, "tested");
}

bool IsBit(const std::string& v) { return v == "0" || v == "1"; }

void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

// Takes the oldest queued OpenSSL error, then clears the whole queue so that a later check does
// not report it again; the error text is appended in parentheses, or nothing when the queue was
// empty.
std::string Reason(const char* what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {0};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (e ? std::string(" (") + buf + ")" : std::string());
}

}  // namespace

std::string TestSignatureContent() {
    return ToCp1251("Тестирование средств подписи на рабочем месте проведено успешно.");
}

bool InstallPages::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    static const char* const kPages[] = {"install/iscertissued.asp",     "install/getcertbits.asp",
                                         "install/getcert.asp",          "install/getzayavl.asp",
                                         "install/setcertprinted.asp",   "install/setcertinstalled.asp",
                                         "install/setcerttested.asp",    "install/pinchanged.asp"};
    // Only an exact match with a listed name is served; the caller passes the page already in
    // lower case, as the header requires.
    bool served = false;
    for (const char* p : kPages) served = served || page == p;
    if (!served) return false;
    std::string type = kWireType;
    std::string body = Reply(page, req, &type);
    res.set_content(type == kWireType ? ToCp1251(body) : body, type);
    return true;
}

std::string InstallPages::Reply(const std::string& page, const httplib::Request& req, std::string* contentType) {
    // IsCertIssued names the token serial ID, every other page TSN; an empty serial finds no
    // record, so the page answers as not issued.
    std::string tsn = req.get_param_value(page == "install/iscertissued.asp" ? "ID" : "TSN");
    // Held from the lookup until the install state is written back, so two requests for one token
    // cannot both read the state and lose each other's flag.
    std::lock_guard g(lock_);
    auto record = tsn.empty() ? std::nullopt : store_->FindLatest("TSN", tsn);
    auto state = record ? store_->InstallState(record->number) : std::map<std::string, std::string>();
    // A kept record counts as issued only while its pending flag is not "1"; the control sets
    // pending to hold back a certificate that already exists.
    bool issued = record && Flag(state, "pending") != "1";
    if (page == "install/iscertissued.asp") return issued ? "OK" : "NO";
    if (!issued) return "NO\r\nСертификат для данного Token не выпущен.";
    if (page == "install/getcertbits.asp") return Bits(state);
    if (page == "install/getcert.asp") {
        // Base64 lines are the default; only cert_format=der set through the control sends the raw
        // DER bytes.
        if (state["cert_format"] != "der") return Base64Lines(record->certDer);
        *contentType = "application/octet-stream";
        return record->certDer;
    }
    if (page == "install/getzayavl.asp") {
        std::string err;
        std::string zip = Documents(*record, &err);
        // An empty zip is the failure signal; err then carries the reason into the reply.
        if (zip.empty()) return "NO\r\nДокументы не сформированы: " + err;
        *contentType = "text/plain; charset=windows-1251";
        return Base64Lines(zip);
    }
    if (page == "install/setcerttested.asp") return CheckTestSignature(*record, req.get_param_value("TestSign"));
    // Answer lets only the listed pages through, so the pages left here set printed, installed or
    // pin_changed.
    const char* flag = page == "install/setcertprinted.asp"     ? "printed"
                       : page == "install/setcertinstalled.asp" ? "installed"
                                                                 : "pin_changed";
    return SetFlag(record->number, flag, "1") ? "OK" : "NO\r\nОшибка Удостоверяющего Центра: признак не записан.";
}

std::string InstallPages::Documents(const IssuedRecord& record, std::string* err) {
    return ZipDocuments(PaperDocuments(record, pages_), err);
}

// The checks run in order and the first failure fixes the result text. Whatever the outcome, it is
// kept with the record as test_result, and tested becomes "1" only for "OK".
std::string InstallPages::CheckTestSignature(const IssuedRecord& record, const std::string& base64) {
    std::string der;
    std::string result = "OK";
    const auto* p = reinterpret_cast<const unsigned char*>(record.certDer.data());
    // A stored certificate that does not parse leaves cert null; that is reported only after the
    // message itself has passed.
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(record.certDer.size())));
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(nullptr, CMS_ContentInfo_free);
    if (base64.empty()) {
        result = "тестовая подпись не передана";
    } else if (!DecodeBase64(base64, &der)) {
        result = "тестовая подпись не является текстом Base64";
    } else {
        const auto* q = reinterpret_cast<const unsigned char*>(der.data());
        cms.reset(d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(der.size())));
        // Bytes left after the CMS structure make the message count as not CMS, rather than as a
        // valid one followed by junk.
        if (!cms || q != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
            result = Reason("тестовая подпись не является сообщением CMS");
    }
    if (result == "OK" && cert) {
        // Only the issued certificate may have signed, whatever the message carries; a detached signature
        // must be over the test text, an attached one must hold it.
        auto freeStack = [](STACK_OF(X509)* s) { sk_X509_free(s); };
        std::unique_ptr<STACK_OF(X509), decltype(freeStack)> signers(sk_X509_new_null(), freeStack);
        // The stack does not own the certificate: sk_X509_free frees only the stack, and cert
        // still frees the certificate.
        sk_X509_push(signers.get(), cert.get());
        std::string content = TestSignatureContent();
        bool detached = CMS_is_detached(cms.get()) == 1;
        std::unique_ptr<BIO, OsslFree> in(detached ? BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))
                                                   : nullptr);
        std::unique_ptr<BIO, OsslFree> out(BIO_new(BIO_s_mem()));
        // CMS_NOINTERN ignores certificates carried in the message, so only the issued certificate
        // can match; CMS_NO_SIGNER_CERT_VERIFY skips building its chain; CMS_BINARY keeps the
        // content bytes unconverted, so they compare with the 1251 text.
        if (CMS_verify(cms.get(), signers.get(), nullptr, in.get(), out.get(),
                       CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
            result = Reason("подпись не выполнена ключом выпущенного сертификата или повреждена");
        } else {
            char* data = nullptr;
            long n = BIO_get_mem_data(out.get(), &data);
            // For an attached signature this is the carried content; for a detached one it is the
            // given test text, which then always matches once verification passed.
            if (std::string(data ? data : "", n > 0 ? n : 0) != content)
                result = "подписан не тестовый текст";
        }
    } else if (result == "OK") {
        result = "сертификат записи повреждён";
    }
    // The state is read again so that the other flags survive the write.
    auto state = store_->InstallState(record.number);
    if (result == "OK") state["tested"] = "1";
    state["test_result"] = result;
    std::string err;
    store_->SetInstallState(record.number, state, &err);
    return result == "OK" ? "OK" : "NO\r\nТестовая подпись не принята: " + result;
}

// Reads the whole state, changes one entry and writes it all back, so the other flags and
// test_result are kept.
bool InstallPages::SetFlag(long number, const std::string& name, const std::string& value) {
    auto state = store_->InstallState(number);
    state[name] = value;
    std::string err;
    return store_->SetInstallState(number, state, &err);
}

void InstallPages::Control(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(lock_);
    auto record = store_->FindLatest("TSN", req.get_param_value("tsn"));
    if (!record) return Plain(res, 404, "no certificate issued for this token");
    auto state = store_->InstallState(record->number);
    // Any method other than GET is taken as an update.
    if (req.method == "GET") {
        std::string out = "number=" + std::to_string(record->number) + "\n";
        for (const char* flag : kFlags) out += std::string(flag) + "=" + Flag(state, flag) + "\n";
        out += "test_result=" + EscapeField(state["test_result"]) + "\nbits=" + Bits(state) + "\n";
        return Plain(res, 200, out);
    }
    // Values are checked into the in-memory copy; a 400 returns before the write, so one bad value
    // leaves the stored state unchanged.
    for (const char* flag : kFlags) {
        if (!req.has_param(flag)) continue;
        if (!IsBit(req.get_param_value(flag))) return Plain(res, 400, std::string(flag) + " is 0 or 1");
        state[flag] = req.get_param_value(flag);
    }
    if (req.has_param("bits")) {
        std::string bits = req.get_param_value("bits");
        // An empty value clears the override, since Bits then falls back to the flags.
        state["bits"] = bits;
    }
    if (req.has_param("cert_format")) {
        std::string format = req.get_param_value("cert_format");
        if (format != "base64" && format != "der") return Plain(res, 400, "cert_format is base64 or der");
        state["cert_format"] = format;
    }
    std::string err;
    if (!store_->SetInstallState(record->number, state, &err)) return Plain(res, 500, err);
    Plain(res, 200, "OK");
}

void InstallPages::SetDocumentOptions(const httplib::Request& req, httplib::Response& res) {
    // atoi gives 0 for a missing or non-numeric value, which the range check refuses.
    int pages = std::atoi(req.get_param_value("pages").c_str());
    if (pages < 1 || pages > 1000) return Plain(res, 400, "pages is 1 to 1000");
    std::lock_guard g(lock_);
    pages_ = pages;
    Plain(res, 200, "OK");
}

void InstallPages::ServeDocuments(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(lock_);
    auto record = store_->FindLatest("TSN", req.get_param_value("tsn"));
    if (!record) return Plain(res, 404, "no certificate issued for this token");
    std::string err;
    std::string zip = Documents(*record, &err);
    if (zip.empty()) return Plain(res, 500, err);
    res.set_content(zip, "application/zip");
}

// Only the page count returns to 1; the install state kept with the records stays.
void InstallPages::Reset() {
    std::lock_guard g(lock_);
    pages_ = 1;
}

}  // namespace caemu
