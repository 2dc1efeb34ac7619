// The CA's request pages ("install/CanRequest.asp", "install/PutRequest2.asp"), its chain ("certificates/...")
// and its revocation lists ("crl/...").
#include "pages.h"

#include <iconv.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <optional>

#include <cstdio>

#include "policy.h"

namespace caemu {
namespace {

// Every page text is written in UTF-8 here and converted to Windows-1251 by Reply before it goes
// out.
const char* kWireType = "text/html; charset=windows-1251";

// The form fields the CA keeps with an issued certificate; anything else a client sends is not stored.
constexpr const char* kKeptFields[] = {"N", "P_N", "P_V", "P_V_D", "TSN", "UN"};

// The lists by page: the DER name and the Base64 one.
struct ListPage {
    const char* der;
    const char* text;
    ListOf which;
};
// A list is reached by either name; the .b64 name also forces the Base64 form in Answer.
constexpr ListPage kListPages[] = {{"crl/root.crl", "crl/root.b64", ListOf::Root},
                                   {"crl/ca1.crl", "crl/ca1.b64", ListOf::Issuing}};

void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

// The whole input must be one request: trailing bytes are as bad as a broken structure.
Req ParseRequest(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    // d2i moves p past what it read, so a p short of the end means leftover bytes, and the parsed
    // request is dropped.
    if (req && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) req.reset();
    return req;
}

void Reply(httplib::Response& res, const std::string& utf8) { res.set_content(ToCp1251(utf8), kWireType); }

}  // namespace

namespace {

// Text from one code page to another; bytes that do not convert leave the text as it was.
std::string Convert(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    // Three output bytes per input byte is enough for the two directions used: a Windows-1251
    // character takes at most three bytes in UTF-8, and the other way only shrinks.
    std::string out(text.size() * 3, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size(), outLeft = out.size();
    char* dst = out.data();
    // One call converts the whole text; an unconvertible or incomplete sequence makes iconv return
    // -1, and then the input comes back unchanged rather than half converted.
    bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!ok) return text;
    // outLeft is the room left unused, so the string shrinks to what was written.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

bool DecodeBase64(const std::string& text, std::string* out) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    // Text over 1 << 26 characters is refused before decoding, which also keeps its size within
    // the int passed below.
    if (!ctx || text.size() > (1u << 26)) return false;
    // Four characters decode to at most three bytes; the extra three cover a last group without
    // padding, e.g. 8 characters get 9 bytes of room.
    out->assign(text.size() / 4 * 3 + 3, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out->data());
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx.get());
    // The decoder passes over line breaks, so the CR LF lines of Base64Lines decode as well; a
    // negative result means a character outside the alphabet.
    if (EVP_DecodeUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), dst + n, &tail) != 1)
        return false;
    out->resize(n + tail);
    // Text that decodes to nothing counts as a failure.
    return !out->empty();
}

std::string Base64Lines(const std::string& bytes) {
    // Four characters per three bytes, rounded up, plus the NUL EVP_EncodeBlock writes: 100 bytes
    // give 136 characters in a buffer of 137.
    std::string block(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    block.resize(n > 0 ? n : 0);
    std::string out;
    // Lines of 64 characters, each ended by CR LF: 136 characters give lines of 64, 64 and 8;
    // empty input gives an empty string.
    for (int i = 0; i < n; i += 64) out += block.substr(i, 64) + "\r\n";
    return out;
}
std::string ToCp1251(const std::string& utf8) { return
 Convert(utf8, "CP1251", "UTF-8"); }
std::string FromCp1251(const std::string& bytes) { return Convert(bytes, "UTF-8", "CP1251"); }

// Without an authority every helper stays null and the known pages answer 503 with caError_; the
// store comes first because the OCSP responder and the install pages are handed it.
CaPages::CaPages(std::unique_ptr<Authority> ca, std::string caError) : ca_(std::move(ca)), caError_(std::move(caError)) {
    if (ca_) store_ = std::make_unique<IssuedStore>(ca_->Dir() + "/issued");
    if (ca_) ocsp_ = std::make_unique<OcspResponder>(ca_.get(), store_.get());
    if (ca_) install_ = std::make_unique<InstallPages>(store_.get());
    if (ca_) software_ = std::make_unique<SoftwarePages>(ca_.get());
}

void CaPages::SetRule(const std::string& field, const std::string& value, const std::string& reply) {
    std::lock_guard g(lock_);
    // The "*" rule drops its value, so there is one fallback; setting the same field and value
    // again replaces its reply.
    rules_[{field, field == "*" ? "" : value}] = reply;
}

// A copy taken under the lock, so an issue already running keeps the options it started with while
// a control replaces them.
IssueOptions CaPages::CurrentOptions() {
    std::lock_guard g(lock_);
    return options_;
}

// Puts every control back to its start, including those of the OCSP, install and software pages.
void CaPages::ResetControls() {
    std::lock_guard g(lock_);
    rules_.clear();
    options_ = IssueOptions();
    listsAsText_ = false;
    chainRootLast_ = false;
    if (ocsp_) ocsp_->Reset();
    if (install_) install_->Reset();
    if (software_) software_->Reset();
}

// The first rule, in the order rules_ iterates, whose field the request carries with exactly that
// value decides; then the "*" rule, then "OK". With rules {TSN, 123} and "*", TSN=123 gets its own
// reply and every other request the fallback.
std::string CaPages::RuleReply(const httplib::Request& req) {
    std::lock_guard g(lock_);
    for (const auto& [key, reply] : rules_)
        if (key.first != "*" && req.has_param(key.first) && req.get_param_value(key.first) == key.second) return reply;
    auto fallback = rules_.find({"*", ""});
    return fallback != rules_.end() ? fallback->second : "OK";
}

// Install and software pages are asked first; false is returned only for a page none of them
// serves, so the caller can look elsewhere. Names are compared exactly against the lower-case
// forms below.
bool CaPages::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    if (install_ && install_->Answer(page, req, res)) return true;
    if (software_ && software_->Answer(page, req, res)) return true;
    const ListPage* list = nullptr;
    bool text = false;
    // No break: a page matches at most one entry, and text is set only by a .b64 name.
    for (const ListPage& l : kListPages) {
        if (page == l.der || page == l.text) list = &l;
        if (page == l.text) text = true;
    }
    // The OCSP page matches alone (POST) and with a trailing path (the GET form carrying the
    // request), hence the prefix test with the slash.
    bool served = list || page == "install/canrequest.asp" || page == "install/putrequest2.asp" ||
                  page == "certificates/root.cer" || page == "certificates/ca1.cer" ||
                  page == "certificates/certnew.p7b" || page == kOcspPage ||
                  page.rfind(std::string(kOcspPage) + "/", 0) == 0;
    if (!served) return false;
    // A known page without a CA answers 503 with the reason the CA did not load.
    if (!ca_) {
        res.status = 503;
        Reply(res, "Удостоверяющий Центр недоступен: " + caError_);
    } else if (page == kOcspPage || page.rfind(std::string(kOcspPage) + "/", 0) == 0) {
        ocsp_->Answer(req, res);
    } else if (page == "install/canrequest.asp") {
        Reply(res, RuleReply(req));
    } else if (page == "install/putrequest2.asp") {
        Reply(res, Submit(req));
    } else if (page == "certificates/root.cer") {
        res.set_content(ca_->RootDer(), "application/pkix-cert");
    } else if (page == "certificates/ca1.cer") {
        res.set_content(ca_->IssuingDer(), "application/pkix-cert");
    } else if (page == "certificates/certnew.p7b") {
        // The chain order is read under the lock, and the lock is let go before the chain is
        // built.
        bool rootLast = false;
        {
            std::lock_guard g(lock_);
            rootLast = chainRootLast_;
        }
        res.set_content(ca_->ChainPkcs7(rootLast), "application/x-pkcs7-certificates");
    } else {
        std::string der = ca_->ListDer(list->which);
        // A .b64 page is always text; a .crl page is text only while the list-format control says
        // base64.
        bool asText = text;
        {
            std::lock_guard g(lock_);
            asText = asText || listsAsText_;
        }
        if (asText) res.set_content(Base64Lines(der), "text/plain");
        else res.set_content(der, "application/pkix-crl");
    }
    return true;
}

namespace {

// The times a control names over o (fields left out keep o's); the bad time's text when one is bad.
std::optional<std::string> ReadIssueTimes(const httplib::Request& req, IssueOptions* o) {
    // Each time named in the request replaces o's field; an empty value is stored unchecked, any
    // other must parse through SetTimeText. It stops at the first bad one, already stored in o,
    // and returns its text.
    const std::pair<const char*, std::string*> times[] = {{"not_before", &o->notBefore},
                                                          {"not_after", &o->notAfter},
                                                          {"key_not_before", &o->keyNotBefore},
                                                          {"key_not_after", &o->keyNotAfter}};
    for (const auto& [name, field] : times) {
        if (!req.has_param(name)) continue;
        *field = req.get_param_value(name);
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> probe(ASN1_TIME_new(), ASN1_TIME_free);
        if (!field->empty() && !SetTimeText(probe.get(), *field)) return *field;
    }
    // Any value but "0" turns the key period on.
    if (req.has_param("key_period")) o->keyPeriod = req.get_param_value("key_period") != "0";
    return std::nullopt;
}

}  // namespace

// Starts from default options, not the current ones, so each call replaces them all; every
// crl_point value is kept, in the order given.
void CaPages::SetIssueOptions(const httplib::Request& req, httplib::Response& res) {
    IssueOptions o;
    if (auto bad = ReadIssueTimes(req, &o)) return Plain(res, 400, "bad time " + *bad);
    for (std::size_t i = 0; i < req.get_param_value_count("crl_point"); ++i)
        o.crlPoints.push_back(req.get_param_value("crl_point", i));
    std::lock_guard g(lock_);
    options_ = o;
    Plain(res, 200, "OK");
}

// The time is checked before the CA is asked; a number of 0, or one GenerationOf does not find,
// answers 500 with err.
void CaPages::MakeGeneration(const httplib::Request& req, httplib::Response& res) {
    if (!ca_) return Plain(res, 503, caError_);
    std::string notBefore = req.get_param_value("not_before");
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> probe(ASN1_TIME_new(), ASN1_TIME_free);
    if (!notBefore.empty() && !SetTimeText(probe.get(), notBefore)) return Plain(res, 400, "bad time " + notBefore);
    std::string err;
    int number = ca_->MakeGeneration(notBefore, req.get_param_value("eku"), &err);
    const Authority::Generation* g = number ? ca_->GenerationOf(number) : nullptr;
    if (!g) return Plain(res, 500, err);
    Plain(res, 200, "generation=" + std::to_string(number) + "\nroot=" + ToHex(CertDer(g->root.get())) +
                        "\nissuing=" + ToHex(CertDer(g->issuing.get())) + "\n");
}

void CaPages::Revoke(const httplib::Request& req, httplib::Response& res) {
    if (!ca_) return Plain(res, 503, caError_);
    std::string serial;
    if (req.has_param("serial")) {
        // Hex such as 00A1 gives the bytes 00 A1, trimmed below to A1; a lone 00 stays one byte.
        if (!FromHex(req.get_param_value("serial"), &serial)) return Plain(res, 400, "serial is not hex");
        // Leading zero bytes of a positive serial are not part of its value.
        while (serial.size() > 1 && serial[0] == '\0') serial.erase(0, 1);
    } else {
        // Without a serial the certificate of a stored request is revoked; atol turns a missing or
        // non-numeric number into 0.
        auto record = store_->Load(std::atol(req.get_param_value("number").c_str()));
        if (!record) return Plain(res, 404, "no such request");
        const auto* p = reinterpret_cast<const unsigned char*>(record->certDer.data());
        Cert cert(d2i_X509(nullptr, &p, static_cast<long>(record->certDer.size())));
        if (cert) serial = SerialBytes(cert.get());
        if (serial.empty()) return Plain(res, 500, "the record's certificate is damaged");
    }
    std::string err;
    // atoi makes a missing or non-numeric reason 0.
    if (!ca_->Revoke(serial, std::atoi(req.get_param_value("reason").c_str()), &err)) return Plain(res, 500, err);
    Plain(res, 200, "OK\nserial=" + ToHex(serial) + "\n");
}

void CaPages::Publish(const httplib::Request& req, httplib::Response& res) {
    if (!ca_) return Plain(res, 503, caError_);
    std::string which = req.has_param("list") ? req.get_param_value("list") : "ca1";
    if (which != "ca1" && which != "root" && which != "all") return Plain(res, 400, "list is ca1, root or all");
    std::string err;
    // Short-circuiting picks the lists: ca1 skips the root list, root skips the issuing one, and
    // all publishes root then issuing, stopping at the first failure.
    bool ok = (which == "ca1" || ca_->Publish(ListOf::Root, &err)) &&
              (which == "root" || ca_->Publish(ListOf::Issuing, &err));
    if (!ok) return Plain(res, 500, err);
    Plain(res, 200, "OK");
}

void CaPages::IssueTest(const httplib::Request& req, httplib::Response& res) {
    if (!ca_) return Plain(res, 503, caError_);
    // A new 2012-256 key on parameter set A for each call; its PEM goes back with the certificate.
    PKey key = NewGostKey(NID_id_GostR3410_2012_256, "A");
    Req request(X509_REQ_new());
    if (!key || !request) return Plain(res, 500, OpensslError("test key"));
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    auto add = [name](const std::string& field, const std::string& utf8) {
        return X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(utf8.data()),
                                          static_cast<int>(utf8.size()), -1, 0) == 1;
    };
    // The subject is built in order: C=RU, each rdn split at its first '=', CN, then title and
    // unstructuredName when given; an rdn without '=' or a field OpenSSL refuses ends in 400.
    bool ok = add("C", "RU");
    for (std::size_t i = 0; ok && i < req.get_param_value_count("rdn"); ++i) {
        std::string rdn = req.get_param_value("rdn", i);
        std::size_t eq = rdn.find('=');
        ok = eq != std::string::npos && add(rdn.substr(0, eq), rdn.substr(eq + 1));
    }
    ok = ok && add("CN", req.get_param_value("cn"));
    // A freight-system certificate's holder: the title and the user's ID as unstructuredName.
    if (ok && req.has_param("title")) ok = add("title", req.get_param_value("title"));
    if (ok && req.has_param("user")) ok = add("unstructuredName", req.get_param_value("user"));
    if (!ok) return Plain(res, 400, "bad subject");
    // The current issue options, overridden by the times this request names.
    IssueOptions options = CurrentOptions();
    if (auto bad = ReadIssueTimes(req, &options)) return Plain(res, 400, "bad time " + *bad);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, nullptr, nullptr, request.get(), nullptr, 0);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage,
                                                     "critical,digitalSignature,nonRepudiation,keyEncipherment"));
    std::string eku = req.get_param_value("eku");
    if (!eku.empty()) sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, eku.c_str()));
    // A bad extension value makes X509V3_EXT_conf_nid return null, and the null is still pushed,
    // so the count and each slot are checked before signing; eku=nonsense leaves the second slot
    // null and answers 400.
    ok = sk_X509_EXTENSION_num(exts) == (eku.empty() ? 1 : 2) && sk_X509_EXTENSION_value(exts, 0) &&
         sk_X509_EXTENSION_value(exts, eku.empty() ? 0 : 1) && X509_REQ_add_extensions(request.get(), exts) == 1 &&
         X509_REQ_set_pubkey(request.get(), key.get()) == 1 &&
         X509_REQ_sign(request.get(), key.get(), GostDigestFor(key.get())) > 0;
    // The extension stack is freed on both paths.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!ok) return Plain(res, 400, "bad extensions: " + OpensslError("request"));
    std::string err;
    // atoi makes a missing generation 0.
    std::string cert = ca_->IssueFrom(std::atoi(req.get_param_value("generation").c_str()), request.get(), options, &err);
    // Only an issued certificate is stored, with just the tsn value kept under TSN; an empty
    // certificate or a failed store both answer 500 with err.
    long number = cert.empty() ? 0 : store_->Add({{"TSN", req.get_param_value("tsn")}},
                                                 DerOf(request.get(), i2d_X509_REQ), cert, &err);
    if (number == 0) return Plain(res, 500, err);
    std::unique_ptr<BIO, OsslFree> bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted to memory; BIO_get_mem_data gives its bytes and length
    // without a copy.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    long pemLen = BIO_get_mem_data(bio.get(), &pem);
    Plain(res, 200, "number=" + std::to_string(number) + "\ncert=" + ToHex(cert) + "\nkey=" +
                        ToHex(std::string(pem, pemLen)) + "\n");
}

// Any other word answers 400 and leaves the setting as it was.
void CaPages::SetListFormat(const httplib::Request& req, httplib::Response& res) {
    std::string format = req.get_param_value("format");
    if (format != "der" && format != "base64") return Plain(res, 400, "format is der or base64");
    std::lock_guard g(lock_);
    listsAsText_ = format == "base64";
    Plain(res, 200, "OK");
}

// Any other word answers 400 and leaves the order as it was.
void CaPages::SetChainOrder(const httplib::Request& req, httplib::Response& res) {
    std::string order = req.get_param_value("order");
    if (order != "root_first" && order != "root_last") return Plain(res, 400, "order is root_first or root_last");
    std::lock_guard g(lock_);
    chainRootLast_ = order == "root_last";
    Plain(res, 200, "OK");
}

// Checks run in this order and the first failure's text is the answer: TSN, N, the rules, REQ,
// Base64, a single PKCS#10 structure, the policy; only then is the certificate issued and stored.
std::string CaPages::Submit(const httplib::Request& req) {
    if (req.get_param_value("TSN").empty()) return "Ошибка: не передан серийный номер Token.";
    if (req.get_param_value("N").empty()) return "Ошибка: не передан номер регистрационной записи.";
    std::string allowed = RuleReply(req);
    // A rule reply allows the request only when it begins with "OK"; any other reply is sent back
    // as the refusal.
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
    std::string cert = ca_->Issue(request.get(), CurrentOptions(), &err);
    std::map<std::string, std::string> fields;
    // Only the kept fields the request carries are stored.
    for (const char* name : kKeptFields)
        if (req.has_param(name)) fields[name] = req.get_param_value(name);
    long number = cert.empty() ? 0 : store_->Add(fields, der, cert, &err);
    // The detailed cause goes to stderr only; the client gets a general message.
    if (number == 0) {
        std::fprintf(stderr, "ca-server: %s\n", err.c_str());
        return "Ошибка Удостоверяющего Центра: сертификат не выпущен.";
    }
    return "OK\r\nЗапрос на сертификат принят. Номер запроса: " + std::to_string(number);
}

// The latest record whose field has the value; without a store or a match, 404 with "none". Field
// values are escaped, DER goes out as hex.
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
    out += "request=" + ToHex(record->requestDer) + "\n";
    out += "cert=" + ToHex(record->certDer) + "\n";
    res.set_content(out, "text/plain");
}

}  // namespace caemu
