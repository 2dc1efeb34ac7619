// The RTF reader over hostile documents: the CA's paper forms come over plain HTTP. The input is read
// into a document and laid out, as the print component does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QGuiApplication>
#include <QTextDocument>

#include "platform/ui/rtf.h"

// Fontconfig keeps its caches until the process ends; what it holds then is no leak of the reader's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "fuzz_rtf_reader";
    static char* argv[] = {arg0, nullptr};
    static auto* app = new QGuiApplication(argc, argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTextDocument doc;
    platform::ui::ReadRtf(std::string_view(reinterpret_cast<const char*>(data), size), doc);
    doc.setPageSize(QSizeF(600, 800));
    (void)doc.pageCount();
    (void)doc.toPlainText();
    return 0;
}
