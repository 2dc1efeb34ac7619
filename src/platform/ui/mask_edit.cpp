// The mask edit: the class library's edit masks over a line edit that always holds every place of the
// mask, typed over in place.
#include "ui/internal.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QValidator>
#include <QVariant>

using platform::ui::detail::FromAnsi;
using platform::ui::detail::FromWide;
using platform::ui::detail::ToWide;

namespace {

// The installation's (Russian) date and time separators, which "/" and ":" in a mask stand for.
constexpr char kDateSeparator = '.';
constexpr char kTimeSeparator = ':';

bool IsMaskChar(char ch) {
    switch (ch) {
    case '0': case '9': case '#': case 'L': case 'l': case 'A': case 'a': case 'C': case 'c': return true;
    default: return false;
    }
}

QLineEdit* LineEdit(QWidget* widget) { return static_cast<QLineEdit*>(widget); }

}  // namespace

// Accepts only texts that keep every place of the mask, so a paste or a cut cannot shift the fields.
class MaskValidator : public QValidator {
public:
    MaskValidator(QObject* parent, const std::vector<TMaskEdit::Place>* places) : QValidator(parent), places_(places) {}
    State validate(QString& input, int&) const override {
        return places_->empty() || input.size() == static_cast<qsizetype>(places_->size()) ? Acceptable : Invalid;
    }

private:
    const std::vector<TMaskEdit::Place>* places_;
};

// Typing in place: a character goes to the next place that takes one, Backspace and Delete blank a place.
class TMaskEdit::Typing : public QObject {
public:
    Typing(QObject* owner, TMaskEdit* edit) : QObject(owner), edit_(edit) { edit->Widget()->installEventFilter(this); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || edit_->places_.empty()) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        QLineEdit* line = LineEdit(edit_->Widget());
        QString text = line->text();
        int size = static_cast<int>(edit_->places_.size());
        auto editable = [&](int i) { return i >= 0 && i < size && edit_->places_[i].kind != 0; };
        int cursor = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
        if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) {
            if (line->isReadOnly()) return true;
            int from = cursor, to = cursor + 1;
            if (line->hasSelectedText()) {
                to = cursor + static_cast<int>(line->selectedText().size());
            } else if (key->key() == Qt::Key_Backspace) {
                from = cursor - 1;
                while (from >= 0 && !editable(from)) --from;
                to = from + 1;
            }
            for (int i = std::max(from, 0); i < to && i < size; ++i)
                if (editable(i)) text[i] = QChar(edit_->blank_);
            Replace(line, text, std::max(from, 0));
            return true;
        }
        QString typed = key->text();
        if (typed.size() != 1 || !typed[0].isPrint() || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
            return false;
        if (line->isReadOnly()) return true;
        int place = cursor;
        while (place < size && !editable(place)) ++place;
        if (place >= size || !edit_->Fits(place, typed[0].unicode())) return true;
        text[place] = typed[0];
        ++place;
        while (place < size && !editable(place)) ++place;
        Replace(line, text, place);
        return true;
    }

private:
    static void Replace(QLineEdit* line, const QString& text, int cursor) {
        if (text != line->text()) line->setText(text);
        line->setCursorPosition(cursor);
    }
    TMaskEdit* edit_;
};

TMaskEdit::TMaskEdit(TComponent* owner) : TEdit(owner) { Init(); }
TMaskEdit::TMaskEdit(TComponent* owner, QWidget* widget) : TEdit(owner, widget) {
    Init();
    QVariant mask = Widget()->property("editMask");
    if (mask.isValid()) SetEditMask(platform::ui::detail::ToAnsi(mask.toString()));
}

void TMaskEdit::Init() {
    new Typing(Hooks(), this);
    LineEdit(Widget())->setValidator(new MaskValidator(Hooks(), &places_));
}

// "mask;save;blank": the last two fields are optional; save "0" drops the literals from Text.
void TMaskEdit::SetEditMask(const AnsiString& mask) {
    editMask_ = mask;
    std::string body = mask;
    blank_ = '_';
    saveLiterals_ = true;
    if (body.size() >= 2 && body[body.size() - 2] == ';') {
        blank_ = body.back();
        body.resize(body.size() - 2);
    }
    if (body.size() >= 2 && body[body.size() - 2] == ';') {
        saveLiterals_ = body.back() != '0';
        body.resize(body.size() - 2);
    }
    places_.clear();
    leadingBlanks_ = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char ch = body[i];
        if (ch == '!') leadingBlanks_ = true;
        else if (ch == '>' || ch == '<') continue;  // case conversion: not used by our masks
        else if (ch == '\\' && i + 1 < body.size()) places_.push_back({0, body[++i]});
        else if (ch == '/') places_.push_back({0, kDateSeparator});
        else if (ch == ':') places_.push_back({0, kTimeSeparator});
        else if (IsMaskChar(ch)) places_.push_back({ch, 0});
        else places_.push_back({0, ch});
    }
    LineEdit(Widget())->setMaxLength(places_.empty() ? 32767 : static_cast<int>(places_.size()));
    WriteCaption(UnicodeString());
}

bool TMaskEdit::Fits(std::size_t place, char16_t ch) const {
    QChar c(ch);
    switch (places_[place].kind) {
    case '0':
    case '9': return c >= u'0' && c <= u'9';
    case '#': return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-';
    case 'L':
    case 'l': return c.isLetter();
    case 'A':
    case 'a': return c.isLetterOrNumber();
    case 'C':
    case 'c': return c.isPrint() && c != QChar(blank_);
    default: return false;
    }
}

AnsiString TMaskEdit::EditText() const { return platform::ui::detail::ToAnsi(LineEdit(Widget())->text()); }

bool TMaskEdit::Complete() const {
    QString text = LineEdit(Widget())->text();
    for (std::size_t i = 0; i < places_.size(); ++i) {
        char kind = places_[i].kind;
        if ((kind == '0' || kind == 'L' || kind == 'A' || kind == 'C') && text[static_cast<int>(i)] == QChar(blank_))
            return false;
    }
    return true;
}

UnicodeString TMaskEdit::ReadCaption() const {
    if (places_.empty()) return TEdit::ReadCaption();
    QString shown = LineEdit(Widget())->text(), text;
    for (std::size_t i = 0; i < places_.size(); ++i) {
        QChar ch = shown[static_cast<int>(i)];
        if (places_[i].kind == 0) {
            if (saveLiterals_) text += ch;
        } else {
            text += ch == QChar(blank_) ? QChar(u' ') : ch;
        }
    }
    return ToWide(text);
}

// Each field (the places between two literals) takes the text's characters up to that literal, or as
// many as it has places when the text has no such literal further on; a field's surplus is dropped,
// a shortfall left blank (in front with "!"), a character the place does not take blanked.
void TMaskEdit::WriteCaption(const UnicodeString& value) {
    if (places_.empty()) return TEdit::WriteCaption(value);
    QString input = FromWide(value), shown;
    int next = 0;
    std::size_t i = 0;
    while (i < places_.size()) {
        if (places_[i].kind == 0) {
            if (next < input.size() && input[next] == QChar(places_[i].literal)) ++next;
            shown += QChar(places_[i].literal);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < places_.size() && places_[end].kind != 0) ++end;
        int length = static_cast<int>(end - i);
        int stop = end < places_.size() ? static_cast<int>(input.indexOf(QChar(places_[end].literal), next)) : -1;
        QString field = stop >= 0 ? input.mid(next, stop - next) : input.mid(next, length);
        next = stop >= 0 ? stop : next + static_cast<int>(field.size());
        field.truncate(length);
        int pad = length - static_cast<int>(field.size());
        QString blanks(pad, QChar(blank_));
        field = leadingBlanks_ ? blanks + field : field + blanks;
        for (int k = 0; k < length; ++k)
            if (field[k] != QChar(blank_) && !Fits(i + k, field[k].unicode())) field[k] = QChar(blank_);
        shown += field;
        i = end;
    }
    LineEdit(Widget())->setText(shown);
}
