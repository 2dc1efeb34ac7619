// GUI test helpers: the Qt application of the test process, typing by key events, message box scripts.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace ulko::test {

// Types text into the widget one key event per character (Cyrillic included).
void TypeText(QWidget* widget, const QString& text);
void PressKey(QWidget* widget, int qtKey);
// A left click as the window system queues it while the GUI thread is busy: delivered only when the
// queue runs next, to whatever state the widget is in then.
void QueueClick(QWidget* widget);

// The widget of that objectName and type under the form. When there is none, fails the test at the
// caller's line and throws, so that the test stops there instead of using a null control.
template <class W>
W* Child(TForm& form, const char* objectName, std::source_location where = std::source_location::current()) {
    W* widget = form.Widget()->findChild<W*>(QString::fromLatin1(objectName));
    if (!widget) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "form " << form.Name() << " has no control " << objectName << " of that type";
        throw std::logic_error(std::string("no control ") + objectName);
    }
    return widget;
}

// Records every message box (texts in UTF-8) and answers each with the given result.
class MessageBoxScript {
public:
    explicit MessageBoxScript(int answer = IDOK);
    ~MessageBoxScript();
    MessageBoxScript(const MessageBoxScript&) = delete;
    MessageBoxScript& operator=(const MessageBoxScript&) = delete;
    struct Box {
        std::string text;
        std::string caption;
        UINT type;
        HWND owner;
    };
    std::vector<Box> boxes;
    int answer;
};

// Answers every modal form with the script while alive; a form that comes after it fails the test.
class FormScript {
public:
    explicit FormScript(platform::ui::ModalScript script) { platform::ui::SetModalScript(std::move(script)); }
    ~FormScript() {
        platform::ui::SetModalScript([](TForm& form) { ADD_FAILURE() << "unexpected modal form " << form.Name(); });
    }
    FormScript(const FormScript&) = delete;
    FormScript& operator=(const FormScript&) = delete;
};

}  // namespace ulko::test
