// The application object: the Qt application, the forms it owns, the message loop, the hint and the
// exception box.
#include "ui/internal.h"

#include "kit/kit.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/settings.h"
#include "platform/com.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QWidget>

namespace {

// Follows the mouse for the application-wide hint, and keeps tooltips to controls that show hints.
class HintFilter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        switch (event->type()) {
        case QEvent::Enter:
            if (!widget->toolTip().isEmpty()) Application->SetHint(platform::ui::detail::ToAnsi(widget->toolTip()));
            break;
        case QEvent::Leave:
            if (!widget->toolTip().isEmpty()) Application->SetHint("");
            break;
        case QEvent::ToolTip: return !widget->property("showHint").toBool();
        default: break;
        }
        return false;
    }
};

// Qt's own dialogs and buttons (the print dialog, file dialogs, standard buttons) speak Russian as the
// program does, through Qt's translations (qtbase_ru.qm); loaded once per Qt application.
void LoadQtTranslations() {
    QCoreApplication* app = QCoreApplication::instance();
    const QString name = QStringLiteral("ulko-qtbase-ru");
    if (app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* translator = new QTranslator(app);
    translator->setObjectName(name);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          folder)) {
        OutputDebugStringA(("TApplication: no qtbase_ru.qm in " + folder.toStdString() +
                            "; Qt's own dialogs stay in English")
                                   .c_str());
        delete translator;
        return;
    }
    QCoreApplication::installTranslator(translator);
}

int qtArgc = 1;
char qtArg0[] = "ulko";
char* qtArgv[] = {qtArg0, nullptr};

}  // namespace

TApplication* Application = nullptr;

TApplication::TApplication() : TComponent(nullptr) {
    if (!Application) Application = this;
}

TApplication::~TApplication() {
    // The forms go before the Qt application they live in, and while Application still names them.
    DestroyComponents();
    if (comInitialized_) CoUninitialize();
    delete hintFilter_;
    delete ownedApp_;
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
    if (!QApplication::instance()) ownedApp_ = new QApplication(qtArgc, qtArgv);
    platform::ui::detail::AddWindowsFonts();
    LoadQtTranslations();
    if (!hintFilter_) {
        hintFilter_ = new HintFilter;
        QApplication::instance()->installEventFilter(hintFilter_);
    }
    // The program ends when its main form closes, not when some last window does.
    QApplication::setQuitOnLastWindowClosed(false);
    terminated_ = false;
    platform::ui::InstallQtMessageBox();
    // The class library's start-up initialises COM on the GUI thread for the program's late-bound calls.
    if (!comInitialized_) comInitialized_ = SUCCEEDED(CoInitialize(nullptr));
}

void TApplication::FormCreated(TComponent* component) {
    auto* form = dynamic_cast<TForm*>(component);
    if (form && !mainForm_) mainForm_ = form;
}

void TApplication::FormDestroyed(TForm* form) {
    if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::Run() {
    if (!mainForm_ || terminated_) return;
    mainForm_->Show();
    if (!terminated_) QApplication::exec();
}

void TApplication::ProcessMessages() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::Terminate() {
    terminated_ = true;
    QCoreApplication::quit();
}

AnsiString TApplication::Title() const {
    if (!title_.empty()) return title_;
    AnsiString exe = platform::Setting("program.exe");
    std::size_t dot = exe.rfind('.');
    return dot == AnsiString::npos ? exe : exe.substr(0, dot);
}

void TApplication::SetHint(const AnsiString& hint) {
    if (hint == hint_) return;
    hint_ = hint;
    if (OnHint) platform::ui::detail::Guarded([&] { OnHint(this); });
}

void TApplication::ShowException(const std::exception* error) {
    AnsiString text = error ? platform::detail::Utf8ToAnsi(error->what()) : AnsiString();
    HWND owner = mainForm_ ? mainForm_->Handle() : nullptr;
    MessageBoxA(owner, text.c_str(), Title().c_str(), MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException() {
    try {
        throw;
    } catch (const std::exception& error) {
        ShowException(&error);
    } catch (...) {
        ShowException(nullptr);
    }
}
