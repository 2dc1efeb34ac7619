// The new-certificate wizard's form as the program loads it: its controls by objectName, their texts,
// masks and load state, and its minimum size.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QPushButton>
#include <QScrollBar>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableWidget>

#include <string>

#include "app/NewCertForm.h"
#include "support/qt_app.h"
#include "workflow_support.h"

namespace {

using ulko::test::Child;
using workflow_test::Utf8;

// Callers pass only labels or buttons: a label gives its own text, and any other widget is read as
// a button.
std::string Text(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    return static_cast<QAbstractButton*>(widget)->text().toStdString();
}

}  // namespace

TEST(NewCertForm, ControlsCarryTheirNamesAndTexts) {
    TF_NewCert form(nullptr);
    EXPECT_EQ(Utf8(form.Caption()), "Выпуск нового сертификата");
    // The form must load with this minimum size. The later test checks that once shown it is at
    // least this large in each direction.
    EXPECT_EQ(form.Dialog()->minimumSize(), QSize(749, 468));
    struct Row {
        const char* name;
        const char* text;
    };
    const Row rows[] = {
        {"B_Prior", "Назад"},
        {"B_Next", "Далее"},
        {"B_Cancel", "Отмена"},
        {"Label1", "Регистрация в УЦ"},
        {"Label_1", "1. Начало"},
        {"Label_2", "2. Выбор пользователя "},
        {"Label_3", "3. Проверка заносимых данных"},
        {"Label_4", "4. Ввод ПИН кода"},
        {"Label_5", "5. Отправка заявления в УЦ"},
        {"Label_6", "6. Завершение"},
        {"CB_AlRight", "Данные подтверждаю"},
        {"CB_UseAkfs", "Использовать стандартный считыватель"},
    };
    // Each control is looked up by its objectName. The name is streamed on failure so the failing
    // row can be identified.
    for (const Row& row : rows) EXPECT_EQ(Text(Child<QWidget>(form, row.name)), row.text) << row.name;
    // These labels are checked without a fixed name: each text only has to appear on some QLabel
    // anywhere under the form's widget.
    for (const char* text : {"Регистрация пользователя удостоверяющего центра", "Внимание! Убедитесь, что это Ваша фамилия",
                             "Вашей учетной записи соответствует несколько пользователей ", "Выберите пользователя",
                             "Проверьте правильность данных", "Проверьте и исправьте при необходимости Ваши паспортные данные",
                             "Паспорт", "Выдан", "Ввод пароля Token-а", "Формирование закрытого ключа...",
                             "Пожалуйста, дождитесь завершения операции...", "Запрос на сертификат создан!",
                             "Для отправки заявления в Удостоверяющий Центр нажмите Далее",
                             "Заявление на сертификат успешно передано в УЦ.",
                             "Ваш сертификат поставлен в очередь на обработку.",
                             "Нажмите завершить для выхода из программы регистрации."}) {
        bool found = false;
        // `found` is ORed, so once one label matches it stays true for the remaining labels.
        for (QLabel* label : form.Widget()->findChildren<QLabel*>()) found = found || label->text().toStdString() == text;
        EXPECT_TRUE(found) << text;
    }
    EXPECT_EQ(form.RG_PIN->ItemCount(), 2);
    EXPECT_EQ(Utf8(form.RG_PIN->Item(0)), "Новый Token (с PIN кодом по умолчанию)");
    EXPECT_EQ(Utf8(form.RG_PIN->Item(1)), "Token с измененным PIN кодом");
    const char* pages[] = {"First", "Omra_Zayavl", "CertReq", "EnterPIN", "CertSend", "Finish"};
    ASSERT_EQ(form.Notebook1->PageCount(), 6);
    // Order matters: page i must carry the i-th name, because the wizard steps through pages by
    // index.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(form.Notebook1->Page(i), pages[i]);
}

TEST(NewCertForm, ValueListRowsAndPassportMasks) {
    TF_NewCert form(nullptr);
    const char* keys[] = {"Общее имя (CN)", "e-mail (E)",    "Организация (O)", "Подразделение (OU)", "Должность (T)",
                          "Город (L)",      "Область (S)",   "Страна (C)",      "ID системы (UN)"};
    // RowCount counts row 0, which holds the column titles read below, so the nine certificate
    // fields are rows 1 to 9.
    ASSERT_EQ(form.VLE1->RowCount(), 10);
    EXPECT_EQ(Utf8(form.VLE1->Cell(0, 0)), "Поле сертификата");
    EXPECT_EQ(Utf8(form.VLE1->Cell(1, 0)), "Значение");
    for (int row = 1; row <= 9; ++row) {
        EXPECT_EQ(Utf8(form.VLE1->Key(row)), keys[row - 1]) << row;
        // Only row 8, the country field, loads with a value ("RU"). Every other field starts
        // empty.
        EXPECT_EQ(form.VLE1->Cell(1, row), row == 8 ? "RU" : "") << row;
    }
    struct Mask {
        TMaskEdit* edit;
        const char* mask;
        const char* blankText;
    };
    // Each blank text has one space per digit position of its mask. In the date, the separators
    // appear as dots although the mask writes them as "/".
    for (const Mask& m : {Mask{form.E_P_SN, "!9999;1;_", "    "}, Mask{form.E_P_N, "!999999;1;_", "      "},
                          Mask{form.E_P_VD, "!99/99/0000;1;_", "  .  .    "}}) {
        EXPECT_EQ(m.edit->EditMask(), m.mask) << m.edit->Name();
        EXPECT_EQ(m.edit->Text(), m.blankText) << m.edit->Name();
    }
}

TEST(NewCertForm, LoadStateOfTheButtonsPagesAndPinControls) {
    TF_NewCert form(nullptr);
    EXPECT_FALSE(form.B_Prior->Enabled());
    EXPECT_FALSE(form.B_Next->Enabled());
    EXPECT_EQ(form.B_Cancel->ModalResult, mrCancel);
    EXPECT_EQ(form.Notebook1->PageIndex(), 0);
    EXPECT_EQ(form.Position(), poDesktopCenter);
    EXPECT_EQ(form.Label1->FontStyle(), fsBold | fsUnderline);
    EXPECT_EQ(form.Label_1->FontStyle(), fsBold);
    // 0u means the label loads with no style bits, unlike the bold first step above it.
    EXPECT_EQ(form.Label_2->FontStyle(), 0u);
    EXPECT_FALSE(form.E_PIN->Visible());
    EXPECT_EQ(form.E_PIN->PasswordChar(), '*');
    EXPECT_FALSE(form.pnlWait->Visible());
    EXPECT_TRUE(form.CB_UseAkfs->Checked());
    EXPECT_FALSE(form.CB_AlRight->Checked());
    // -1 means neither PIN option is chosen when the form loads.
    EXPECT_EQ(form.RG_PIN->ItemIndex(), -1);
    EXPECT_EQ(form.CB_User->ItemCount(), 0);
    // The size can only be checked after Show, since that is when the dialog takes its real
    // geometry.
    form.Show();
    EXPECT_GE(form.Width(), 749);
    EXPECT_GE(form.Height(), 468);
}

namespace {

// Why the widget's text does not show whole in it, or empty when it does: too wide for one line, too
// high for the wrapped lines, or reaching past its parent.
std::string Clipped(QWidget* widget) {
    const QFontMetrics metrics(widget->font());
    const QRect inner = widget->contentsRect();
    QString text;
    int need = 0;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        text = label->text();
        // A word-wrapped label is judged by the height its wrapped lines need at the content
        // width. If that fits, `need` stays 0 and the width check below passes.
        if (label->wordWrap() && label->heightForWidth(inner.width()) > inner.height()) return "wraps past its height";
        if (!label->wordWrap()) need = metrics.horizontalAdvance(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        text = button->text();
        // A push button needs its text advance plus 8 pixels of margin, so a 100-pixel text needs
        // 108. Other buttons, such as check boxes, use sizeHint, which includes their indicator.
        need = qobject_cast<QPushButton*>(widget) ? metrics.horizontalAdvance(text) + 8 : button->sizeHint().width();
    }
    if (need > inner.width()) return "needs " + std::to_string(need) + " of " + std::to_string(inner.width()) + " pixels";
    // Empty text skips the height check, since no line is drawn.
    if (!text.isEmpty() && metrics.height() > inner.height()) return "too low for its font";
    QWidget* parent = widget->parentWidget();
    // Geometry is in parent coordinates, so it is compared with the parent's own rect, which
    // starts at 0,0.
    if (parent && !parent->rect().contains(widget->geometry())) return "reaches past " + parent->objectName().toStdString();
    return {};
}

}  // namespace

// Every text of every page shows whole, and each step of the list does in bold, as the current step.
TEST(NewCertForm, EveryTextFitsItsControlAndEachStepFitsInBold) {
    TF_NewCert form(nullptr);
    form.Show();
    // E_PIN and pnlWait load hidden; showing them lets their texts pass the visibility filter and
    // be measured.
    form.E_PIN->Show();
    form.pnlWait->Show();
    // The caption is changed before the loop, so the fit check measures the Cancel button with
    // this text rather than its load-time one.
    form.B_Cancel->SetCaption(std::string("\xC7\xE0\xE2\xE5\xF0\xF8\xE8\xF2\xFC"));  // "Завершить"
    for (int page = 0; page < form.Notebook1->PageCount(); ++page) {
        form.Notebook1->SetPageIndex(page);
        // Events are processed so the page switch and layout take effect before visibility and
        // geometry are read.
        QApplication::processEvents();
        for (QWidget* widget : form.Dialog()->findChildren<QWidget*>()) {
            if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget)) continue;
            // Widgets placed directly in a scroll area are skipped.
            if (!widget->isVisible() || widget->parentWidget()->inherits("QAbstractScrollArea")) continue;
            EXPECT_EQ(Clipped(widget), "") << "page " << page << ", " << widget->objectName().toStdString() << ": "
                                           << Text(widget);
        }
    }
    // Steps are bolded one at a time and reset to 0 afterwards, so only one step is bold at once,
    // as in the running wizard.
    for (TLabel* step : {form.Label_1, form.Label_2, form.Label_3, form.Label_4, form.Label_5, form.Label_6}) {
        step->SetFontStyle(fsBold);
        EXPECT_EQ(Clipped(step->Widget()), "") << "in bold: " << Text(step->Widget());
        step->SetFontStyle(0);
    }
}

// The data page shows all nine rows at once, and Tab goes from the table to the passport fields
// instead of through its cells.
TEST(NewCertForm, TheDataTableShowsItsRowsAndTabLeavesIt) {
    TF_NewCert form(nullptr);
    form.Show();
    // Page 2 is CertReq, the page that holds VLE1.
    form.Notebook1->SetPageIndex(2);
    auto* table = Child<QTableWidget>(form, "VLE1");
    QApplication::processEvents();
    EXPECT_FALSE(table->verticalScrollBar()->isVisible());
    // The QTableWidget holds nine rows, while the wrapper's RowCount above reported 10 with row 0
    // as the title row.
    const int last = table->rowCount() - 1;
    EXPECT_EQ(last, 8);
    // The bottom edge of the last row must lie inside the viewport, not merely the scroll bar
    // being hidden.
    EXPECT_LE(table->rowViewportPosition(last) + table->rowHeight(last), table->viewport()->height());
    EXPECT_GE(table->rowHeight(0), QFontMetrics(table->font()).height()) << "a row shows its text";
    table->setFocus();
    // A single Tab from the table must move focus straight to E_P_SN.
    ulko::test::PressKey(table, Qt::Key_Tab);
    EXPECT_EQ(form.Dialog()->focusWidget()->objectName().toStdString(), "E_P_SN");
}
