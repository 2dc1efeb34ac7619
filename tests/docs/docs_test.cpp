// The documentation against the tree: docs/settings.md against the defaults table, both ways, and every
// repository path that the README and the documents name, so that a moved file or a changed default
// fails here rather than misleads a reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRepo = ULKO_SOURCE_DIR;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The code spans of one line of Markdown.
std::vector<std::string> CodeSpans(const std::string& line) {
    std::vector<std::string> spans;
    for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
        std::size_t close = line.find('`', open + 1);
        if (close == std::string::npos) break;
        spans.push_back(line.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return spans;
}

// The cells of a table row "| a | b |", trimmed; a '|' inside a code span belongs to its cell. Empty for
// a line that is no row.
std::vector<std::string> Cells(const std::string& line) {
    std::string row = Trim(line);
    if (row.size() < 2 || row.front() != '|' || row.back() != '|') return {};
    std::vector<std::string> cells;
    std::string cell;
    bool inCode = false;
    for (std::size_t i = 1; i + 1 < row.size(); ++i) {
        if (row[i] == '`') inCode = !inCode;
        if (row[i] == '|' && !inCode) {
            cells.push_back(Trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    cells.push_back(Trim(cell));
    return cells;
}

// The settings a document lists: the rows of every table whose first column is "setting", by name, with
// the text of the "default" column (a code span, or "empty"). Faults of the document go to *faults.
std::map<std::string, std::string> DocumentedSettings(const std::string& text, std::vector<std::string>* faults) {
    std::map<std::string, std::string> settings;
    std::size_t defaultColumn = 0;
    for (const std::string& line : Lines(text)) {
        std::vector<std::string> cells = Cells(line);
        if (cells.empty()) {
            defaultColumn = 0;
            continue;
        }
        if (cells[0] == "setting") {
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i] == "default") defaultColumn = i;
            continue;
        }
        if (defaultColumn == 0 || cells[0].find_first_not_of("-: ") == std::string::npos) continue;
        std::vector<std::string> name = CodeSpans(cells[0]);
        if (name.size() != 1 || "`" + name[0] + "`" != cells[0] || cells.size() <= defaultColumn) {
            faults->push_back("a row that does not name one setting: " + line);
            continue;
        }
        const std::string& cell = cells[defaultColumn];
        std::vector<std::string> value = CodeSpans(cell);
        std::string fallback;
        if (cell != "empty") {
            if (value.size() != 1 || "`" + value[0] + "`" != cell) {
                faults->push_back(name[0] + ": the default is neither one code span nor \"empty\": " + cell);
                continue;
            }
            fallback = value[0];
        }
        if (!settings.emplace(name[0], fallback).second) faults->push_back(name[0] + " is listed twice");
    }
    return settings;
}

// Where a code span's name of a header or source may be rooted: the repository, and the include folders
// that code names its headers from.
const char* const kRoots[] = {"", "src", "src/platform", "src/platform/include", "include", "tests"};
// The endings of the repository's own files that a bare file name is looked up by.
const char* const kSuffixes[] = {".cpp", ".h", ".c", ".sh", ".py", ".md", ".png", ".ui", ".map", ".supp", ".txt"};

bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Every file name of the repository, build trees and git's own folder left out.
const std::set<std::string>& FileNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (auto it = fs::recursive_directory_iterator(kRepo); it != fs::recursive_directory_iterator(); ++it) {
            std::string name = it->path().filename().string();
            if (it->is_directory() && it.depth() == 0 && (name.rfind("build", 0) == 0 || name == ".git")) {
                it.disable_recursion_pending();
                continue;
            }
            all.insert(name);
        }
        return all;
    }();
    return names;
}

// A word of a code span as the repository path it names, or empty when it names none: build outputs,
// absolute and home paths, URLs, placeholders and the emulator's pages are no paths of the tree.
std::string PathOf(std::string word) {
    static const std::regex assignment("^[A-Z_][A-Z0-9_]*=");
    word = std::regex_replace(word, assignment, "");
    while (!word.empty() && std::string(",.;:)").find(word.back()) != std::string::npos) word.pop_back();
    while (!word.empty() && word.front() == '(') word.erase(0, 1);
    if (word.empty() || std::string("/~$-<").find(word.front()) != std::string::npos) return "";
    if (word.find_first_of("<>%*\\|=?&") != std::string::npos || word.find("://") != std::string::npos ||
        word.find("...") != std::string::npos || word.rfind("build", 0) == 0)
        return "";
    if (word.find('/') != std::string::npos) return word;
    for (const char* suffix : kSuffixes)
        if (EndsWith(word, suffix)) return word;
    return "";
}

bool PathExists(const std::string& path) {
    if (path.find('/') == std::string::npos) return FileNames().count(path) > 0;
    std::string bare = path;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    for (const char* root : kRoots)
        if (fs::exists(kRepo / root / bare)) return true;
    return false;
}

// The paths a Markdown text names that the tree lacks: the words of its code spans and of its code
// blocks that look like paths, and the targets of its links (relative to the document's folder). A code
// span may run over the lines of its paragraph; a table row is a paragraph of its own.
std::vector<std::string> MissingPaths(const std::string& text, const fs::path& folder) {
    static const std::regex link(R"(\]\(([^)\s]+)\))");
    std::vector<std::string> missing;
    auto checkWords = [&missing](const std::string& span) {
        std::istringstream words(span);
        for (std::string word; words >> word;) {
            std::string path = PathOf(word);
            if (!path.empty() && !PathExists(path)) missing.push_back(path);
        }
    };
    auto checkParagraph = [&](const std::string& paragraph) {
        for (const std::string& span : CodeSpans(paragraph)) checkWords(span);
        for (auto m = std::sregex_iterator(paragraph.begin(), paragraph.end(), link); m != std::sregex_iterator(); ++m) {
            std::string target = (*m)[1];
            if (target.rfind("http:", 0) == 0 || target.rfind("https:", 0) == 0 || target[0] == '#') continue;
            target = target.substr(0, target.find('#'));
            if (!fs::exists(folder / target)) missing.push_back(target);
        }
    };
    std::string paragraph;
    bool blank = true, inBlock = false;
    for (const std::string& line : Lines(text)) {
        inBlock = line.rfind("    ", 0) == 0 && (blank || inBlock);
        blank = Trim(line).empty();
        if (inBlock || blank || Trim(line)[0] == '|') {
            checkParagraph(paragraph);
            paragraph.clear();
        }
        if (inBlock) checkWords(line);
        else if (!blank && Trim(line)[0] == '|') checkParagraph(line);
        else if (!blank) paragraph += line + " ";
    }
    checkParagraph(paragraph);
    return missing;
}

// The README, the documents in docs/ and the READMEs of the tools and benchmarks.
std::vector<fs::path> Documents() {
    std::vector<fs::path> docs = {kRepo / "README.md"};
    for (const auto& entry : fs::directory_iterator(kRepo / "docs"))
        if (entry.path().extension() == ".md") docs.push_back(entry.path());
    for (const char* folder : {"tools", "bench"})
        for (const auto& entry : fs::recursive_directory_iterator(kRepo / folder))
            if (entry.path().filename() == "README.md") docs.push_back(entry.path());
    return docs;
}

TEST(Docs, SettingsAreDocumentedWithTheirDefaults) {
    std::vector<std::string> faults;
    std::map<std::string, std::string> documented = DocumentedSettings(ReadText(kRepo / "docs/settings.md"), &faults);
    for (const std::string& fault : faults) ADD_FAILURE() << "docs/settings.md: " << fault;
    const std::map<std::string, std::string> table = platform::SettingDefaults();
    ASSERT_FALSE(table.empty());
    for (const auto& [name, fallback] : table) {
        auto row = documented.find(name);
        if (row == documented.end()) ADD_FAILURE() << "docs/settings.md does not list " << name;
        else EXPECT_EQ(row->second, fallback) << "docs/settings.md: the default of " << name;
    }
    for (const auto& [name, fallback] : documented)
        EXPECT_TRUE(table.count(name)) << "docs/settings.md lists " << name << ", which the defaults table lacks";
}

TEST(Docs, NamedPathsExist) {
    for (const fs::path& doc : Documents())
        for (const std::string& path : MissingPaths(ReadText(doc), doc.parent_path()))
            ADD_FAILURE() << fs::relative(doc, kRepo).string() << " names " << path << ", which the tree lacks";
}

// The checks themselves see what they are for.
TEST(Docs, ChecksSeeMissingPathsAndWrongDefaults) {
    struct Row {
        const char* text;
        std::vector<std::string> missing;
    } rows[] = {
        {"see `src/app/NoSuchFile.cpp` and `README.md`", {"src/app/NoSuchFile.cpp"}},
        {"the header `platform/kernel/settings.h`, `NoSuch.h` beside `Makerequest.h`", {"NoSuch.h"}},
        {"run `ULKO_X=docs/none.png build/tests/app_tests /tmp/x.txt`", {"docs/none.png"}},
        {"pages `/_control/reset`, `<root>/trust/roots.pem`, `http://127.0.0.1:1/a.h`, `mode=a|b`", {}},
        {"a [link](docs/settings.md) and a [lost one](docs/gone.md#part) and [out](https://x.example/a)",
         {"docs/gone.md"}},
        {"text\n\n    bash tools/demo.sh && bash tools/gone.sh\n", {"tools/gone.sh"}},
        {"a span `over two\nlines/gone.sh` of a paragraph\n\n| `src/` | `src/none/` |", {"lines/gone.sh", "src/none/"}},
    };
    for (const Row& row : rows) EXPECT_EQ(MissingPaths(row.text, kRepo), row.missing) << row.text;

    std::vector<std::string> faults;
    auto documented = DocumentedSettings("| setting | owner | default | what |\n|---|---|---|---|\n"
                                         "| `a.b` | program | `1` | x |\n| `c.d` | program | empty | y |\n"
                                         "| `e.f`, `g.h` | program | `2` | z |\n| `a.b` | program | `3` | again |\n",
                                         &faults);
    EXPECT_EQ(documented, (std::map<std::string, std::string>{{"a.b", "1"}, {"c.d", ""}}));
    EXPECT_EQ(faults.size(), 2u);
}

// The README stays a front page, and its test command is what CI runs.
TEST(Docs, ReadmeIsAFrontPage) {
    std::vector<std::string> lines = Lines(ReadText(kRepo / "README.md"));
    EXPECT_LT(lines.size(), 200u);
    std::string ci = ReadText(kRepo / ".ci/run");
    bool found = false;
    for (const std::string& line : lines) {
        if (line.rfind("    ", 0) != 0 || line.find("tools/test.sh") == std::string::npos) continue;
        found = true;
        static const std::regex command(R"(bash (\S+))");
        for (auto m = std::sregex_iterator(line.begin(), line.end(), command); m != std::sregex_iterator(); ++m)
            EXPECT_NE(ci.find((*m)[0]), std::string::npos) << ".ci/run does not run " << (*m)[0];
    }
    EXPECT_TRUE(found) << "the README shows no test command";
}

}  // namespace
