// The layer's own RTF reader: an RTF text into a QTextDocument, for the rich-text component and the
// tools that read the CA's paper documents. The input is untrusted: nothing it names is fetched or run.
#pragma once

#include <string_view>

class QTextDocument;

namespace platform::ui {

// What a read met. The document holds whatever was read in every case.
struct RtfReadResult {
    bool isRtf = false;           // the text begins with "{\rtf"; otherwise nothing is read
    bool complete = false;        // every group was closed before the input ended
    bool depthExceeded = false;   // groups nested past the limit were left out, their text with them
    bool unknownPicture = false;  // a picture of a format other than PNG and JPEG (or one too large) was left out
    bool ok() const { return isRtf && complete && !depthExceeded; }
};

// Groups nested deeper than this are left out.
constexpr int kRtfMaxDepth = 200;

// Replaces the document's contents with the RTF text: paragraphs with alignment, indents and spacing,
// page breaks, fonts and sizes, bold, italic, underline, strike-out, colours, super- and subscript,
// tables (cells spanning the union of the rows' column edges), PNG and JPEG pictures. Text in \'xx is
// read in the code page of its font's charset or the document's \ansicpg; \uN takes its \ucN fallback
// characters out. Unknown control words are passed over and unknown \* destinations skipped.
RtfReadResult ReadRtf(std::string_view rtf, QTextDocument& document);

}  // namespace platform::ui
