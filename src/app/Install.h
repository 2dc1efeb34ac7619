// The software installation as the main window's "install software" button starts it: the workstation's
// checks, the CA's permission and link, the installer archive downloaded and checked against the CA's
// signature, unpacked, its Install.exe started, and the hosts file rewritten; every step reported to the CA.
#pragma once

#include <string>
#include <vector>

#include "app/Workflow.h"
#include "common/ProgressGauge.h"

// The step codes of the software installation; the result's error holds the step's text.
enum class TSoftwareStep : int {
    Started = 0,  // the installer (or the installation-test program) was started
    Declined = 1,
    NotAdministrator = 2,  // also: the administrator test failed, "instFIO" not written
    NoVersion = 3,         // also: "instUN" not written, the permission request failed
    NoOrganisation = 4,    // "instO" or "instOrgID" not written
    XpServicePack = 5,
    Win2000ServicePack = 6,
    NoLink = 7,
    VersionNotServed = 8,
    NoArchiveName = 9,
    NotAuthorised = 11,
    NoSystemFolder = 12,
    NoArchiveFolder = 13,
    DownloadFailed = 14,
    UnpackFolderKept = 15,
    ArchiveDamaged = 16,  // unpacking failed, or the archive failed its check and the user gave up
    HostsNotUpdated = 17,  // the installer runs, but the hosts file could not be rewritten
    ChainNotInstalled = 18,  // the CA's chain could not be had or installed
    SignerNotCa = 19,        // the archive is signed, but not by the CA's issuing certificate under a known root
    SignerRevoked = 20,      // the CA's issuing certificate that signed it is revoked
    NotContinued = 24,    // the installation-test program did not start, or Install.exe is missing
    InstallerNotStarted = 25,
};

// The bound of the installation's error text, the 0 included.
inline constexpr int kInstallErrorSize = 4096;

// The archive's detached CMS signature is served at the link followed by this.
inline constexpr char kArchiveSignatureSuffix[] = ".p7s";

class TSoftwareInstallWorkflow {
public:
    // bar: the window's download gauge (may be NULL).
    TSoftwareInstallWorkflow(TWorkflowContext context, TProgressGauge* bar) : context_(std::move(context)), bar_(bar) {}

    // The error text stays within kInstallErrorSize bytes.
    TWorkflowResult<TSoftwareStep> Run();

private:
    TSoftwareStep Steps(std::string* err);
    TSoftwareStep Checks(int version, const std::string& servicePack, std::string* err);
    TSoftwareStep Permission(std::string* err);
    TSoftwareStep FetchAndUnpack(const std::string& server, const std::string& link, const std::string& base,
                                 std::string* err);
    TSoftwareStep StartInstaller(const std::string& base, std::string* err);
    void Report(const std::string& text) { context_.events->Report(text); }

    TWorkflowContext context_;
    TProgressGauge* bar_;
    std::vector<std::string> issuing_;  // the CA's issuing certificates (DER) from the chain of this run
};

// Asks the CA for the installer archive's link for this Windows (osVersionCode) and its bits: first
// *server (the internal CA server when it is empty), then the CA's public host. On 0 *server is the
// server that answered and *link its reply (LocalAlloc'd; the caller frees it); 1 when the program runs
// in a compatibility mode; else the failed request's code, with *err set (within kInstallErrorSize bytes).
// With user and events, the bits and the real Windows version are reported.
int GetDistrLink(std::string* server, _TARVO_INFO* user, char** link, int osVersionCode, std::string* err,
                 TEventSink* events);

// CreateProcessA of the command line, never waited for; false with the last error set when it fails.
bool RunProgram(char* commandLine, BOOL inheritHandles);

// The archive's name from a link: the text after its last "/", accepted only as a plain file name of
// the CA's archives ([A-Za-z0-9._-], 1 to 127 characters, no leading ".", ending ".zip"), so that it
// never names a place outside the download folder. False for anything else.
bool ArchiveNameFromLink(const std::string& link, std::string* name);

enum class TArchiveCheck {
    Valid,
    Damaged,        // no signature, or it does not verify over these bytes
    ForeignSigner,  // signed, but not by one of issuing, or its chain is invalid or its root not pinned
    Revoked,        // signed by one of issuing, which is revoked
};

// Checks signature (DER, a detached CMS SignedData) over the archive's bytes. The signer must be one of
// issuing (the DER of the CA's issuing certificates from the chain the CA serves), its chain valid with
// revocation checked up to a trusted root, and that root one ca.root_pins allows when it is set. *err says
// why for anything but Valid.
TArchiveCheck VerifyArchive(const std::string& archive, const std::string& signature,
                            const std::vector<std::string>& issuing, std::string* err);
