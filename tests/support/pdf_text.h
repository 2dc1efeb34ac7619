// What a command prints, and the text pdftotext reads back from a PDF, for the tests that print to files.
#pragma once

#include <cstdio>
#include <string>

namespace ulko::test {

// The command's standard output (and whatever it sends there), "" when it cannot be started.
inline std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The PDF's text in its layout.
inline std::string PdfText(const std::string& pdf) { return ShellOutput("pdftotext -layout '" + pdf + "' - 2>&1"); }

}  // namespace ulko::test
