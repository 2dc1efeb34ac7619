// The user's consent before a certificate becomes a trusted root of the current user: a Yes/No form
// with what the user needs to judge it (whom it names, who signed it, how long it is valid, its SHA-1
// thumbprint to compare with the CA's published one). Forms go through ShowModal, so tests answer it
// by script. Russian texts are written in UTF-8 here.
#include "ui/internal.h"

#include "platform/crypt32.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/time.h"
#include "posix/posix.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using platform::ui::detail::FromAnsi;

constexpr int kMinimumWidth = 520;

std::string NameOf(PCCERT_CONTEXT cert, DWORD flags) {
    DWORD size = CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    std::string text(size, '\0');
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), size);
    text.resize(size ? size - 1 : 0);
    return text;
}

// Local date and time, as the user reads the validity.
std::string DateOf(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%02u.%02u.%04u %02u:%02u", st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute);
    return text;
}

std::string ThumbprintOf(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "?";
    const std::string hex = platform::posix::Hex(hash, size, platform::posix::HexCase::Upper);
    std::string text;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        if (at) text += ' ';
        text += hex.substr(at, 2);
    }
    return text;
}

QLabel* Field(QWidget* top, const char* objectName, const QString& text) {
    auto* label = new QLabel(text, top);
    label->setObjectName(objectName);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

bool Ask(PCCERT_CONTEXT cert) {
    // Widgets live on the GUI thread only: a root asked for elsewhere is refused unseen.
    if (!QApplication::instance() || QThread::currentThread() != QApplication::instance()->thread()) {
        OutputDebugStringA("Root store: consent asked off the GUI thread; refused");
        return false;
    }
    TForm form(nullptr, [&](QWidget* top) {
        top->setObjectName("TF_RootConsent");
        top->setWindowTitle(QString::fromUtf8("Предупреждение системы безопасности"));
        auto* layout = new QVBoxLayout(top);
        auto* note = new QLabel(QString::fromUtf8("Устанавливается корневой сертификат центра сертификации. "
                                                  "Сертификатам, которые он заверяет, компьютер будет доверять. "
                                                  "Сравните отпечаток с опубликованным центром сертификации."),
                                top);
        note->setObjectName("L_Info");
        note->setWordWrap(true);
        layout->addWidget(note);
        auto* fields = new QFormLayout;
        fields->addRow(QString::fromUtf8("Кому выдан:"), Field(top, "L_Subject", FromAnsi(NameOf(cert, 0))));
        fields->addRow(QString::fromUtf8("Кем выдан:"), Field(top, "L_Issuer", FromAnsi(NameOf(cert, CERT_NAME_ISSUER_FLAG))));
        fields->addRow(QString::fromUtf8("Действителен:"),
                       Field(top, "L_Validity",
                             QString::fromUtf8("с ") + QString::fromLatin1(DateOf(cert->pCertInfo->NotBefore)) +
                                 QString::fromUtf8(" по ") + QString::fromLatin1(DateOf(cert->pCertInfo->NotAfter))));
        // The thumbprint is compared group by group with the published one: it stays on one line.
        QLabel* thumbprint = Field(top, "L_Thumbprint", QString::fromLatin1(ThumbprintOf(cert)));
        thumbprint->setWordWrap(false);
        fields->addRow(QString::fromUtf8("Отпечаток (SHA-1):"), thumbprint);
        layout->addLayout(fields);
        auto* question = new QLabel(QString::fromUtf8("Установить этот сертификат?"), top);
        question->setObjectName("L_Question");
        layout->addWidget(question);
        auto* box = new QDialogButtonBox(top);
        QPushButton* yes = box->addButton(QString::fromUtf8("Да"), QDialogButtonBox::YesRole);
        QPushButton* no = box->addButton(QString::fromUtf8("Нет"), QDialogButtonBox::NoRole);
        yes->setObjectName("B_Yes");
        no->setObjectName("B_No");
        layout->addWidget(box);
        // A trust decision is never what Enter gives: "Нет" has the focus and is the default.
        no->setDefault(true);
        no->setFocus(Qt::OtherFocusReason);
        // Wrapped labels would make the form as narrow as Qt likes; its size is known before it is
        // centred.
        top->setMinimumWidth(std::max(kMinimumWidth, fields->sizeHint().width() + 2 * layout->contentsMargins().left()));
        top->adjustSize();
    });
    form.SetPosition(poScreenCenter);
    auto* yes = form.Widget()->findChild<QPushButton*>("B_Yes");
    auto* no = form.Widget()->findChild<QPushButton*>("B_No");
    QObject::connect(yes, &QPushButton::clicked, [&form] { form.SetModalResult(mrYes); });
    QObject::connect(no, &QPushButton::clicked, [&form] { form.SetModalResult(mrNo); });
    return form.ShowModal() == mrYes;
}

}  // namespace

namespace platform::ui {

void InstallQtRootConsent() { platform::SetRootStoreConsent(Ask); }

}  // namespace platform::ui
