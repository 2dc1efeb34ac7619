// Revocation-list contexts: the DER list decoded into CRL_INFO, reference counted as certificates are.
#include <cstring>

#include "crypt/csp.h"
#include "crypt/der.h"
#include "crypt/store.h"
#include "platform/kernel.h"

namespace platform::crypt {
namespace {

using der::Element;
using der::Reader;
using der::View;

// A CRL carrying this extension among its own extensions (not its entries') is marked as a delta
// list.
constexpr char kDeltaIndicatorOid[] = "2.5.29.27";

LiveContexts<CrlObject, CRL_CONTEXT>& Crls() {
    static auto* live = new LiveContexts<CrlObject, CRL_CONTEXT>;  // outlives contexts freed by static destructors
    return *live;
}

// CRL_INFO blobs point into the object's own encoded bytes, so they need no copy and live as long
// as those bytes.
BYTE* Own(View v) { return const_cast<BYTE*>(v.data()); }

class CrlDecoder {
public:
    explicit CrlDecoder(CrlObject& crl) : c_(crl) {}

    // Link must run last, after every vector has stopped growing, since push_back may move their
    // storage. Without an explicit Fail, error_ stays CRYPT_E_ASN1_CORRUPT.
    HRESULT Decode() {
        Element tbs;
        if (!SignedBody(c_.encoded, &tbs, &error_)) return error_;
        if (!ToBeSigned(tbs.content)) return error_;
        Link();
        return 0;
    }

private:
    // Returns false so that it can end an || chain.
    bool Fail(HRESULT e) {
        error_ = e;
        return false;
    }

    bool Algorithm(const Element& e, CRYPT_ALGORITHM_IDENTIFIER* out) {
        return DecodeAlgorithm(e, &c_.oids, out, &error_);
    }

    bool Time(Reader& r, FILETIME* out) {
        Element t;
        if (!r.Next(&t, &error_)) return false;
        return der::ReadTime(t, out) || Fail(CRYPT_E_ASN1_CORRUPT);
    }

    // A SEQUENCE OF Extension, appended to the shared list; *count receives how many.
    bool Extensions(View content, DWORD* count) {
        // Extensions of every entry and of the CRL itself go into one shared vector; only counts
        // and start indexes are kept until Link.
        Reader r(content);
        Element one;
        *count = 0;
        while (!r.AtEnd()) {
            CERT_EXTENSION ext{};
            if (!r.Expect(der::kSequence, &one, &error_) || !DecodeExtension(one, &c_.oids, &ext, &error_)) return false;
            c_.extensions.push_back(ext);
            ++*count;
        }
        return true;
    }

    // An entry is serial, revocation time and optional extensions, with nothing after them.
    bool Entry(const Element& e) {
        Reader r(e.content);
        Element serial, list;
        CRL_ENTRY entry{};
        if (!r.Expect(der::kInteger, &serial, &error_)) return false;
        if (serial.content.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
        // Serials are stored reversed, little-endian as CryptoAPI expects: DER bytes 01 02 03
        // become 03 02 01. An empty INTEGER is rejected before this.
        c_.serials.emplace_back(serial.content.rbegin(), serial.content.rend());
        if (!Time(r, &entry.RevocationDate)) return false;
        DWORD count = 0;
        // Pushed before any extension is read, so starts_ keeps one index per entry even when it
        // has none.
        starts_.push_back(c_.extensions.size());
        if (!r.AtEnd()) {
            if (!r.Expect(der::kSequence, &list, &error_)) return false;
            if (!Extensions(list.content, &count)) return false;
        }
        if (!r.AtEnd()) return Fail(CRYPT_E_ASN1_CORRUPT);
        entry.cExtension = count;
        c_.entries.push_back(entry);
        return true;
    }

    bool ToBeSigned(View content) {
        Reader r(content);
        Element version, algorithm, issuer, revoked, wrapper, list;
        // The version is optional and must be one byte no greater than CRL_V2; when absent,
        // dwVersion keeps its initial value.
        if (r.Peek(der::kInteger)) {
            if (!r.Next(&version, &error_)) return false;
            if (version.content.size() != 1 || version.content[0] > CRL_V2) return Fail(CRYPT_E_ASN1_CORRUPT);
            c_.info.dwVersion = version.content[0];
        }
        if (!r.Expect(der::kSequence, &algorithm, &error_) || !Algorithm(algorithm, &c_.info.SignatureAlgorithm))
            return false;
        if (!r.Expect(der::kSequence, &issuer, &error_)) return false;
        // The issuer blob is the whole element, tag and length included.
        c_.info.Issuer = {static_cast<DWORD>(issuer.whole.size()), Own(issuer.whole)};
        if (!Time(r, &c_.info.ThisUpdate)) return false;
        // nextUpdate is optional and is recognised by a time tag.
        if ((r.Peek(der::kUtcTime) || r.Peek(der::kGeneralizedTime)) && !Time(r, &c_.info.NextUpdate)) return false;
        if (r.Peek(der::kSequence)) {
            if (!r.Next(&revoked, &error_)) return false;
            Reader entries(revoked.content);
            Element one;
            while (!entries.AtEnd())
                if (!entries.Expect(der::kSequence, &one, &error_) || !Entry(one)) return false;
        }
        // The [0] wrapper must hold exactly one SEQUENCE of extensions.
        if (r.Peek(der::kContext0)) {
            if (!r.Next(&wrapper, &error_)) return false;
            if (!der::ReadOne(wrapper.content, der::kSequence, &list, &error_)) return false;
            DWORD count = 0;
            ownStart_ = c_.extensions.size();
            if (!Extensions(list.content, &count)) return false;
            own_ = count;
        }
        // Trailing data after the known fields makes the list corrupt.
        return r.AtEnd() || Fail(CRYPT_E_ASN1_CORRUPT);
    }

    // Pointers into the vectors once they no longer grow.
    void Link() {
        CERT_EXTENSION* ext = c_.extensions.data();
        for (std::size_t i = 0; i < c_.entries.size(); ++i) {
            CRL_ENTRY& entry = c_.entries[i];
            // Entry i pairs with serials[i] and starts_[i]; an entry without extensions gets a
            // null pointer.
            entry.SerialNumber = {static_cast<DWORD>(c_.serials[i].size()), c_.serials[i].data()};
            entry.rgExtension = entry.cExtension ? ext + starts_[i] : nullptr;
        }
        c_.info.cCRLEntry = static_cast<DWORD>(c_.entries.size());
        c_.info.rgCRLEntry = c_.entries.empty() ? nullptr : c_.entries.data();
        c_.info.cExtension = own_;
        c_.info.rgExtension = own_ ? ext + ownStart_ : nullptr;
        for (DWORD i = 0; i < own_; ++i)
            if (std::strcmp(ext[ownStart_ + i].pszObjId, kDeltaIndicatorOid) == 0) c_.delta = true;
    }

    CrlObject& c_;
    std::vector<std::size_t> starts_;  // each entry's first extension
    std::size_t ownStart_ = 0;
    DWORD own_ = 0;
    HRESULT error_ = CRYPT_E_ASN1_CORRUPT;
};

}  // namespace

std::shared_ptr<CrlObject> FindCrl(PCCRL_CONTEXT crl) { return Crls().Find(crl); }

}  // namespace platform::crypt

using namespace platform::crypt;

PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength) {
    auto crl = std::make_shared<CrlObject>();
    if (!TakeEncoded(encodingType, encoded, encodedLength, &crl->encoded)) return nullptr;
    // A decode failure becomes the last error and no context is made.
    if (HRESULT e = CrlDecoder(*crl).Decode()) {
        SetLastError(static_cast<DWORD>(e));
        return nullptr;
    }
    // Built only after decoding, so it points at the object's final encoded bytes and info.
    crl->context = {encodingType, crl->encoded.data(), static_cast<DWORD>(crl->encoded.size()), &crl->info, nullptr};
    return Crls().Add(std::move(crl));
}

BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT crl) {
    // Always reports TRUE; the release is handled by the live-context list.
    Crls().Release(crl, "CertFreeCRLContext");
    return TRUE;
}

PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT crl) { return Crls().Duplicate(crl); }
