// Text helpers.
#include "common/Text.h"

#include <algorithm>
#include <cstring>

#include "platform/win32.h"

namespace {

// The longest blank run CleanupText accepts; the sixth blank in a row ends the input.
constexpr int kMaxBlankRun = 5;

bool IsAsciiPunct(unsigned char c) {
    // The four ASCII punctuation ranges; bytes of 128 and above, the Cyrillic letters of code page
    // 1251 among them, are never punctuation.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Word ends of a personal name: a hyphen joins a double surname, so it is not one.
bool IsNameWordEnd(unsigned char c) { return c == ' ' || (IsAsciiPunct(c) && c != '-'); }

// Unlike IsNameWordEnd, a hyphen counts here, so it is skipped in front of an initial.
bool IsNameSeparator(unsigned char c) { return c == ' ' || IsAsciiPunct(c); }

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

}  // namespace

std::vector<std::string> SplitString(const std::string& separator, const std::string& text, bool keepEmpty) {
    std::vector<std::string> parts;
    // Adds the span [from, to) as one piece; an empty span is added only with keepEmpty.
    auto add = [&](std::size_t from, std::size_t to) {
        if (from < to)
            parts.push_back(text.substr(from, to - from));
        else if (keepEmpty)
            parts.emplace_back();
    };
    std::size_t start = 0;
    // An empty separator is never searched for, so the whole text is one piece.
    if (!separator.empty()) {
        // Example: ";" in "a;;b" gives "a", "", "b" with keepEmpty and "a", "b" without; a
        // separator at the end adds a trailing empty piece with keepEmpty.
        for (std::size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
            add(start, pos);
            start = pos + separator.size();
        }
    }
    add(start, text.size());
    return parts;
}

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string out;
    std::size_t start = 0;
    // The search resumes after the replaced occurrence, so replacements are never searched again:
    // "aaa" with "aa" to "b" gives "ba".
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start).append(to);
        start = pos + from.size();
    }
    return out.append(text, start, std::string::npos);
}

void TrimChars(std::string& text, const std::string& set) {
    std::size_t first = text.find_first_not_of(set);
    // A text made only of set characters, or an empty one, becomes "".
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(set) + 1);
    text.erase(0, first);
}

std::string CollapseCharRuns(const std::string& text, const std::string& replacement, const std::string& set) {
    // Example: "  a  b " with set " " and replacement "_" is trimmed to "a  b" and gives "a_b";
    // the trim keeps replacements off both ends.
    std::string trimmed = text;
    TrimChars(trimmed, set);
    std::string out;
    bool inRun = false;
    for (char c : trimmed) {
        bool member = set.find(c) != std::string::npos;
        if (member && !inRun) out += replacement;
        if (!member) out += c;
        inRun = member;
    }
    return out;
}

std::string ToUpperRussian(const std::string& text) {
    std::string out = text;
    // CharUpperBuffA works in place over exactly size bytes, so an embedded NUL does not stop it.
    if (!out.empty()) CharUpperBuffA(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

std::string CleanupText(const char* text, CleanupChars chars, CleanupBlanks blanks) {
    const bool digitsOnly = chars == CleanupChars::DigitsOnly;
    const bool dropBlanks = blanks == CleanupBlanks::Drop;
    std::string out;
    if (!text) return out;
    // run counts the blanks of the current run; seenOther stays false until the first non-blank
    // byte, so leading blanks are skipped uncounted.
    int run = 0;
    bool seenOther = false;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ') {
            if (dropBlanks || !seenOther) continue;
            // Example: "ab", six blanks and "cd" stop at the sixth blank, giving "ab" once the
            // trailing blank is removed.
            if (++run > kMaxBlankRun) break;
            // Only the first blank of a run is written, never in DigitsOnly mode and never before
            // something was kept: "/ a" gives "a".
            if (run == 1 && !digitsOnly && !out.empty()) out += ' ';
            continue;
        }
        // Any non-blank byte ends a run, whether it is kept or dropped.
        run = 0;
        seenOther = true;
        if (digitsOnly ? (c >= '0' && c <= '9') : (c != '/' && !IsControl(c))) out += static_cast<char>(c);
    }
    // For an empty result find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase
    // removes nothing.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

std::string GetSurnameWithInitials(const std::string& fullName) {
    try {
        std::string name = CleanupText(fullName.c_str(), CleanupChars::Text, CleanupBlanks::Collapse);
        // A hyphen does not end a word, so "Petrov-Vodkin" stays one surname.
        auto isEnd = [&](std::size_t i) { return IsNameWordEnd(static_cast<unsigned char>(name[i])); };
        std::size_t i = 0;
        while (i < name.size() && !isEnd(i)) ++i;
        // A single word never reaches a word end, so it gives "".
        if (i == name.size()) return {};
        std::string result = name.substr(0, i);
        bool initialAdded = false;
        // Up to three words after the surname each give an initial; "Ivanov Ivan Ivanovich" gives
        // "Ivanov", then " I." and "I." with no blank after a dot: "Ivanov I.I.".
        for (int word = 0; word < 3; ++word) {
            while (i < name.size() && IsNameSeparator(static_cast<unsigned char>(name[i]))) ++i;
            if (i == name.size()) break;
            if (result.empty() || result.back() != '.') result += ' ';
            result += name[i];
            result += '.';
            initialAdded = true;
            while (i < name.size() && !isEnd(i)) ++i;
        }
        return initialAdded ? result : std::string();
    } catch (...) {
        return {};
    }
}

void CopyStringToBuffer(char* buffer, int size, const std::string& text) {
    if (!buffer || size <= 0) return;
    // Example: size 4 and "abcdef" copy "abc" and a NUL; size 1 gives only the NUL.
    std::size_t count = std::min(static_cast<std::size_t>(size - 1), text.size());
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}
