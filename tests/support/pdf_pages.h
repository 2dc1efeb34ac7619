// What a printed PDF holds besides its text, read back with poppler's tools: its page count and the box
// its words fill on the sheet, in points from the sheet's top-left corner.
#pragma once

#include <regex>
#include <string>

#include "support/pdf_text.h"

namespace ulko::test {

inline int PdfPageCount(const std::string& pdf) {
    std::smatch m;
    std::string info = ShellOutput("pdfinfo '" + pdf + "' 2>&1");
    return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

struct PdfInk {
    double sheetWidth = 0, sheetHeight = 0;            // of the first page
    double left = 1e9, top = 1e9, right = 0, bottom = 0;  // the words' box over every page
    int words = 0;
};

inline PdfInk PdfWordsBox(const std::string& pdf) {
    PdfInk ink;
    std::string boxes = ShellOutput("pdftotext -bbox '" + pdf + "' - 2>&1");
    std::smatch m;
    if (std::regex_search(boxes, m, std::regex("<page width=\"([0-9.]+)\" height=\"([0-9.]+)\""))) {
        ink.sheetWidth = std::stod(m[1]);
        ink.sheetHeight = std::stod(m[2]);
    }
    static const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it) {
        ink.left = std::min(ink.left, std::stod((*it)[1]));
        ink.top = std::min(ink.top, std::stod((*it)[2]));
        ink.right = std::max(ink.right, std::stod((*it)[3]));
        ink.bottom = std::max(ink.bottom, std::stod((*it)[4]));
        ++ink.words;
    }
    return ink;
}

inline double Points(double mm) { return mm * 72 / 25.4; }

}  // namespace ulko::test
