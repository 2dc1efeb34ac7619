// Time stamps over COM: the request through the time-stamp client components, or posted by the
// program's own HTTP client, the token kept out of the service's reply and bound to the request.
#include "pki/Tspcomlib.h"

#include <algorithm>
#include <memory>

#include "common/DateTime.h"
#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"
#include "common/Text.h"
#include "http/AllHTTP.h"
#include "http/Url.h"
#include "pki/Certhelpers.h"
#include "pki/Func_scard.h"
#include "pki/Ocspcomlib.h"
#include "platform/kernel.h"

namespace {

constexpr const char* kSha1Oid = "1.3.14.3.2.26";
constexpr const char* kTimeStampingUsage = "1.3.6.1.5.5.7.3.8";
constexpr const char* kSignedDataOid = "1.2.840.113549.1.7.2";
constexpr const char* kTstInfoOid = "1.2.840.113549.1.9.16.1.4";
// A COM failure that brought no code of its own still fails.
constexpr int kComFailureWithoutCode = 10;
// A TimeStampResp with its token is a few kilobytes.
constexpr int kMaxReplyBytes = 256 * 1024;

// One DER element after another in a span of bytes.
class DerReader {
public:
    // A reader keeps only a pointer and the count of bytes left. It owns nothing, so the span,
    // such as the eContent copy in ReadTokenImprint, must outlive it and every reader it hands
    // out.
    DerReader(const BYTE* data, std::size_t length) : p_(data), left_(length) {}
    bool Empty() const { return left_ == 0; }
    // On an empty span this returns 0, which matches none of the tags used here, so the
    // optional-field checks simply fall through at the end of a sequence.
    BYTE PeekTag() const { return left_ ? p_[0] : 0; }

    // The next element, definite length and low tag numbers only; its contents and, when asked, the
    // whole element.
    bool Next(BYTE tag, DerReader* contents, const BYTE** whole = nullptr, std::size_t* wholeLength = nullptr) {
        // The tag must match exactly, constructed and class bits included. High-tag-number form
        // (low five bits all set) and spans under two bytes are refused.
        if (left_ < 2 || p_[0] != tag || (tag & 0x1f) == 0x1f) return false;
        // In short form the second byte is the length: 30 05 gives 5 content bytes starting at
        // offset 2.
        std::size_t at = 2, length = p_[1];
        // In long form the low seven bits count the length bytes. Zero (indefinite length) and
        // more than four are refused. For 30 82 01 00, bytes is 2, length is 0x0100 (256) and the
        // contents start at offset 4.
        if (length & 0x80) {
            const std::size_t bytes = length & 0x7f;
            if (bytes == 0 || bytes > 4 || left_ < 2 + bytes) return false;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | p_[2 + i];
            at += bytes;
        }
        // Both branches ensure at does not exceed left_, so this subtraction cannot wrap. An
        // element longer than what remains fails instead of reading past the span.
        if (length > left_ - at) return false;
        if (contents) *contents = DerReader(p_ + at, length);
        if (whole) *whole = p_;
        if (wholeLength) *wholeLength = at + length;
        // The reader advances only on success; a failed Next leaves the position where it was.
        p_ += at + length;
        left_ -= at + length;
        return true;
    }
    bool Skip(BYTE tag) { return Next(tag, nullptr); }
    // Copies the rest of the span. After Next, this takes an element's content bytes as a string.
    std::string Bytes() const { return std::string(reinterpret_cast<const char*>(p_), left_); }

private:
    const BYTE* p_;
    std::size_t left_;
};

// Universal tags in single-byte form. kSequence and kSet include the constructed bit 0x20;
// kExplicit0 is context-specific, constructed tag 0.
constexpr BYTE kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06, kBoolean = 0x01;
constexpr BYTE kSequence = 0x30, kSet = 0x31, kExplicit0 = 0xa0, kGeneralizedTime = 0x18;

// Decodes base-128 subidentifiers: each byte adds seven bits, and a set high bit means more bytes
// follow.
std::string OidText(const DerReader& oid) {
    const std::string bytes = oid.Bytes();
    std::string text;
    unsigned long long value = 0;
    bool first = true;
    for (unsigned char b : bytes) {
        // A subidentifier that would overflow 64 bits gives empty text, which ReadOid treats as
        // failure.
        if (value > (~0ull >> 7)) return {};
        value = (value << 7) | (b & 0x7f);
        if (b & 0x80) continue;
        if (first) {
            // The first subidentifier packs two arcs. Below 80 it is 40*X+Y with X being 0 or 1;
            // otherwise X is 2. Bytes 2B 06 01 give 43, so "1.3", then ".6" and ".1".
            const unsigned long long top = value < 80 ? value / 40 : 2;
            text = std::to_string(top) + "." + std::to_string(value - top * 40);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
        value = 0;
    }
    // Empty content, or a last byte whose continuation bit is still set, is an incomplete OID and
    // yields empty text.
    return (bytes.empty() || (static_cast<unsigned char>(bytes.back()) & 0x80)) ? std::string() : text;
}

// This fails on a non-OID element or undecodable text, so callers compare the result with the
// dotted constants without a separate check.
bool ReadOid(DerReader* in, std::string* text) {
    DerReader oid(nullptr, 0);
    if (!in->Next(kOid, &oid)) return false;
    *text = OidText(oid);
    return !text->empty();
}

// MessageImprint ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }
bool ReadImprint(DerReader* in, TspImprint* imprint) {
    DerReader mi(nullptr, 0), alg(nullptr, 0), hash(nullptr, 0);
    // The imprint must hold exactly an AlgorithmIdentifier and an OCTET STRING. Any algorithm
    // parameters stay unread inside alg.
    if (!in->Next(kSequence, &mi) || !mi.Next(kSequence, &alg) || !ReadOid(&alg, &imprint->algorithmOid) ||
        !mi.Next(kOctetString, &hash) || !mi.Empty())
        return false;
    // The hash is kept as raw bytes so BoundToRequest can compare it byte for byte with its own
    // digest.
    imprint->hash = hash.Bytes();
    return true;
}

bool ReadNonce(DerReader* in, TspImprint* imprint) {
    DerReader nonce(nullptr, 0);
    // An INTEGER with no content bytes is refused. The nonce is kept as content bytes, so
    // comparison is exact, leading zeros included.
    if (!in->Next(kInteger, &nonce) || nonce.Empty()) return false;
    imprint->nonce = nonce.Bytes();
    return true;
}


void Trace(const std::string& text) { DebugLog(text); }

// The subtraction is done in DWORD, so it stays right across one rollover of the tick counter.
std::string Elapsed(DWORD start) { return std::to_string(GetTickCount() - start); }

// Lets unique_ptr release the client through its own Release on every return path of SendOwn.
struct ClientRelease {
    void operator()(TAllHTTP* client) const { client->Release(); }
};

// The token's imprint is SHA-1 over data and, where the request carried a nonce, the token carries it.
bool BoundToRequest(const std::string& token, const std::string& request, const CRYPT_DATA_BLOB* data,
                    std::string* why) {
    TspImprint stamped, asked;
    if (!ReadTokenImprint(reinterpret_cast<const BYTE*>(token.data()), token.size(), &stamped)) {
        *why = Cp1251("COM_TimeStamp. Штамп времени не разобран.");
        return false;
    }
    // The data is hashed here, apart from the component's hash object, so a token over other data
    // is caught whichever path delivered it.
    ByteBlob in{data->cbData, data->pbData};
    ByteBlob hash{0, nullptr};
    std::string hashErr;
    if (HashByAlgId(CALG_SHA1, &in, &hash, &hashErr) != 0) {
        *why = hashErr;
        return false;
    }
    // The digest is freed when this function returns, after expected has copied it.
    TLocalFree<BYTE> held(hash.pbData);
    const std::string expected(reinterpret_cast<const char*>(hash.pbData), hash.cbData);
    // Both the algorithm and the digest must match.
    if (stamped.algorithmOid != kSha1Oid || stamped.hash != expected) {
        *why = Cp1251("COM_TimeStamp. Штамп времени выдан не на эти данные.");
        return false;
    }
    // When the request carries no nonce, or cannot be parsed, the nonce check is skipped.
    // Otherwise the token must carry the same bytes, so a token without a nonce fails.
    if (ReadRequestImprint(reinterpret_cast<const BYTE*>(request.data()), request.size(), &asked) &&
        !asked.nonce.empty() && asked.nonce != stamped.nonce) {
        *why = Cp1251("COM_TimeStamp. Штамп времени выдан не на этот запрос (nonce).");
        return false;
    }
    return true;
}

// NotSent lets COM_TimeStamp fall back to the component's Send. Refused means the service
// answered, so there is no fallback and result and err already hold the failure.
enum class OwnSend { NotSent, Token, Refused };

// Posts the request with the program's own client: NotSent when it never got an answer (the component
// then sends it), Refused with result and err for an answer that holds no granted token, else the token.
// The port of the address is not used: the client's default port for the scheme is.
OwnSend SendOwn(const WCHAR* address, const std::string& request, std::string* token, int* result, std::string* err) {
    TLocalFree<char> ansi(WideToAnsiAlloc(address));
    std::string host, path, scheme, port;
    // An address that cannot be converted or parsed is NotSent, not an error.
    if (!ansi.Get() || !ParseUrlParts(ansi.Get(), &host, &path, &scheme, &port)) return OwnSend::NotSent;
    Trace("Try to send TSP Request manualy");
    // A scheme is case-insensitive: "Https:" is a secure address too and must not go out in the clear.
    const bool secure = ToUpperRussian(scheme) == "HTTPS:";
    std::unique_ptr<TAllHTTP, ClientRelease> client(CreateHttpClient(secure, 0));
    // Failures to create, connect, set timeouts or execute all return NotSent, so the component
    // gets a second try with the same request bytes.
    if (!client) return OwnSend::NotSent;
    // The session, and with it the timeouts, comes with the connection.
    if (client->Connect(host, 0) != 0 ||
        !client->SetTimeouts(static_cast<int>(platform::SettingInt("tsp.own_send_timeout_ms")))) {
        Trace(Cp1251("Ошибка отправки TSP ") + client->GetLastErrorText());
        return OwnSend::NotSent;
    }
    client->SetHeaders("Content-Type: application/timestamp-query");
    if (client->ExecuteRequest(path, HTTP_METHOD_POST, request.data(), static_cast<int>(request.size())) != 0) {
        Trace(Cp1251("Ошибка отправки TSP ") + client->GetLastErrorText());
        return OwnSend::NotSent;
    }
    const int status = client->GetStatusCode();
    // The service answered with another status: result 3, as on the component path, with the
    // status passed on as the error code.
    if (status != 200) {
        *result = 3;
        SetErrorOrLog(err, Cp1251("COM_TimeStamp. Ошибки при отправке запроса на штамп времени."),
                      static_cast<DWORD>(status), ErrorLookup::OleError);
        return OwnSend::Refused;
    }
    int size = 0;
    const char* body = client->GetResponseBytes(&size);
    TspReply reply;
    // An empty, oversized or unparsable body is refused with result 4.
    if (!body || size <= 0 || size > kMaxReplyBytes ||
        !ReadTimeStampResp(reinterpret_cast<const BYTE*>(body), static_cast<std::size_t>(size), &reply)) {
        *result = 4;
        SetErrorOrLog(err, Cp1251("COM_TimeStamp. Ответ службы штампов времени не разобран."));
        return OwnSend::Refused;
    }
    // granted (0) and grantedWithMods (1) carry a token; the other statuses refuse.
    if ((reply.status != 0 && reply.status != 1) || !reply.token) {
        *result = 4;
        SetErrorOrLog(err, Cp1251("COM_TimeStamp. Служба штампов времени отказала в штампе: статус ") +
                               std::to_string(reply.status) + ".");
        return OwnSend::Refused;
    }
    // reply.token points into the client's response buffer, so it is copied before the client is
    // released on return.
    token->assign(reinterpret_cast<const char*>(reply.token), reply.tokenLength);
    return OwnSend::Token;
}

// The key's usage period is later checked at the stamp's time: a stamp from another time than now would
// move that check.
bool NearTheClock(const SYSTEMTIME& stampTime, std::string* err) {
    SYSTEMTIME now{};
    // UTC, the same basis as the stamp time from GetStampTime.
    GetSystemTime(&now);
    FILETIME stamped{}, current{};
    SystemTimeToFileTime(&stampTime, &stamped);
    SystemTimeToFileTime(&now, &current);
    // FILETIME counts 100 ns units; dividing by 10,000,000 gives seconds, positive when the stamp
    // is ahead. A stamp 90 s ahead gives apart 90.
    const std::int64_t apart =
        (static_cast<std::int64_t>(FileTimeToUInt64(&stamped)) - static_cast<std::int64_t>(FileTimeToUInt64(&current))) /
        10000000;
    // A negative tsp.clock_skew is clamped to 0. Then only an exact second, or exactly the zone
    // offset, agrees.
    if (ClocksAgree(apart, std::max(0L, platform::SettingInt("tsp.clock_skew")))) return true;
    SetErrorOrLog(err, Cp1251("COM_TimeStamp. Время штампа времени расходится с часами компьютера на ") +
                           std::to_string(apart) + Cp1251(" сек."));
    return false;
}

// Steps after the token is known: the copy for the caller, the import and the checks of the stamp.
int CheckStamp(TMyComPtr* stamp, const std::string& reply, CRYPT_DATA_BLOB* token, SYSTEMTIME* stampTime,
               PCCERT_CONTEXT* tsaCert, DWORD start, std::string* err) {
    // At least one byte is allocated, so an empty reply still gets a buffer while cbData stays 0.
    token->pbData = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, reply.size() ? reply.size() : 1));
    if (!token->pbData) {
        SetErrorOrLog(err, Cp1251("COM_TimeStamp. Ошибка выделения памяти"));
        return 5;
    }
    token->cbData = static_cast<DWORD>(reply.size());
    std::copy(reply.begin(), reply.end(), token->pbData);
    TVAR_ARGS args;
    // The stamp object is loaded from the very bytes BoundToRequest accepted, so the component
    // checks the same token the caller receives.
    args.Add(Variant::FromBytes(reply.data(), reply.size()));
    stamp->CallMethod(u"Import", &args);
    Trace("Ticks for TSP befor verify: " + Elapsed(start));

    Variant certificate = stamp->GetProperty(u"TSACertificate");
    TMyComPtr certObject;
    // certObject holds the certificate's dispatch so it can be turned into a CERT_CONTEXT after
    // the signature check.
    TMyComPtr::Attach(&certObject, certificate.AsDispatch());
    std::string text;
    if (VerifyStamp(stamp, certificate, &text) != 0) {
        Trace(Cp1251("COM_TimeStamp. Размер штампа времени: ") + std::to_string(token->cbData) + Cp1251(" байт"));
        *err = "COM_TimeStamp. " + text;
        return 4;
    }
    *tsaCert = CapicomCertToContext(&certObject, err);
    // Returns 7 when no context was obtained.
    if (!*tsaCert) return 7;
    // Any certificate of the CA would chain; only a time-stamping one may sign stamps.
    if (!CertHasUsage(*tsaCert, kTimeStampingUsage)) {
        SetErrorOrLog(err, Cp1251("COM_TimeStamp. Сертификат службы штампов времени не предназначен для штампов "
                                    "времени (1.3.6.1.5.5.7.3.8)."));
        return 4;
    }
    // The time is read before the clock and chain checks because both use it. VerifyCertChain is
    // given the stamp's time.
    if (GetStampTime(stamp, stampTime, err) != 0) return 8;
    if (!NearTheClock(*stampTime, err)) return 4;
    std::string chainText;
    // Chain and revocation texts collect in chainText; either failing gives 4. A certificate
    // already handed out on these failures is freed by COM_TimeStamp.
    if (VerifyCertChain(*tsaCert, stampTime, 0, &chainText) != 0 ||
        ServiceCertRevocation(*tsaCert, &chainText) != 0) {
        *err = "COM_TimeStamp." + chainText;
        return 4;
    }
    return 0;
}

}  // namespace

// Expects SEQUENCE { PKIStatusInfo SEQUENCE { status, optional statusString, optional failInfo },
// optional token }, filling nothing in the whole data.
bool ReadTimeStampResp(const BYTE* data, std::size_t length, TspReply* reply) {
    DerReader all(data, length), resp(nullptr, 0), info(nullptr, 0), status(nullptr, 0);
    if (!data || !all.Next(kSequence, &resp) || !all.Empty() || !resp.Next(kSequence, &info) ||
        !info.Next(kInteger, &status))
        return false;
    const std::string value = status.Bytes();
    // Only a one-byte status from 0 to 5 is accepted; content 02 gives status 2, which SendOwn
    // reports as a refusal.
    if (value.size() != 1 || static_cast<unsigned char>(value[0]) > 5) return false;
    if (info.PeekTag() == kSequence && !info.Skip(kSequence)) return false;
    if (info.PeekTag() == kBitString && !info.Skip(kBitString)) return false;
    if (!info.Empty()) return false;
    *reply = TspReply();
    reply->status = value[0];
    if (resp.Empty()) return true;
    DerReader content(nullptr, 0);
    // The token is recorded as the whole element, tag and length included, pointing into data. It
    // stays valid only while data does.
    if (!resp.Next(kSequence, &content, &reply->token, &reply->tokenLength) || !resp.Empty()) return false;
    return true;
}

bool ReadTokenImprint(const BYTE* token, std::size_t length, TspImprint* imprint) {
    DerReader all(token, length), info(nullptr, 0), explicitContent(nullptr, 0), signedData(nullptr, 0);
    DerReader encap(nullptr, 0), explicitOctets(nullptr, 0), octets(nullptr, 0), tst(nullptr, 0);
    std::string type, contentType;
    // Walks ContentInfo, [0], then SignedData. Version and digestAlgorithms are skipped, and the
    // encapsulated content must be a TSTInfo inside a [0] OCTET STRING.
    if (!token || !all.Next(kSequence, &info) || !all.Empty() || !ReadOid(&info, &type) || type != kSignedDataOid ||
        !info.Next(kExplicit0, &explicitContent) || !explicitContent.Next(kSequence, &signedData) ||
        !signedData.Skip(kInteger) || !signedData.Skip(kSet) || !signedData.Next(kSequence, &encap) ||
        !ReadOid(&encap, &contentType) || contentType != kTstInfoOid || !encap.Next(kExplicit0, &explicitOctets) ||
        !explicitOctets.Next(kOctetString, &octets) || !explicitOctets.Empty())
        return false;
    // The eContent is copied to a local string that whole reads from. Imprint fields are strings,
    // so nothing refers to it after return.
    const std::string eContent = octets.Bytes();
    DerReader whole(reinterpret_cast<const BYTE*>(eContent.data()), eContent.size());
    std::string policy;
    *imprint = TspImprint();
    // TSTInfo order: version, policy, imprint, serial number, genTime. The TSA name and extensions
    // after the nonce are not read, so trailing content is tolerated.
    if (!whole.Next(kSequence, &tst) || !whole.Empty() || !tst.Skip(kInteger) || !ReadOid(&tst, &policy) ||
        !ReadImprint(&tst, imprint) || !tst.Skip(kInteger) || !tst.Skip(kGeneralizedTime))
        return false;
    if (tst.PeekTag() == kSequence && !tst.Skip(kSequence)) return false;  // accuracy
    if (tst.PeekTag() == kBoolean && !tst.Skip(kBoolean)) return false;    // ordering
    // A nonce is recognised only as an INTEGER after accuracy and ordering; when it is absent,
    // nonce stays empty.
    if (tst.PeekTag() == kInteger && !ReadNonce(&tst, imprint)) return false;
    return true;
}

bool ReadRequestImprint(const BYTE* request, std::size_t length, TspImprint* imprint) {
    DerReader all(request, length), req(nullptr, 0);
    *imprint = TspImprint();
    // TimeStampReq order: version, imprint, optional policy OID, optional nonce. certReq and
    // extensions after them are not read.
    if (!request || !all.Next(kSequence, &req) || !all.Empty() || !req.Skip(kInteger) || !ReadImprint(&req, imprint))
        return false;
    if (req.PeekTag() == kOid && !req.Skip(kOid)) return false;
    if (req.PeekTag() == kInteger && !ReadNonce(&req, imprint)) return false;
    return true;
}

bool ClocksAgree(std::int64_t seconds, std::int64_t tolerance) {
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    // Bias and DaylightBias are minutes: Bias -180 with DaylightBias 0 gives an offset of -10800
    // s.
    const std::int64_t offset = (static_cast<std::int64_t>(zone.Bias) + zone.DaylightBias) * 60;
    // Signs are dropped. With apart 10810, tolerance 300 and offset -10800, |10810 - 10800| is 10,
    // so the clocks agree.
    return std::llabs(seconds) <= tolerance || std::llabs(std::llabs(seconds) - std::llabs(offset)) <= tolerance;
}

// The int argument is unused. Creating the request object is the whole probe; it is released at
// scope end.
int IsTSPCOM(int, std::string* err) {
    try {
        TMyComPtr request;
        request.CreateObject(u"TSPCOM.TSPRequest");
        return 0;
    } catch (const EOleException& e) {
        SetErrorOrLog(err, e.Message, static_cast<DWORD>(e.ErrorCode), ErrorLookup::OleError);
    } catch (...) {
        SetErrorOrLog(err, Cp1251("Неизвестная ошибка создания TSP COM"), 0, ErrorLookup::OleError);
    }
    return 1000;
}

int VerifyStamp(TMyComPtr* stamp, Variant certificate, std::string* err) {
    TVAR_ARGS args;
    args.Add(certificate);
    int verdict = -1;
    // Anything but an integer 0, including a value that does not convert, counts as an invalid
    // signature.
    if (stamp->CallFunction(u"VerifyStamp", &args).ToInt(&verdict) && verdict == 0) return 0;
    SetErrorOrLog(err, Cp1251("VerifyStamp. ЭЦП штампа не действительна."), 0, ErrorLookup::OleError);
    return 1;
}

int GetStampTime(TMyComPtr* stamp, SYSTEMTIME* utc, std::string* err) {
    DATE date = 0;
    SYSTEMTIME local{};
    // Time is read as an OLE DATE, converted to SYSTEMTIME, then taken as local time.
    if (!stamp->GetProperty(u"Time").ToDate(&date) || !VariantTimeToSystemTime(date, &local)) {
        SetErrorOrLog(err, Cp1251("Ошибка получения времени штампа времени"));
        return 1;
    }
    return LocalToUTC(&local, utc, err) != 0 ? 2 : 0;
}

int COM_TimeStamp(const WCHAR* address, CRYPT_DATA_BLOB* token, const CRYPT_DATA_BLOB* data, SYSTEMTIME* stampTime,
                  PCCERT_CONTEXT* tsaCert, bool sendOwn, std::string* err) {
    *token = {0, nullptr};
    *tsaCert = nullptr;
    // start anchors every tick count traced below.
    const DWORD start = GetTickCount();
    int result = 0;
    try {
        TMyComPtr hashed;
        hashed.CreateObject(u"CAPICOM.HashedData");
        TVAR_ARGS args;
        args.Add(Variant(0));  // SHA-1
        hashed.PutProperty(u"Algorithm", &args);
        args.Clear();
        args.Add(Variant::FromBytes(data->pbData, data->cbData));
        hashed.CallMethod(u"hash", &args);

        TMyComPtr request;
        request.CreateObject(u"TSPCOM.TSPRequest");
        if (address) {
            args.Clear();
            args.Add(Variant(UnicodeString(address)));
            request.PutProperty(u"TSAAddress", &args);
        }
        args.Clear();
        args.Add(Variant(hashed.GetDispatch()));
        // The request is given the hash object by reference, so it is built from this digest.
        request.PutRefProperty(u"Hash", &args);
        // The exact request bytes, used both for own sending and for the nonce check in
        // BoundToRequest.
        const std::string requestDer = request.CallFunction(u"Export").Bytes();

        TMyComPtr stamp;
        std::string reply;
        OwnSend own = OwnSend::NotSent;
        if (sendOwn && address) {
            own = SendOwn(address, requestDer, &reply, &result, err);
            if (own == OwnSend::Token) {
                // A fresh, empty stamp object; CheckStamp's Import fills it from the reply.
                stamp.CreateObject(u"TSPCOM.TSPStamp");
                Trace("Ticks for manual TSP Send: " + Elapsed(start));
            }
        }
        // Reached when own sending was off, had no address or returned NotSent. Refused skips it
        // and keeps SendOwn's result.
        if (own == OwnSend::NotSent) {
            args.Clear();
            args.Add(Variant(false));
            Variant sent = request.CallFunction(u"Send", &args);
            TMyComPtr::Attach(&stamp, sent.AsDispatch());
            Trace("Ticks for TSP Send: " + Elapsed(start));
            // status stays 0 if HTTPStatus cannot be read, which counts as not 200.
            int status = 0;
            request.GetProperty(u"HTTPStatus").ToInt(&status);
            if (status != 200) {
                result = 3;
                SetErrorOrLog(err, Cp1251("COM_TimeStamp. Ошибки при отправке запроса на штамп времени."),
                              static_cast<DWORD>(status), ErrorLookup::OleError);
            } else {
                reply = stamp.CallFunction(u"Export").Bytes();
            }
        }
        // A reply from either path must answer this request before anything is copied for the
        // caller.
        if (result == 0 && !BoundToRequest(reply, requestDer, data, err)) result = 4;
        if (result == 0) result = CheckStamp(&stamp, reply, token, stampTime, tsaCert, start, err);
    } catch (const TError& e) {
        // A TError carrying code 0 still fails, as 10.
        result = e.Code != 0 ? e.Code : kComFailureWithoutCode;
        AppendErrorText(err, ErrorJoin::NewLine,
                        FormatErrorMessage(Cp1251("COM_TimeStamp. Ошибка работы со штампом времени.\r\nДоп. инфо: ") +
                                               e.Message,
                                           static_cast<DWORD>(result), ErrorLookup::OleError));
    } catch (...) {
        result = 11;
        AppendErrorText(err, ErrorJoin::NewLine,
                        FormatErrorMessage(Cp1251("COM_TimeStamp. Неизвестная ошибка формирования штампа времени."), 0,
                                           ErrorLookup::OleError));
    }
    // Covers partial outputs: CheckStamp may have allocated the token and obtained the certificate
    // before a later step failed.
    if (result != 0) {
        if (token->pbData) LocalFree(token->pbData);
        *token = {0, nullptr};
        if (*tsaCert) CertFreeCertificateContext(*tsaCert);
        *tsaCert = nullptr;
    }
    Trace("Ticks for TSP all: " + Elapsed(start));
    return result;
}
