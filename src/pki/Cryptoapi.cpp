// Key containers, container names, provider parameters, installed CSPs and provider algorithms.
// Russian literals are UTF-8 here and become code page 1251 through Cp1251.
#include "pki/Cryptoapi.h"

#include <stdexcept>

#include "common/Encoding.h"
#include "common/ErrorText.h"
#include "common/LocalFree.h"

bool CCSPTypes::Enumerate(std::string* err) {
    for (DWORD index = 0;; ++index) {
        DWORD type = 0;
        DWORD size = 0;
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            // Only the end of the list is a normal end: any other refusal would pass for a short list.
            if (GetLastError() == ERROR_NO_MORE_ITEMS) return true;
            SetErrorOrLog(err, "ERROR - CryptEnumProviders");
            return false;
        }
        TLocalFree<char> name(static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, size)));
        if (!name.Get()) {
            SetErrorOrLog(err, "ERROR - LocalAlloc failed!");
            return false;
        }
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, name.Get(), &size)) {
            SetErrorOrLog(err, "ERROR - CryptEnumProviders");
            return false;
        }
        Add(name.Get(), type);
    }
}

void CCSPTypes::Add(const char* name, DWORD type) {
    names_.emplace_back(name ? name : "");
    types_.push_back(type);
}

DWORD CCSPTypes::GetType(int i) const { return types_.at(static_cast<std::size_t>(i)); }

const std::string& CCSPTypes::GetName(int i) const { return names_.at(static_cast<std::size_t>(i)); }

bool IsCryptoProInstalled(std::string* err) {
    CCSPTypes types;
    if (!types.Enumerate(err)) return false;
    for (int i = 0; i < types.Count(); ++i) {
        const DWORD type = types.GetType(i);
        if (type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256) return true;
    }
    if (err) *err = Cp1251("В системе не установлен Крипто-Про");
    return false;
}

std::string GetReaderFromFQCN(std::string name, bool* smartCard) {
    if (smartCard) *smartCard = false;
    std::size_t slashes[5];
    int found = 0;
    for (std::size_t i = 0; i < name.size() && found < 5; ++i)
        if (name[i] == '\\') slashes[found++] = i;
    if (found < 4) return {};
    std::string reader = name.substr(slashes[2] + 1, slashes[3] - slashes[2] - 1);
    if (found == 5 && smartCard) *smartCard = name.compare(slashes[3] + 1, slashes[4] - slashes[3] - 1, "SCARD") == 0;
    return reader;
}

std::string GetContainerNameHead(std::string name) {
    const std::size_t at = name.find('\\');
    if (at == std::string::npos) return {};
    return name.substr(0, at);
}
