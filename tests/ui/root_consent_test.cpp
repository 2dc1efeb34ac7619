// The Qt consent form before a certificate becomes a trusted root: what it shows, and that its answer
// decides the add.
// Russian literals of this file are UTF-8.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>

#include <cstdlib>

#include "platform/store_support.h"
#include "platform/ui.h"
#include "support/qt_app.h"
#include "support/test_root.h"

namespace ulko::test {
namespace {

// Every text of the form shows whole: the thumbprint on one line, wrapped texts within their label;
// and the form sits in the middle of the screen.
void ExpectWholeAndCentred(TForm& form) {
    QWidget* top = form.Widget();
    for (QLabel* label : top->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
        QFontMetrics metrics(label->font());
        if (label->wordWrap())
            EXPECT_LE(label->heightForWidth(label->contentsRect().width()), label->contentsRect().height());
        else
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
        EXPECT_TRUE(top->rect().contains(QRect(label->mapTo(top, QPoint(0, 0)), label->size())));
    }
    QLabel* thumbprint = Child<QLabel>(form, "L_Thumbprint");
    EXPECT_LT(thumbprint->height(), 2 * QFontMetrics(thumbprint->font()).lineSpacing());
    QRect screen = top->screen()->availableGeometry();
    QPoint offset = top->frameGeometry().center() - screen.center();
    EXPECT_LE(std::abs(offset.x()), 2);
    EXPECT_LE(std::abs(offset.y()), 2);
}

class RootConsentForm : public ::testing::Test {
protected:
    void SetUp() override { platform::ui::InstallQtRootConsent(); }
    void TearDown() override { platform::SetRootStoreConsent({}); }
    TempRoot root_;
};

TEST_F(RootConsentForm, ShowsTheCertificateAndItsAnswerDecidesTheAdd) {
    CertSpec plan;
    plan.cn = "Корневой УЦ Теста";
    plan.serial = 7;
    Der der = MakeCert(plan);
    PCCERT_CONTEXT cert = ContextOf(der);
    ASSERT_NE(cert, nullptr);
    BYTE hash[20];
    DWORD size = sizeof hash;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size));
    char first[3];
    std::snprintf(first, sizeof first, "%02X", hash[0]);

    for (const char* button : {"B_No", "B_Yes"}) {
        SCOPED_TRACE(button);
        int shown = 0;
        QString subject, issuer, thumbprint, validity;
        FormScript script([&](TForm& form) {
            ++shown;
            EXPECT_EQ(form.Name(), "TF_RootConsent");
            subject = Child<QLabel>(form, "L_Subject")->text();
            issuer = Child<QLabel>(form, "L_Issuer")->text();
            thumbprint = Child<QLabel>(form, "L_Thumbprint")->text();
            validity = Child<QLabel>(form, "L_Validity")->text();
            ExpectWholeAndCentred(form);
            // Enter must not trust a root.
            EXPECT_TRUE(Child<QPushButton>(form, "B_No")->isDefault());
            EXPECT_EQ(form.Widget()->focusWidget(), Child<QPushButton>(form, "B_No"));
            Child<QPushButton>(form, button)->click();
        });
        Store rootStore(OpenSystem("Root"));
        ASSERT_TRUE(rootStore);
        SetLastError(0);
        BOOL added = CertAddCertificateContextToStore(rootStore.get(), cert, CERT_STORE_ADD_USE_EXISTING, nullptr);
        DWORD error = GetLastError();
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(subject, QString::fromUtf8("Корневой УЦ Теста"));
        EXPECT_EQ(issuer, subject);
        EXPECT_TRUE(thumbprint.startsWith(QString::fromLatin1(first))) << thumbprint.toStdString();
        EXPECT_EQ(thumbprint.size(), 20 * 3 - 1);
        // The dates come in the user's local time; the words around them are Russian, not mojibake.
        EXPECT_TRUE(QRegularExpression(QString::fromUtf8("^с \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d по "
                                                         "\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d$"))
                        .match(validity)
                        .hasMatch())
            << validity.toStdString();
        if (std::string(button) == "B_No") {
            EXPECT_FALSE(added);
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_CANCELLED));
            EXPECT_TRUE(CertsIn(rootStore.get()).empty());
        } else {
            EXPECT_TRUE(added) << error;
            EXPECT_EQ(CertsIn(rootStore.get()).size(), 1u);
        }
    }
    // A root already trusted is not asked about again.
    {
        FormScript script([](TForm& form) { ADD_FAILURE() << "asked again: " << form.Name(); });
        Store rootStore(OpenSystem("Root"));
        EXPECT_TRUE(CertAddCertificateContextToStore(rootStore.get(), cert, CERT_STORE_ADD_USE_EXISTING, nullptr));
    }
    CertFreeCertificateContext(cert);
}

}  // namespace
}  // namespace ulko::test
