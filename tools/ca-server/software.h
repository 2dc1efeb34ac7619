// The CA's pages of the software installation: whether a user may install, the link to the installer
// archive for a Windows version, the archive itself (a ZIP whose Install.exe is a test script that records
// its runs) and its detached CMS signature by the issuing CA, with controls that spoil the download.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ca.h"

namespace caemu {

// Where the archives are served; the link of a version is kDistrFolder + its archive's name.
inline constexpr const char* kDistrFolder = "distr/";
// The signature of an archive is served at the archive's page followed by this.
inline constexpr const char* kSignatureSuffix = ".p7s";

class SoftwarePages {
public:
    explicit SoftwarePages(Authority* ca) : ca_(ca) {}

    // "install/getpermissions.asp", "install/instdisk_v.asp", "distr/..."; false for another page (page in
    // lower case, without "/").
    bool Answer(const std::string& page, const httplib::Request& req, httplib::Response& res);

    // POST: reset=1 (the defaults first, then the rest of this call); permission=TEXT (the permission page's reply; default "1OK"); link=TEXT (the link page's reply
    // for every version; default a link per version and bits, "NO..." for one not served); fault=damaged
    // (bytes changed in the middle), truncated (the connection closes halfway, the full length announced),
    // short (the first half sent as the whole), changed (another Install.exe under the original's signature)
    // for the next times=N (default 1) downloads; installer=script|pe (a Windows image that cannot run here);
    // pad_bytes=N (a stored data.bin of N bytes, for large archives); signature=0 (no signature page);
    // signer=N (signed by the issuing CA of generation N, another CA's; 0: the CA's own).
    void Control(const httplib::Request& req, httplib::Response& res);
    void Reset();

private:
    void ResetLocked();

    // The archive served for a name (cached while the controls stay), or empty with err.
    // Shared, not copied: an installer padded to many MiB goes out straight from the one made.
    std::shared_ptr<const std::string> ArchiveFor(const std::string& name, bool changed, std::string* err);

    std::string Link(const httplib::Request& req);
    void ServeArchive(const std::string& name, bool signature, httplib::Response& res);
    std::string SignatureOf(const std::string& archive, int signer, std::string* err);

    Authority* ca_;
    std::mutex lock_;
    std::string permission_ = "1OK";
    std::string link_;
    std::string fault_;
    int faultsLeft_ = 0;
    bool peInstaller_ = false;
    long long padBytes_ = 0;
    bool signature_ = true;
    int signer_ = 0;
    std::map<std::string, std::shared_ptr<const std::string>> archives_;  // by name, and "changed:" + name
};

// The stand-in installer: a script that appends "ran" and its arguments in brackets to Install.log in
// the folder above its own.
std::string InstallerScript();

}  // namespace caemu
