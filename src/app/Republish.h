// The resume state of a certificate issue, kept per token serial in the current user's registry, so
// that an issue interrupted after its key was made continues with that key instead of a second one.
#pragma once

#include <string>

#include "common/VclTypes.h"

// HKCU key of the records; each token's lies under it, named by its serial.
inline constexpr char kRepublishKey[] = "Software\\Sorv\\Sorv-Crypto\\Republish\\";

// The record's values, all REG_SZ.
inline constexpr char16_t kMR_MakeReq[] = u"MR_MakeReq";                   // "1": a request was made
inline constexpr char16_t kMR_SendReq[] = u"MR_SendReq";                   // "1": the CA accepted it
inline constexpr char16_t kMR_Container[] = u"MR_Container";               // the key's container
inline constexpr char16_t kMR_ThumbPrint_Cert[] = u"MR_ThumbPrint_Cert";  // the token serial
inline constexpr char16_t kRepublishFIO[] = u"FIO";                        // the subject's CN
inline constexpr char16_t kRepublishT[] = u"T";                            // the subject's title

// Writes value under the section's key (made when missing); 1 when the registry took it, 0 when the
// write failed or the section is empty (an empty serial would write into the key every token shares).
// Texts become code page CP_ACP here.
int WriteRepublishValue(const UnicodeString& section, const UnicodeString& valueName, const UnicodeString& value);

// *out = the value, "" when it is absent, not a string or the section is empty. Returns 1, or 0 for an
// empty section.
int ReadRepublishValue(const UnicodeString& section, const UnicodeString& valueName, AnsiString* out);

// What the issue and install steps do with a token's record (serial in code page 1251).

// The container of a request that was made on this token and not yet sent ("MR_MakeReq" "1",
// "MR_SendReq" not "1", "MR_Container" longer than 2 characters); "" when there is nothing to resume.
std::string RepublishResumeContainer(const std::string& serial);

// The request step: the request was made with the key in container. "MR_SendReq" is left as it is: only
// a send sets it and only an installation clears it, so a token whose earlier request was sent and not
// yet installed does not resume a new one. The flag goes last: a run cut short before it leaves the
// earlier state whole. False when a write failed.
bool RepublishSaveRequest(const std::string& serial, const std::string& container, const std::string& commonName,
                          const std::string& title);

// The sending step: the CA accepted the request; it no longer resumes.
bool RepublishMarkSent(const std::string& serial);

// After the certificate was written to the token: the request values ("MR_MakeReq", "MR_SendReq",
// "MR_Container") become "0".
bool RepublishClearRequest(const std::string& serial);

// After the certificate was installed: all six values become "0". False when a write failed.
bool RepublishClearAll(const std::string& serial);
