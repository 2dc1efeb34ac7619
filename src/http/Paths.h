// The CA server's folders under which the groups of pages live.
#pragma once

#include <string>
#include <vector>

// The 15 path prefixes, by index.
class PathDatabase {
public:
    PathDatabase();
    const std::string& At(int index) const { return prefixes.at(static_cast<std::size_t>(index)); }

private:
    std::vector<std::string> prefixes;
};

// prefix of index + "/" + page; an index outside 0..14 throws std::out_of_range.
std::string MakeServerPath(int index, const char* page);
