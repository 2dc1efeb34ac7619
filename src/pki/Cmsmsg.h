// CMS building blocks that signing, the detached-signature check and the provider self-test share:
// attribute values, message parameters, a message re-opened for decoding, unsigned signer attributes
// and the signer's certificate. Buffers handed out are LocalAlloc'd and the caller's.
#pragma once
#include <string>

#include "common/LocalFree.h"
#include "platform/win32.h"

// The DER BMPString of the first *length bytes of the text; *length becomes its size.
// 0 ok; 1 size query failed; 2 no memory; 3 encoding failed.
int MakeBMPString(const char* text, DWORD* length, BYTE** encoded, std::string* err);

// A DER BIT STRING (no unused bits) over the bytes.
bool CreateBIT_BLOBAtribute(const BYTE* data, DWORD length, BYTE** encoded, DWORD* encodedLength, std::string* err);

// One parameter of the message; *data and *length stay NULL and 0 on failure.
bool GetContentMsg(HCRYPTMSG* msg, DWORD paramType, BYTE** data, DWORD* length, DWORD index, std::string* err);

// A message of any type opened for decoding; NULL with the error text.
HCRYPTMSG OpenMsg(DWORD flags, std::string* err);
bool AddDataToMsg(HCRYPTMSG msg, const BYTE* data, DWORD length, std::string* err);

// Replaces a message opened for encoding by the same message opened for decoding (its embedded content
// kept), so that signer attributes can be added to it. When the re-open fails *msg is NULL.
bool ReloadMsg(HCRYPTMSG* msg, std::string* err);

// Adds the attribute {oid, the value bytes} to the signer's unsigned attributes.
// 0 ok; 1 empty value or size query failed; 2 no memory; 3 encoding failed; 4 the message refused it.
int Add_UNAUTH_ATTR(HCRYPTMSG msg, const CRYPT_DATA_BLOB* value, const char* oid, DWORD signerIndex, std::string* err);

// The signed comment attribute: SEQUENCE { BMPString name, BMPString value }. On failure out is untouched.
// 0 ok; 1 name encoding failed; 2 value encoding failed; 3 size query failed; 4 no memory; 5 encoding failed.
int CreateCommentAtribute(const char* name, const char* value, MY_CRYPT_ATRIBUTE* out, std::string* err);

// The signer's certificate among those the message carries; the caller frees it.
PCCERT_CONTEXT CertFromMsgByCERTINFO(HCRYPTMSG msg, DWORD signerIndex, std::string* err);
// The store's certificate with the signer's issuer and serial number; the caller frees it.
PCCERT_CONTEXT FindCertContext(HCRYPTMSG msg, HCERTSTORE store, DWORD signerIndex, std::string* err);
