// The Qt application of a GUI test process, made once before the first test and gone after the last.
// Every prompt a test does not answer by script fails the test instead of waiting for a user.
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <cstdlib>
#include <memory>

#include "platform/kernel.h"

namespace {

// The result holds only the n units the conversion reports, so the extra terminator slot never
// reaches the UTF-8 text.
std::string Utf8(const std::string& ansi) {
    std::u16string wide(ansi.size() + 1, u'\0');
    int n = MultiByteToWideChar(1251, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                static_cast<int>(wide.size()));
    return QString::fromUtf16(wide.data(), n).toStdString();
}

// Default handlers: any message box fails the test and answers IDCANCEL, and any modal form fails
// the test.
void UnexpectedPrompts() {
    platform::SetMessageBoxHandler([](HWND, const std::string& text, const std::string& caption, UINT) {
        ADD_FAILURE() << "unexpected message box \"" << Utf8(caption) << "\": " << Utf8(text);
        return IDCANCEL;
    });
    platform::ui::SetModalScript([](TForm& form) { ADD_FAILURE() << "unexpected modal form " << form.Name(); });
}

class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Overwrite is 0, so a platform already set in the environment is kept.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication keeps argc and argv, so they live as members for as long as app_ does.
        app_ = std::make_unique<QApplication>(argc_, argv_);
        application_ = std::make_unique<TApplication>();
        Application->Initialize();
        UnexpectedPrompts();
    }
    // Torn down in reverse: the TApplication goes first and the QApplication last, once the
    // handlers are cleared.
    void TearDown() override {
        application_.reset();
        platform::ui::SetModalScript(nullptr);
        platform::SetMessageBoxHandler(nullptr);
        app_.reset();
    }

private:
    int argc_ = 1;
    char arg0_[8] = "ulko";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<TApplication> application_;
};

// Registered during static initialisation, before main runs the tests; gtest owns the object.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

namespace ulko::test {

void TypeText(QWidget* widget, const QString& text) {
    for (QChar ch : text) {
        // Key_unknown with the character as the event's text delivers any character, Cyrillic
        // included, without a key code for it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

void PressKey(QWidget* widget, int qtKey) { QTest::keyClick(widget, static_cast<Qt::Key>(qtKey)); }

void QueueClick(QWidget* widget) {
    const QPointF at = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(at);
    // Posted events are queued and owned by Qt. The release reports no buttons still held.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        QCoreApplication::postEvent(widget, new QMouseEvent(type, at, global, Qt::LeftButton,
                                                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                            Qt::NoModifier));
}

MessageBoxScript::MessageBoxScript(int result) : answer(result) {
    // The answer is read on every call, so a test may change it between prompts.
    platform::SetMessageBoxHandler([this](HWND owner, const std::string& text, const std::string& caption, UINT type) {
        boxes.push_back({Utf8(text), Utf8(caption), type, owner});
        return answer;
    });
}

MessageBoxScript::~MessageBoxScript() {
    // Puts back the failing handler, so a box after the script ends fails the test, as before it
    // began.
    platform::SetMessageBoxHandler([](HWND, const std::string& text, const std::string& caption, UINT) {
        ADD_FAILURE() << "unexpected message box \"" << Utf8(caption) << "\": " << Utf8(text);
        return IDCANCEL;
    });
}

}  // namespace ulko::test
