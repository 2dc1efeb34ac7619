// The CA's request pages: "install/CanRequest.asp" and "install/PutRequest2.asp", and the root certificate.
#include "pages.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

#include "policy.h"

namespace caemu {
namespace {

const char* kWireType = "text/html; charset=windows-1251";

// The form fields the CA keeps with an issued certificate; anything else a client sends is not stored.
constexpr const char* kKeptFields[] = {"N", "P_N", "P_V", "P_V_D", "TSN", "UN"};

bool DecodeBase64(const std::string& text, std::string* out) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx || text.size() > (1u << 26)) return false;
    out->assign(text.size() / 4 * 3 + 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out->data());
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx.get());
    if (EVP_DecodeUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), dst + n, &tail) != 1)
        return false;
    out->resize(n + tail);
    return !out->empty();
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The whole input must be one request: trailing bytes are as bad as a broken structure.
Req ParseRequest(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (req && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) req.reset();
    return req;
}

void Reply(httplib::Response& res, const std::string& utf8) { res.set_content(ToCp1251(utf8), kWireType); }

}  // namespace

std::string ToCp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char* dst = out.data();
    bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!ok) return utf8;
    out.resize(out.size() - outLeft);
    return out;
}

CaPages::CaPages(std::unique_ptr<Authority> ca, std::string caError) : ca_(std::move(ca)), caError_(std::move(caError)) {
    if (ca_) store_ = std::make_unique<IssuedStore>(ca_->Dir() + "/issued");
}

void CaPages::SetRule(const std::string& field, const std::string& value, const std::string& reply) {
    std::lock_guard g(lock_);
    rules_[{field, field == "*" ? "" : value}] = reply;
}

void CaPages::ClearRules() {
    std::lock_guard g(lock_);
    rules_.clear();
}

std::string CaPages::RuleReply(const httplib::Request& req) {
    std::lock_guard g(lock_);
    for (const auto& [key, reply] : rules_)
        if (key.first != "*" && req.has_param(key.first) && req.get_param_value(key.first) == key.second) return reply;
    auto fallback = rules_.find({"*", ""});
    return fallback != rules_.end() ? fallback->second : "OK";
}

bool CaPages::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    bool served = page == "install/canrequest.asp" || page == "install/putrequest2.asp" || page == "certificates/root.cer";
    if (!served) return false;
    if (!ca_) {
        res.status = 503;
        Reply(res, "Удостоверяющий Центр недоступен: " + caError_);
    } else if (page == "install/canrequest.asp") {
        Reply(res, RuleReply(req));
    } else if (page == "install/putrequest2.asp") {
        Reply(res, Submit(req));
    } else {
        res.set_content(ca_->RootDer(), "application/pkix-cert");
    }
    return true;
}

std::string CaPages::Submit(const httplib::Request& req) {
    if (req.get_param_value("TSN").empty()) return "Ошибка: не передан серийный номер Token.";
    if (req.get_param_value("N").empty()) return "Ошибка: не передан номер регистрационной записи.";
    std::string allowed = RuleReply(req);
    if (allowed.compare(0, 2, "OK") != 0) return allowed;
    std::string text = req.get_param_value("REQ");
    if (text.empty()) return "Ошибка: запрос на сертификат не передан.";
    std::string der;
    if (!DecodeBase64(text, &der)) return "Ошибка: запрос на сертификат не является текстом Base64.";
    Req request = ParseRequest(der);
    if (!request) return "Ошибка: запрос на сертификат не является запросом PKCS#10 (неверная структура DER).";
    std::string refusal = RefusalOf(request.get());
    if (!refusal.empty()) return refusal;
    std::string err;
    std::string cert = ca_->Issue(request.get(), &err);
    std::map<std::string, std::string> fields;
    for (const char* name : kKeptFields)
        if (req.has_param(name)) fields[name] = req.get_param_value(name);
    long number = cert.empty() ? 0 : store_->Add(fields, der, cert, &err);
    if (number == 0) {
        std::fprintf(stderr, "ca-server: %s\n", err.c_str());
        return "Ошибка Удостоверяющего Центра: сертификат не выпущен.";
    }
    return "OK\r\nЗапрос на сертификат принят. Номер запроса: " + std::to_string(number);
}

void CaPages::ServeIssued(const httplib::Request& req, httplib::Response& res) {
    auto record = store_ ? store_->FindLatest(req.get_param_value("field"), req.get_param_value("value"))
                         : std::nullopt;
    if (!record) {
        res.status = 404;
        res.set_content("none", "text/plain");
        return;
    }
    std::string out = "number=" + std::to_string(record->number) + "\n";
    for (const auto& [name, value] : record->fields) out += "field." + name + "=" + EscapeField(value) + "\n";
    out += "request=" + Hex(record->requestDer) + "\n";
    out += "cert=" + Hex(record->certDer) + "\n";
    res.set_content(out, "text/plain");
}

}  // namespace caemu
