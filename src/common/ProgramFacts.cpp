// The program's installation settings, its folder of the root and its version resource, handed to the
// platform at start-up.
#include "common/ProgramFacts.h"

#include "platform/kernel.h"
#include "resources/OwnVersion.h"

namespace {

using platform::SettingType;

// The program's rows of the settings table; each names the layer that reads it.
constexpr platform::SettingRow kProgramSettings[] = {
    // http, app: the CA's public host: the site whose support page tells how to install the CA's
    // certificate chain, the server field's first value, and where the issue fetches the chain from for
    // every server but the internal one.
    {"ca.site_host", SettingType::Text, "pki.ulko.example"},
    // app: the internal CA server's IPv4 address; an issue against exactly this host text fetches the
    // chain from it. The default is a documentation address that no server has: set it at installation.
    {"ca.internal_address", SettingType::Text, "192.0.2.1"},
    // http: 1, the CA's own pages (event reports, the login's checks, the workflows) over plain HTTP,
    // for a CA that serves no HTTPS; 0, HTTPS with the server's certificate checked.
    {"ca.plain_http", SettingType::Flag, "0"},
    // pki: SHA-1 thumbprints (hex, comma-separated) of the CA's roots that the chain installation may
    // put into the user's Root store; empty, the user's consent to a new root decides.
    {"ca.root_pins", SettingType::Text, ""},
    // http: the largest reply body an HTTP client holds in memory or downloads to a file, in bytes.
    {"http.max_reply_bytes", SettingType::Integer, "67108864"},
    // http: the largest installer archive the software installation downloads, in bytes.
    {"http.max_installer_bytes", SettingType::Integer, "1073741824"},
    // http: the whole time one request may take, from its send to the last byte of its reply, in ms;
    // pki: the same for a revocation list's download.
    {"http.deadline_ms", SettingType::Integer, "120000"},
    {"crl.deadline_ms", SettingType::Integer, "15000"},
    // http: the installer archive's download, which has no deadline, fails when fewer than this many
    // bytes arrive in a window of this many ms.
    {"http.min_rate_bytes", SettingType::Integer, "32768"},
    {"http.min_rate_window_ms", SettingType::Integer, "30000"},
    // pki: how long the program's own sending of a time-stamp request waits for the service, in ms.
    {"tsp.own_send_timeout_ms", SettingType::Integer, "30000"},
    // app: GOST R 34.11-2012 256-bit digest (hex, as "openssl dgst -md_gost12_256" prints it) of the
    // CA's copy of zlib.dll for the system folder; empty: no copy can be verified, so none replaces
    // the one there.
    {"tarvo.zlib_digest", SettingType::Text, ""},
    // common: the most bytes one ZIP archive may unpack to (the sum of its entries' sizes); a larger
    // archive is refused before anything is written.
    {"zip.max_unpacked_bytes", SettingType::Integer, "2147483648"},
    // app: the most bytes one paper-document form may unpack to from docs.zip; a larger one refuses the
    // archive before anything is written.
    {"docs.max_form_bytes", SettingType::Integer, "16777216"},
    // pki: how far an OCSP response's times may stand from the clock, in seconds: the clock difference
    // allowed either way, and the oldest thisUpdate taken as fresh.
    {"ocsp.clock_skew", SettingType::Integer, "300"},
    {"ocsp.max_age", SettingType::Integer, "86400"},
    // pki: how far a time stamp's time may stand from the clock either way, in seconds (or that far from
    // the zone's offset, for a service that writes local time).
    {"tsp.clock_skew", SettingType::Integer, "900"},
    // app: the organisation (UTF-8) whose staff's certificate requests carry its own extended key usage.
    {"issue.org_name", SettingType::Text, "ОАО Омра"},
    // app: the 10 characters that the built-in self-test message "MSG" signs (the build's
    // ULKO_SELFTEST_TEXT); the provider self-test verifies the message over this text.
    {"csp.selftest_text", SettingType::Text, ULKO_SELFTEST_TEXT},
    // pki: the data the time-stamp service's self-test has stamped; its hash goes to the service, so it
    // is no PIN.
    {"tsp.selftest_data", SettingType::Text, "ulko-tsp-selftest"},
    // pki: the file names of the time-stamp and OCSP wrapper libraries, loaded only on systems older
    // than Windows 2000 (version code below 500) in place of the COM components.
    {"tsp.library", SettingType::Text, "tspwrap.dll"},
    {"ocsp.library", SettingType::Text, "ocspwrap.dll"},
    // app: the phone number of the call centre that the key-expiry warning of the exports names; the
    // default is no real number: set it at installation.
    {"tarvo.callcentre_phone", SettingType::Text, "8-800-000-00-00"},
    // app: the CA's domain and the telecom firm's PKI domain whose hosts the hosts-file update maps to
    // the internal CA server (ca.internal_address) after the software installation.
    {"hosts.ca_domain", SettingType::Text, "ulko.example"},
    {"hosts.pki_domain", SettingType::Text, "tlk.example"},
};

}  // namespace

void RegisterProgramFacts() {
    platform::RegisterSettings(kProgramSettings);
    platform::RegisterRootFolder(kTarvoFolder);
    std::span<const BYTE> version = OwnVersionBlock();
    platform::RegisterOwnResource(RT_VERSION, MAKEINTRESOURCEA(1), version.data(), version.size());
}
