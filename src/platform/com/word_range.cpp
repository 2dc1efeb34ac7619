// Word.Application: ranges, the selection, its characters and inline pictures.
#include <filesystem>

#include <com/sun/star/awt/Size.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/graphic/GraphicProvider.hpp>
#include <com/sun/star/lang/XMultiServiceFactory.hpp>
#include <com/sun/star/text/TextContentAnchorType.hpp>
#include <com/sun/star/text/XTextContent.hpp>
#include <com/sun/star/text/XTextDocument.hpp>

#include "com/word.h"

namespace platform::com::word {
namespace {

// The word processor's text of a range: paragraphs end in CR. Text put in turns CR LF, CR and LF into
// paragraph breaks.
std::u16string WordText(const OUString& text) {
    // Each LF the office gives becomes CR: "a\nb" reads as "a\rb".
    std::u16string s = Str(text);
    std::replace(s.begin(), s.end(), u'\n', u'\r');
    return s;
}
// A CR followed by LF is dropped and the LF is kept; a lone CR becomes LF. So "a\r\nb\rc" becomes
// "a\nb\nc".
OUString OfficeText(const std::u16string& text) {
    std::u16string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        s.push_back(text[i] == u'\r' ? u'\n' : text[i]);
    }
    return Ou(s);
}

// Stands for a whole text object, such as the body or one cell; Text reads and replaces all of it,
// and Select selects all of it.
class Range : public WordObject {
public:
    Range(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text, bool wholeCell)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), text_(std::move(text)), wholeCell_(wholeCell) {}

protected:
    HRESULT Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) override;

private:
    static constexpr Member kMembers[] = {
            {u"Text", idText, kGetPut, 0, 0},
            {u"Select", idSelect, kCall, 0, 0},
            {u"InlineShapes", idInlineShapes, kGet, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
    Reference<css::text::XText> text_;
    // When true, reading Text appends the end-of-cell mark "\r\a", and Select copies the flag into
    // the selection.
    bool wholeCell_;
};

// Has AddPicture as its only member; it inserts into the text it was made for.
class InlineShapes : public WordObject {
public:
    InlineShapes(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text)
        : WordObject(std::move(app), kMembers), doc_(std::move(doc)), text_(std::move(text)) {}

protected:
    HRESULT Call(DISPID, WORD, const Args& args, const VARIANT*, VARIANT*) override {
        return Run([&] {
            Live(*doc_);
            // A missing file name fails as DISP_E_PARAMNOTOPTIONAL; the other arguments are
            // ignored.
            AddPicture(String(args, 0));
            return S_OK;
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"AddPicture", idAddPicture, kCall, 1, 4},
    };

    // At the insertion point of the selection when it lies in this text, else at the text's start.
    void AddPicture(const std::u16string& windowsPath) {
        const std::string path = PathOf(windowsPath).hostPath;
        std::error_code error;
        // A missing path or a path that is not a regular file, such as a folder, fails as file not
        // found before the office is asked.
        if (!std::filesystem::is_regular_file(path, error))
            Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The file could not be found: " + windowsPath);
        Reference<css::graphic::XGraphicProvider> provider = css::graphic::GraphicProvider::create(app_->office.context);
        Sequence<css::beans::PropertyValue> what = Props(Prop("URL", Any(FileUrl(path))));
        Reference<css::graphic::XGraphic> graphic = provider->queryGraphic(what);
        // A file the office cannot read as a picture gives a null graphic, which is reported with
        // the caller's path.
        if (!graphic.is()) Fail(E_FAIL, u"The picture could not be read: " + windowsPath);

        Reference<css::lang::XMultiServiceFactory> factory(doc_->model, UNO_QUERY_THROW);
        Reference<css::beans::XPropertySet> shape(factory->createInstance(Ou("com.sun.star.text.TextGraphicObject")),
                                                  UNO_QUERY_THROW);
        shape->setPropertyValue(Ou("Graphic"), Any(graphic));
        // Anchored as a character, the picture sits inline in the text flow.
        shape->setPropertyValue(Ou("AnchorType"), Any(css::text::TextContentAnchorType_AS_CHARACTER));
        // The picture's own size, as the word processor inserts it.
        Reference<css::beans::XPropertySet> info(graphic, UNO_QUERY_THROW);
        css::awt::Size size;
        info->getPropertyValue(Ou("Size100thMM")) >>= size;
        // With no physical size, the pixel size is converted at 96 per inch: 96 pixels become 2540
        // hundredths of a millimetre, and 100 pixels become 2645 after integer division.
        if (size.Width <= 0 || size.Height <= 0) {
            info->getPropertyValue(Ou("SizePixel")) >>= size;
            size.Width = size.Width * 2540 / 96;
            size.Height = size.Height * 2540 / 96;
        }
        shape->setPropertyValue(Ou("Width"), Any(size.Width));
        shape->setPropertyValue(Ou("Height"), Any(size.Height));

        Reference<css::text::XTextRange> at;
        // The selection is used only when it lies in this very text object; otherwise the picture
        // goes at the text's start.
        if (doc_->selCursor.is() && doc_->selText == text_) at.set(doc_->selCursor, UNO_QUERY_THROW);
        else at = text_->getStart();
        Reference<css::text::XTextContent> content(shape, UNO_QUERY_THROW);
        // With false, the selected text is kept and not replaced by the picture.
        text_->insertTextContent(at, content, false);
    }

    std::shared_ptr<Doc> doc_;
    Reference<css::text::XText> text_;
};

HRESULT Range::Call(DISPID id, WORD kind, const Args&, const VARIANT* putValue, VARIANT* result) {
    return Run([&] {
        Live(*doc_);
        switch (id) {
            case idText:
                if (kind == DISPATCH_PROPERTYPUT) {
                    // The whole text is replaced; CR and CR LF in the value become the office's
                    // paragraph breaks.
                    text_->setString(OfficeText(String(*putValue)));
                    return S_OK;
                }
                // Only a whole cell adds the mark, so a cell "ab" reads as "ab\r\a".
                return Text(WordText(text_->getString()) + (wholeCell_ ? u"\r\a" : u""), result);
            case idSelect: {
                doc_->selText = text_;
                doc_->selCursor = text_->createTextCursor();
                // The cursor goes to the start and then extends to the end, so the selection
                // covers the whole text.
                doc_->selCursor->gotoStart(false);
                doc_->selCursor->gotoEnd(true);
                // Characters.Count later counts the cell mark only while this stays true.
                doc_->selWholeCell = wholeCell_;
                return S_OK;
            }
            default:
                // Only InlineShapes is left, and it inserts into this range's text.
                return Object(new (std::nothrow) InlineShapes(app_, doc_, text_), result);
        }
    });
}

class Characters : public WordObject {
public:
    Characters(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    HRESULT Call(DISPID, WORD, const Args&, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // The selection is read when Count is asked, not when this object was made; with no
            // selection, the count is 0.
            if (!doc_->selCursor.is()) return Long(0, result);
            // The end-of-cell mark of a whole selected cell is a character of its own.
            const LONG n = doc_->selCursor->getString().getLength() + (doc_->selWholeCell ? 1 : 0);
            return Long(n, result);
        });
    }

private:
    static constexpr Member kMembers[] = {{u"Count", idCount, kGet, 0, 0}};
    std::shared_ptr<Doc> doc_;
};

class Selection : public WordObject {
public:
    Selection(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) : WordObject(std::move(app), kMembers), doc_(std::move(doc)) {}

protected:
    HRESULT Call(DISPID id, WORD, const Args& args, const VARIANT*, VARIANT* result) override {
        return Run([&] {
            Live(*doc_);
            // Runs for any member, so Characters, Text and the others always find a cursor,
            // collapsed at the start of the body.
            if (!doc_->selCursor.is()) {
                // The insertion point of a document just opened: the start of its text.
                Reference<css::text::XTextDocument> text(doc_->model, UNO_QUERY_THROW);
                doc_->selText = text->getText();
                doc_->selCursor = doc_->selText->createTextCursor();
                doc_->selCursor->gotoStart(false);
                doc_->selWholeCell = false;
            }
            switch (id) {
                case idCharacters: return Object(new (std::nothrow) Characters(app_, doc_), result);
                case idCollapse: {
                    // wdCollapseStart (1, the default) or wdCollapseEnd (0).
                    if (Int(args, 0, 1) == 0) doc_->selCursor->collapseToEnd();
                    else doc_->selCursor->collapseToStart();
                    doc_->selWholeCell = false;
                    return S_OK;
                }
                case idMoveRight: {
                    // Only wdCharacter (1) is a unit here; the result is how far the point moved.
                    const LONG unit = Int(args, 0, 1);
                    // Any unit other than 1 fails before the cursor moves.
                    if (unit != 1) Fail(E_INVALIDARG, u"Only characters are a unit of MoveRight here.");
                    const LONG count = Int(args, 1, 1);
                    const bool extend = Int(args, 2, 0) != 0;
                    // Without extend, the selection first collapses to its end, then the point
                    // moves.
                    if (!extend) doc_->selCursor->collapseToEnd();
                    LONG moved = 0;
                    while (moved < count && doc_->selCursor->goRight(1, extend)) ++moved;
                    // After any move, the selection is no longer a whole cell.
                    doc_->selWholeCell = false;
                    return Long(moved, result);
                }
                // Unlike Range.Text, this never adds the end-of-cell mark.
                case idText: return Text(WordText(doc_->selCursor->getString()), result);
                // Only InlineShapes is left; the pictures go into the text that holds the
                // selection.
                default: return Object(new (std::nothrow) InlineShapes(app_, doc_, doc_->selText), result);
            }
        });
    }

private:
    static constexpr Member kMembers[] = {
            {u"Characters", idCharacters, kGet, 0, 0},
            {u"Collapse", idCollapse, kCall, 0, 1},
            {u"MoveRight", idMoveRight, kCall, 0, 3},
            {u"InlineShapes", idInlineShapes, kGet, 0, 0},
            {u"Text", idText, kGet, 0, 0},
    };
    std::shared_ptr<Doc> doc_;
};

}  // namespace

IDispatch* NewRange(std::shared_ptr<App> app, std::shared_ptr<Doc> doc, Reference<css::text::XText> text,
                    bool wholeCell) {
    // Returns null when out of memory.
    return new (std::nothrow) Range(std::move(app), std::move(doc), std::move(text), wholeCell);
}

IDispatch* NewSelection(std::shared_ptr<App> app, std::shared_ptr<Doc> doc) {
    // Returns null when out of memory; the selection state stays in the Doc and not in this
    // object.
    return new (std::nothrow) Selection(std::move(app), std::move(doc));
}

}  // namespace platform::com::word
