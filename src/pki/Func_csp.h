// Token discovery and PINs: the serial and type of the inserted token, key types of a container, PIN
// hand-over, check and change.
#pragma once

#include <string>

#include "platform/win32.h"

// Takes the third component from the end of a unique container name apart: serial = its last
// "_"-separated piece, type = the others joined by "_". 0 on success; 1 fewer than four components;
// 2 no "_" in that component or an empty serial. Both outputs are emptied first.
int ParseUniqueContainerName(const char* uniqueName, std::string* serial, std::string* type);

// The serial and type of the single inserted token, read from the unique name of one of its
// containers. When nothing was found and nothing failed, *noToken (when given) is set; without it err
// receives the no-token text. False on every failure with err set.
bool GetTokenSerial(bool* noToken, std::string* serial, std::string* type, std::string* err);

// Serial and type from the open container's unique name; *reader gets the name's head. 0 success;
// 1 size query, 2 allocation, 3 reading of the unique name failed; 4 the name cannot be parsed.
int GetETokenSerial(HCRYPTPROV provider, std::string* serial, std::string* type, std::string* reader,
                    std::string* err);

// 0 with *keyKind AT_KEYEXCHANGE or AT_SIGNATURE (the exchange key first); 1 the provider cannot say
// which keys it holds; 2 no usable key. *keyKind is untouched on failure.
int GetKeySpec(HCRYPTPROV provider, DWORD* keyKind, std::string* err);

// Hands the PIN to the provider for the key kind; a refusal only reaches the debug log.
void SetPIN(HCRYPTPROV provider, DWORD keyKind, const char* pin);

// 0 when the PIN held by the provider opens the key (checked by a real signature); 3 wrong PIN or any
// other refusal; 1000 no right to check; 1 no test hash could be made.
int CheckPIN(HCRYPTPROV provider, DWORD keyKind, std::string* err);

// Replaces the PIN of the token that holds the open container; the provider holds the current PIN.
bool ChangePIN(HCRYPTPROV provider, const char* newPin, std::string* err);

// True when the certificate is bound to a key container (it carries the key-provider-info property).
bool HasKeyProvInfo(PCCERT_CONTEXT certificate);

// Replaces the PIN of the token that holds the certificate's key. The current PIN, when given and not
// empty, is handed over first; else the provider asks or uses what it holds. 0 success; 1 no access to
// the key; 2 wrong current PIN; 3 the change was refused.
int ChangeCertPIN(PCCERT_CONTEXT certificate, const char* currentPin, const char* newPin, std::string* err);
