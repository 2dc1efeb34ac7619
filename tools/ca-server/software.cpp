// The CA's software-installation pages in the emulator.
#include "software.h"

#include <openssl/cms.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "docs.h"

namespace caemu {
namespace {

// The Windows versions the CA serves an installer for (version codes as the client sends them).
const std::set<std::string> kServedVersions = {"500", "510", "520", "521", "600", "601", "610", "611",
                                               "620", "621", "630", "631", "1000"};

// A PE image's first bytes: a program for Windows, which cannot run on this system.
std::string PeInstaller() {
    // A zeroed 512-byte buffer gets the "MZ" signature, the header offset at 0x3c pointing to
    // 0x40, and "PE\0\0" at that offset: enough header for the file to be taken as a Windows
    // executable.
    std::string pe(512, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[0x3c] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    return pe;
}

// Bytes that do not compress, the same for the same size.
std::string Padding(long long size) {
    // An xorshift32 generator from a fixed seed, taking the low byte of each state, so equal sizes
    // always give equal bytes and the pseudo-random stream resists compression.
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Deleter so a unique_ptr can own a CMS_ContentInfo.
struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};

}  // namespace

std::string InstallerScript() {
    return "#!/bin/sh\n"
           "# The CA emulator's stand-in for the installer: it records that it ran, and how.\n"
           "log=\"$(dirname \"$0\")/../Install.log\"\n"
           "{ printf 'ran'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$log\"\n";
}

// A link_ set through the control answers for every version. Otherwise the version must be in
// kServedVersions. Example: Version=601 and Is64=1 give "/distr/ulko-setup-601-64.zip", while
// Version=700 gives the "NO: ..." reply. Is64 other than "1" means 32 bits.
std::string SoftwarePages::Link(const httplib::Request& req) {
    {
        std::lock_guard g(lock_);
        if (!link_.empty()) return link_;
    }
    std::string version = req.get_param_value("Version");
    std::string bits = req.get_param_value("Is64") == "1" ? "64" : "32";
    if (!kServedVersions.count(version)) return "NO: the CA has no installer for Windows version " + version;
    return "/" + std::string(kDistrFolder) + "ulko-setup-" + version + "-" + bits + ".zip";
}

// Archives are cached under the name, or under "changed:" plus the name, until Control or Reset
// clears the map, so new installer or padding settings rebuild them. An empty ZipFiles result
// counts as failure and is not cached.
std::shared_ptr<const std::string> SoftwarePages::ArchiveFor(const std::string& name, bool changed, std::string* err) {
    std::lock_guard g(lock_);
    std::string key = (changed ? "changed:" : "") + name;
    auto it = archives_.find(key);
    if (it != archives_.end()) return it->second;
    std::string script = InstallerScript();
    // The changed variant appends one line to the script, so its bytes differ from the archive the
    // signature covers.
    if (changed) script += "echo changed >> \"$log\"\n";
    std::vector<ZipEntry> entries = {{"Install.exe", peInstaller_ ? PeInstaller() : script},
                                     {"readme.txt", "Ulko signature software (" + name + ")\r\n"}};
    // The padding entry is added only for a positive pad size.
    if (padBytes_ > 0) entries.push_back({"data/data.bin", Padding(padBytes_), true});
    auto zip = std::make_shared<const std::string>(ZipFiles(entries, err));
    if (zip->empty()) return nullptr;
    archives_[key] = zip;
    return zip;
}

// CMS_PARTIAL makes CMS_sign build an unsigned structure holding the root certificate, so the
// signer can be added after it. CMS_final then reads the archive from the memory BIO, which is
// rewound first. With CMS_DETACHED the DER carries no archive bytes. A signer above 0 swaps in
// that generation's issuing certificate and key.
std::string SoftwarePages::SignatureOf(const std::string& archive, int signer, std::string* err) {
    std::unique_ptr<BIO, OsslFree> data(BIO_new_mem_buf(archive.data(), static_cast<int>(archive.size())));
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, ca_->Root());
    const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(CMS_sign(nullptr, nullptr, chain, data.get(), flags));
    // sk_X509_free releases only the stack, not the root certificate pushed into it.
    sk_X509_free(chain);
    chain = nullptr;
    X509* cert = ca_->Issuing();
    EVP_PKEY* key = ca_->IssuingKey();
    if (signer > 0) {
        const Authority::Generation* other = ca_->GenerationOf(signer);
        if (!other) {
            *err = "no generation " + std::to_string(signer) + " to sign with";
            return {};
        }
        cert = other->issuing.get();
        key = other->issuingKey.get();
    }
    bool ok = cms && CMS_add1_signer(cms.get(), cert, key, GostDigestFor(key), CMS_BINARY) != nullptr;
    ok = ok && BIO_reset(data.get()) >= 0 && CMS_final(cms.get(), data.get(), nullptr, flags) == 1;
    std::string der = ok ? DerOf(cms.get(), i2d_CMS_ContentInfo) : std::string();
    if (der.empty()) *err = OpensslError("the archive's signature");
    return der;
}

// The settings are read under lock_ and the lock is released before ArchiveFor, which takes the
// same non-recursive mutex itself. Each archive download uses up one fault; a signature download
// never does, and gets a 404 while the signature page is off.
void SoftwarePages::ServeArchive(const std::string& name, bool signature, httplib::Response& res) {
    std::string err;
    std::string fault;
    int signer = 0;
    {
        std::lock_guard g(lock_);
        signer = signer_;
        if (signature && !signature_) {
            res.status = 404;
            return res.set_content("Not Found", "text/html");
        }
        // A fault spoils the next downloads of an archive, never its signature.
        if (!signature && faultsLeft_ > 0) {
            fault = fault_;
            --faultsLeft_;
        }
    }
    // On a signature request fault is always empty, so this builds or fetches the unchanged
    // archive.
    std::shared_ptr<const std::string> archive = ArchiveFor(name, fault == "changed", &err);
    if (!archive) {
        res.status = 500;
        return res.set_content(err, "text/plain");
    }
    if (signature) {
        // Always over the unchanged archive: that is what the CA published.
        std::shared_ptr<const std::string> original = ArchiveFor(name, false, &err);
        std::string der = original ? SignatureOf(*original, signer, &err) : std::string();
        if (der.empty()) {
            res.status = 500;
            return res.set_content(err, "text/plain");
        }
        return res.set_content(der, "application/pkcs7-signature");
    }
    const std::string type = "application/zip";
    if (fault == "damaged") {
        std::string damaged = *archive;
        // Flips up to 64 bytes with XOR 0x5a, starting a third of the way in. Example: in a
        // 900-byte archive, bytes 300 to 363 change; the i < size bound keeps a tiny archive in
        // range.
        for (std::size_t i = damaged.size() / 3; i < damaged.size() / 3 + 64 && i < damaged.size(); ++i) damaged[i] ^= 0x5a;
        return res.set_content(damaged, type);
    }
    // The announced length matches the half that is sent, so the response looks complete but holds
    // only half the archive.
    if (fault == "short") return res.set_content(archive->substr(0, archive->size() / 2), type);
    // Truncated: the whole length announced, the connection closed halfway.
    std::size_t cut = fault == "truncated" ? archive->size() / 2 : archive->size();
    res.set_content_provider(archive->size(), type,
                             [archive, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::size_t end = std::min(offset + length, cut);
                                 if (offset < end) sink.write(archive->data() + offset, end - offset);
                                 return offset + length <= cut;
                             });
}

// The two fixed pages are matched first, then any page under kDistrFolder. The suffix is stripped
// only when something comes before it, so "distr/.p7s" names an archive called ".p7s". Names that
// are empty or hold a slash, a backslash or ".." get a 404 instead of an archive.
bool SoftwarePages::Answer(const std::string& page, const httplib::Request& req, httplib::Response& res) {
    if (page == "install/getpermissions.asp") {
        std::lock_guard g(lock_);
        res.set_content(permission_, "text/html; charset=windows-1251");
        return true;
    }
    if (page == "install/instdisk_v.asp") {
        res.set_content(Link(req), "text/html; charset=windows-1251");
        return true;
    }
    if (page.rfind(kDistrFolder, 0) != 0) return false;
    std::string name = page.substr(std::string(kDistrFolder).size());
    const std::string suffix = kSignatureSuffix;
    bool signature = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (signature) name.resize(name.size() - suffix.size());
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) {
        res.status = 404;
        res.set_content("Not Found", "text/html");
        return true;
    }
    ServeArchive(name, signature, res);
    return true;
}

// Every parameter is optional. reset=1 restores the defaults before the others apply. archives_ is
// cleared on every call, so cached archives follow new installer and padding settings. Without
// times a fault lasts for one download, and times=0 leaves none.
void SoftwarePages::Control(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(lock_);
    if (req.get_param_value("reset") == "1") ResetLocked();
    if (req.has_param("permission")) permission_ = req.get_param_value("permission");
    if (req.has_param("link")) link_ = req.get_param_value("link");
    if (req.has_param("fault")) {
        fault_ = req.get_param_value("fault");
        faultsLeft_ = req.has_param("times") ? std::stoi(req.get_param_value("times")) : 1;
    }
    if (req.has_param("installer")) peInstaller_ = req.get_param_value("installer") == "pe";
    if (req.has_param("pad_bytes")) padBytes_ = std::stoll(req.get_param_value("pad_bytes"));
    if (req.has_param("signature")) signature_ = req.get_param_value("signature") != "0";
    if (req.has_param("signer")) signer_ = std::stoi(req.get_param_value("signer"));
    archives_.clear();
    res.set_content("OK", "text/plain");
}

void SoftwarePages::Reset() {
    std::lock_guard g(lock_);
    ResetLocked();
}

// Expects lock_ to be held by the caller. The values match the member initialisers.
void SoftwarePages::ResetLocked() {
    permission_ = "1OK";
    link_.clear();
    fault_.clear();
    faultsLeft_ = 0;
    peInstaller_ = false;
    padBytes_ = 0;
    signature_ = true;
    signer_ = 0;
    archives_.clear();
}

}  // namespace caemu
