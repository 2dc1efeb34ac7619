// The layer between the PKI code and the CSP: key containers of a provider type, container names,
// provider parameters, the installed CSPs and a provider's algorithms.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

// One key container found by an enumeration: its name as the provider gave it and the type it was
// enumerated under.
struct ContListItem {
    ContListItem(const char* name, int provType) : ContainerName(name ? name : ""), ProvType(provType) {}
    std::string ContainerName;
    int ProvType;
};

using CONTLIST = std::vector<ContListItem>;

// A provider context that the scope owns and releases.
class CProvHolder {
public:
    CProvHolder() = default;
    ~CProvHolder() {
        if (prov_) CryptReleaseContext(prov_, 0);
    }
    CProvHolder(const CProvHolder&) = delete;
    CProvHolder& operator=(const CProvHolder&) = delete;
    HCRYPTPROV* out() { return &prov_; }
    HCRYPTPROV get() const { return prov_; }

private:
    HCRYPTPROV prov_ = 0;
};

// One algorithm of a provider: the PROV_ENUMALGS_EX fields and its class as a text (code page 1251).
struct _PROV_ENUMALGS_EX2 {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;  // not filled
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
    CHAR szClass[16];
};

// The installed CSPs in the order of the provider enumeration: entry i of both lists is provider i.
class CCSPTypes {
public:
    // Appends every installed provider; false with err set when the enumeration fails before its end.
    bool Enumerate(std::string* err);
    void Add(const char* name, DWORD type);
    int Count() const { return static_cast<int>(names_.size()); }
    // Throws std::out_of_range for an index outside the list.
    DWORD GetType(int i) const;
    const std::string& GetName(int i) const;

private:
    std::vector<std::string> names_;
    std::vector<DWORD> types_;
};

// True when an installed CSP has provider type 75 or 80.
bool IsCryptoProInstalled(std::string* err);

// The reader of a fully qualified name ("\\.\reader\SCARD\..."), "" when the name has fewer than four
// backslashes; *smartCard is set when the component after the reader is "SCARD" and another follows.
std::string GetReaderFromFQCN(std::string name, bool* smartCard);

// The text before the first backslash; "" when there is none or the name begins with one.
std::string GetContainerNameHead(std::string name);

// Fills *list with the containers of the user's key set that the type's default provider sees, in
// fully qualified unique form (at most 500). Unless append, the list is emptied first. True when the
// enumeration ended normally, also with no container; false with err set, keeping what was listed.
bool EnumKeyContainers(int provType, CONTLIST* list, bool append, std::string* err);

// One provider parameter in a new LocalAlloc block in *data (*length bytes). 0 success; 1 size query
// failed; 2 allocation failed; 3 reading failed. The caller frees every block it receives, also after 3.
int MyGetProvParam(HCRYPTPROV provider, DWORD param, BYTE** data, DWORD* length, std::string* err);

// Counts the provider's algorithms into *count; with an array, fills at most capacity records and
// counts only those.
void EnumProvAlgorithms(HCRYPTPROV provider, _PROV_ENUMALGS_EX2* array, int capacity, int* count);

// The first hash-class algorithm the provider lists; 0 when it lists none.
ALG_ID GetFirstHashAlgId(HCRYPTPROV provider);

// The OID of the provider's first hash algorithm; "" when it lists none or the OID is not known.
std::string GetProvHashOID(HCRYPTPROV provider);

// The provider type of the certificate's key: 75, 80 or 81 by its public-key algorithm, else by its
// signature algorithm; 0 for any other algorithm or no certificate.
int GetProvTypeForCert(PCCERT_CONTEXT certificate);
