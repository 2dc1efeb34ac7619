// The prompts of InternetErrorDlg on Qt: user name and password for a server or proxy that asks for
// them, and the picker of a client certificate. Forms go through ShowModal, so tests answer them by
// script. Russian texts are written in UTF-8 here.
#include "ui/internal.h"

#include "platform/crypt32.h"
#include "platform/inet.h"
#include "platform/kernel/debug.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <vector>

namespace {

using platform::ui::detail::FromAnsi;
using platform::ui::detail::ToAnsi;

QLabel* Note(QWidget* top, const QString& text) {
    auto* label = new QLabel(text, top);
    label->setObjectName("L_Info");
    label->setWordWrap(true);
    return label;
}

// OK and Cancel, named so that scripts find them; OK sets mrOk on the form.
QDialogButtonBox* Buttons(QWidget* top) {
    auto* box = new QDialogButtonBox(top);
    QPushButton* ok = box->addButton(QString::fromUtf8("ОК"), QDialogButtonBox::AcceptRole);
    QPushButton* cancel = box->addButton(QString::fromUtf8("Отмена"), QDialogButtonBox::RejectRole);
    ok->setObjectName("B_OK");
    cancel->setObjectName("B_Cancel");
    ok->setDefault(true);
    return box;
}

void Wire(TForm& form, QDialogButtonBox* box) {
    QObject::connect(box, &QDialogButtonBox::accepted, [&form] { form.SetModalResult(mrOk); });
    QObject::connect(box, &QDialogButtonBox::rejected, [&form] { form.SetModalResult(mrCancel); });
}

platform::InternetDialogAnswer AskPassword(const platform::InternetDialog& d) {
    bool proxy = d.status == 407;
    QString server = FromAnsi(d.server);
    TForm form(nullptr, [&](QWidget* top) {
        top->setObjectName("TF_InternetPassword");
        top->setWindowTitle(proxy ? QString::fromUtf8("Подключение к прокси-серверу")
                                  : QString::fromUtf8("Подключение к ") + server);
        auto* layout = new QVBoxLayout(top);
        layout->addWidget(Note(top, proxy ? QString::fromUtf8("Прокси-сервер запрашивает имя пользователя и пароль.")
                                          : QString::fromUtf8("Сервер ") + server +
                                                QString::fromUtf8(" запрашивает имя пользователя и пароль.")));
        auto* fields = new QFormLayout;
        auto* user = new QLineEdit(top);
        user->setObjectName("E_User");
        auto* password = new QLineEdit(top);
        password->setObjectName("E_Password");
        password->setEchoMode(QLineEdit::Password);
        fields->addRow(QString::fromUtf8("Пользователь:"), user);
        fields->addRow(QString::fromUtf8("Пароль:"), password);
        layout->addLayout(fields);
        layout->addWidget(Buttons(top));
    });
    form.SetPosition(poScreenCenter);
    Wire(form, form.Widget()->findChild<QDialogButtonBox*>());
    platform::InternetDialogAnswer answer;
    if (form.ShowModal() != mrOk) return answer;
    answer.result = ERROR_INTERNET_FORCE_RETRY;
    answer.user = ToAnsi(form.Widget()->findChild<QLineEdit*>("E_User")->text());
    answer.password = ToAnsi(form.Widget()->findChild<QLineEdit*>("E_Password")->text());
    return answer;
}

// The user's personal certificates that have a private key to sign with, as the store gives them; each
// a reference of the caller's own.
std::vector<PCCERT_CONTEXT> PersonalCertificates() {
    std::vector<PCCERT_CONTEXT> out;
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "My");
    if (!my) return out;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(my, c)) != nullptr;) {
        DWORD size = 0;
        if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            out.push_back(CertDuplicateCertificateContext(c));
    }
    CertCloseStore(my, 0);
    return out;
}

QString NameOf(PCCERT_CONTEXT cert, DWORD flags) {
    char name[256] = {};
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, sizeof name);
    return FromAnsi(name);
}

// The certificates a server may be given: the personal ones with a key, each shown by its subject and
// its issuer. OK hands the chosen one back.
platform::InternetDialogAnswer PickCertificate(const platform::InternetDialog& d) {
    std::vector<PCCERT_CONTEXT> certificates = PersonalCertificates();
    TForm form(nullptr, [&](QWidget* top) {
        top->setObjectName("TF_ClientCertificate");
        top->setWindowTitle(QString::fromUtf8("Выбор цифрового сертификата"));
        auto* layout = new QVBoxLayout(top);
        layout->addWidget(Note(top, QString::fromUtf8("Веб-узел ") + FromAnsi(d.server) +
                                        QString::fromUtf8(" требует сертификат для проверки подлинности. "
                                                          "Выберите сертификат для подключения.")));
        auto* list = new QListWidget(top);
        list->setObjectName("LB_Certificates");
        for (PCCERT_CONTEXT c : certificates)
            list->addItem(NameOf(c, 0) + QString::fromUtf8(" (выдан: ") + NameOf(c, CERT_NAME_ISSUER_FLAG) + ")");
        layout->addWidget(list);
        layout->addWidget(Buttons(top));
    });
    form.SetPosition(poScreenCenter);
    auto* list = form.Widget()->findChild<QListWidget*>("LB_Certificates");
    auto* ok = form.Widget()->findChild<QPushButton*>("B_OK");
    ok->setEnabled(false);
    QObject::connect(list, &QListWidget::currentRowChanged, [ok](int row) { ok->setEnabled(row >= 0); });
    Wire(form, form.Widget()->findChild<QDialogButtonBox*>());
    platform::InternetDialogAnswer answer;
    int row = form.ShowModal() == mrOk ? list->currentRow() : -1;
    if (row >= 0 && row < static_cast<int>(certificates.size())) {
        answer.result = ERROR_SUCCESS;
        answer.cert = CertDuplicateCertificateContext(certificates[static_cast<std::size_t>(row)]);
    }
    for (PCCERT_CONTEXT c : certificates) CertFreeCertificateContext(c);
    return answer;
}

platform::InternetDialogAnswer Answer(const platform::InternetDialog& d) {
    // Widgets live on the GUI thread only: a prompt asked for elsewhere is answered as if closed.
    if (!QApplication::instance() || QThread::currentThread() != QApplication::instance()->thread()) {
        OutputDebugStringA("InternetErrorDlg: asked off the GUI thread; closed unseen");
        return {};
    }
    switch (d.error) {
        case ERROR_INTERNET_INCORRECT_PASSWORD: return AskPassword(d);
        case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED: return PickCertificate(d);
        default:
            OutputDebugStringA(("InternetErrorDlg: no dialog for error " + std::to_string(d.error)).c_str());
            return {};
    }
}

}  // namespace

namespace platform::ui {

void InstallQtInternetDialogs() { platform::SetInternetDialogHandler(Answer); }

}  // namespace platform::ui
