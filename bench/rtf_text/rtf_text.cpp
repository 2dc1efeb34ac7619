// The RTF bench's own side: reads an RTF file with the layer's reader and writes its plain text
// (UTF-8) to standard output, as `unrtf --text` does with its own. Exit 1 when the file is no whole RTF.
#include <QByteArray>
#include <QTextDocument>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/ui/rtf.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: rtf_text FILE.rtf\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string rtf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QTextDocument doc;
    platform::ui::RtfReadResult result = platform::ui::ReadRtf(rtf, doc);
    QByteArray text = doc.toPlainText().toUtf8();
    std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fputc('\n', stdout);
    return result.ok() ? 0 : 1;
}
