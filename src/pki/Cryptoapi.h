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
