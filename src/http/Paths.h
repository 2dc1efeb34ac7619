// The CA server's folders under which the groups of pages live, and the post to the install pages.
#pragma once

#include <string>
#include <vector>

#include "http/AllHTTP.h"

// The 15 path prefixes, by index.
class PathDatabase {
public:
    PathDatabase();
    const std::string& At(int index) const { return prefixes.at(static_cast<std::size_t>(index)); }

private:
    std::vector<std::string> prefixes;
};

// The indices the program names: the install pages ("install") and the setup files ("ca1/setup").
inline constexpr int kInstallPages = 0;
inline constexpr int kSetupFiles = 5;

// prefix of index + "/" + page; an index outside 0..14 throws std::out_of_range.
std::string MakeServerPath(int index, const char* page);

// POSTs form (may be NULL) to page under the install pages over client. True when the request went
// through (the reply is the client's to read); false with *err = the client's error text, which is
// left untouched on success.
bool PostInstallForm(TAllHTTP* client, const char* page, THttpForm* form, std::string* err);
