// The new-certificate wizard's form as the program loads it: its controls by objectName, their texts,
// masks and load state, and its minimum size.
#include <gtest/gtest.h>

#include <QAbstractButton>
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

std::string Text(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    return static_cast<QAbstractButton*>(widget)->text().toStdString();
}

}  // namespace

TEST(NewCertForm, ControlsCarryTheirNamesAndTexts) {
    TF_NewCert form(nullptr);
    EXPECT_EQ(Utf8(form.Caption()), "Выпуск нового сертификата");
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
    for (const Row& row : rows) EXPECT_EQ(Text(Child<QWidget>(form, row.name)), row.text) << row.name;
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
        for (QLabel* label : form.Widget()->findChildren<QLabel*>()) found = found || label->text().toStdString() == text;
        EXPECT_TRUE(found) << text;
    }
    EXPECT_EQ(form.RG_PIN->ItemCount(), 2);
    EXPECT_EQ(Utf8(form.RG_PIN->Item(0)), "Новый Token (с PIN кодом по умолчанию)");
    EXPECT_EQ(Utf8(form.RG_PIN->Item(1)), "Token с измененным PIN кодом");
    const char* pages[] = {"First", "Omra_Zayavl", "CertReq", "EnterPIN", "CertSend", "Finish"};
    ASSERT_EQ(form.Notebook1->PageCount(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(form.Notebook1->Page(i), pages[i]);
}

TEST(NewCertForm, ValueListRowsAndPassportMasks) {
    TF_NewCert form(nullptr);
    const char* keys[] = {"Общее имя (CN)", "e-mail (E)",    "Организация (O)", "Подразделение (OU)", "Должность (T)",
                          "Город (L)",      "Область (S)",   "Страна (C)",      "ID системы (UN)"};
    ASSERT_EQ(form.VLE1->RowCount(), 10);
    EXPECT_EQ(Utf8(form.VLE1->Cell(0, 0)), "Поле сертификата");
    EXPECT_EQ(Utf8(form.VLE1->Cell(1, 0)), "Значение");
    for (int row = 1; row <= 9; ++row) {
        EXPECT_EQ(Utf8(form.VLE1->Key(row)), keys[row - 1]) << row;
        EXPECT_EQ(form.VLE1->Cell(1, row), row == 8 ? "RU" : "") << row;
    }
    struct Mask {
        TMaskEdit* edit;
        const char* mask;
        const char* blankText;
    };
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
    EXPECT_EQ(form.Label_2->FontStyle(), 0u);
    EXPECT_FALSE(form.E_PIN->Visible());
    EXPECT_EQ(form.E_PIN->PasswordChar(), '*');
    EXPECT_FALSE(form.pnlWait->Visible());
    EXPECT_TRUE(form.CB_UseAkfs->Checked());
    EXPECT_FALSE(form.CB_AlRight->Checked());
    EXPECT_EQ(form.RG_PIN->ItemIndex(), -1);
    EXPECT_EQ(form.CB_User->ItemCount(), 0);
    form.Show();
    EXPECT_GE(form.Width(), 749);
    EXPECT_GE(form.Height(), 468);
}
