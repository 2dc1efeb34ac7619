// The new-certificate wizard's pages driven through their objectNames against the CA emulator: the
// registrations loaded (one, several, none), the data shown for checking, going back and forth, the
// failures of a click, the exit question and the events reported.
// Russian literals of this file are UTF-8; the form's 8-bit texts are turned into UTF-8 to compare.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/NewCertForm.h"
#include "app/Republish.h"
#include "common/Encoding.h"
#include "platform/crypt_support.h"
#include "platform/kernel/settings.h"
#include "platform/token_support.h"
#include "support/ca_server.h"
#include "support/qt_app.h"
#include "workflow_support.h"

namespace {

using ulko::test::Child;
using workflow_test::Utf8;
using Registration = ulko::test::CaServer::Registration;
using Answer = workflow_test::ScriptedPrompts::Answer;

const Registration kIvanov = {{"N", "17"},           {"CN", "Иванов Иван Иванович"}, {"T", "Инженер"},
                              {"E", "ivanov@kavra.example"}, {"O", "АО «КАВРА»"},   {"OU", "Служба Ц"},
                              {"L", "Москва"},       {"S", "77 г. Москва"},      {"P_V", "ОВД района Северный"},
                              {"P_V_D", "21.05.2004"}, {"P_SN", "45 06 123456"}};
const Registration kPetrova = {{"N", "18"}, {"CN", "Петрова Анна"}, {"T", "Техник"}, {"P_SN", "654321"}};

class Wizard : public ulko::test::CspTest {
protected:
    void SetUp() override {
        CspTest::SetUp();
        info.FIO = Cp1251("Иванов Иван Иванович");
        info.ID = 77;
        info.RW_ID = 1001;
        info.ORG_ID = 72879;
        info.IsOmra = true;
        Open(ca.Host());
    }
    void Open(const std::string& host) {
        events = std::make_unique<workflow_test::RecordingEvents>(host, &info);
        form = std::make_unique<TF_NewCert>(nullptr);
        form->SetContext(TWorkflowContext{host, &info, CaClients(), &prompts, events.get()});
    }

    // Presses a button as the user does: a disabled one does nothing.
    void Press(const char* button) { Child<QPushButton>(*form, button)->click(); }
    void Choose(int item) {
        auto* combo = Child<QComboBox>(*form, "CB_User");
        combo->setCurrentIndex(item);
        emit combo->activated(item);
    }
    // Types over a value of VLE1 (row 1 on) or an edit, as the user corrects the data shown.
    void Correct(int row, const char* text) {
        Child<QTableWidget>(*form, "VLE1")->item(row - 1, 1)->setText(QString::fromUtf8(text));
    }
    void Correct(const char* edit, const char* text) { Child<QLineEdit>(*form, edit)->setText(QString::fromUtf8(text)); }
    void Confirm(bool checked = true) { Child<QCheckBox>(*form, "CB_AlRight")->setChecked(checked); }
    int Page() { return form->Notebook1->PageIndex(); }
    std::string Value(int row) { return Utf8(form->VLE1->Cell(1, row)); }
    // The step list's bold labels.
    std::vector<std::string> Bold() {
        std::vector<std::string> bold;
        for (TLabel* label : {form->Label_1, form->Label_2, form->Label_3, form->Label_4, form->Label_5, form->Label_6})
            if (label->FontStyle() & fsBold) bold.push_back(label->Name());
        return bold;
    }
    // Expects the page and the state of "Назад" and "Далее".
    void ExpectAt(int page, bool prior, bool next, std::source_location where = std::source_location::current()) {
        ulko::test::CallerTrace trace(where);
        EXPECT_EQ(Page(), page);
        EXPECT_EQ(form->B_Prior->Enabled(), prior) << "B_Prior";
        EXPECT_EQ(form->B_Next->Enabled(), next) << "B_Next";
    }

    workflow_test::TlsCa ca;
    _TARVO_INFO info;
    workflow_test::ScriptedPrompts prompts;
    std::unique_ptr<workflow_test::RecordingEvents> events;
    std::unique_ptr<TF_NewCert> form;
};

TEST_F(Wizard, OneRegistrationGoesStraightToTheDataPage) {
    ca.server.SetRegistrations("1001", {kIvanov});
    form->Show();
    EXPECT_EQ(form->Label_FIO->Caption(), info.FIO);
    ExpectAt(0, false, true);
    Press("B_Next");

    ExpectAt(2, true, false);
    ASSERT_EQ(form->CB_User->ItemCount(), 1);
    EXPECT_EQ(Utf8(form->CB_User->Item(0)), "Иванов Иван Иванович, Инженер");
    EXPECT_EQ(form->CB_User->ItemIndex(), 0);
    const std::vector<std::string> values = {"Иванов Иван Иванович", "ivanov@kavra.example", "АО «КАВРА»", "Служба Ц",
                                             "Инженер", "Москва", "77 г. Москва", "RU", "77"};
    for (int row = 1; row <= 9; ++row) EXPECT_EQ(Value(row), values[static_cast<std::size_t>(row - 1)]) << row;
    EXPECT_EQ(form->E_P_SN->Text(), "4506");
    EXPECT_EQ(form->E_P_N->Text(), "123456");
    EXPECT_EQ(Utf8(form->E_P_V->Text()), "ОВД района Северный");
    EXPECT_EQ(form->E_P_VD->Text(), "21.05.2004");
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_3"}));
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_EQ(events->reported, (std::vector<std::string>{"User Info RS recived", "RS OK: 1 "}));

    // The page-0 form as the CA received it.
    std::vector<std::string> bodies;
    for (const auto& request : ca.server.Requests())
        if (request.page == "install/GetUserInfoRS.asp") bodies.push_back(request.body);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], "FIO=%C8%E2%E0%ED%EE%E2+%C8%E2%E0%ED+%C8%E2%E0%ED%EE%E2%E8%F7&IsOmra=1&ORG_ID=72879&RW_ID=1001");

    Confirm();
    ExpectAt(2, true, true);
    Confirm(false);
    ExpectAt(2, true, false);
}

TEST_F(Wizard, SeveralRegistrationsWaitForTheChoiceAndEachShowsItsOwnPassport) {
    ca.server.SetRegistrations("1001", {kIvanov, kPetrova});
    form->Show();
    Press("B_Next");
    ExpectAt(1, true, false);
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_2"}));
    ASSERT_EQ(form->CB_User->ItemCount(), 2);
    EXPECT_EQ(Utf8(form->CB_User->Item(1)), "Петрова Анна, Техник");
    EXPECT_EQ(form->CB_User->ItemIndex(), -1);

    Choose(0);
    ExpectAt(1, true, true);
    Press("B_Next");
    ExpectAt(2, true, false);
    EXPECT_EQ(form->E_P_SN->Text(), "4506");
    Confirm();
    Press("B_Prior");
    ExpectAt(1, true, true);
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_2"}));

    // Six digits are a number without series: the series shown before goes, and so does the confirmation.
    Choose(1);
    Press("B_Next");
    ExpectAt(2, true, false);
    EXPECT_EQ(Value(1), "Петрова Анна");
    EXPECT_EQ(Value(2), "");
    EXPECT_EQ(form->E_P_SN->Text(), "    ");
    EXPECT_EQ(form->E_P_N->Text(), "654321");
    EXPECT_EQ(form->E_P_V->Text(), "");
    EXPECT_FALSE(form->CB_AlRight->Checked());

    Press("B_Prior");
    Press("B_Prior");
    ExpectAt(0, false, true);
    EXPECT_TRUE(prompts.asked.empty());
}

TEST_F(Wizard, PassportSeriesAndNumberFromTheFieldWithItsBlanksDropped) {
    const struct {
        const char* pSn;
        const char* series;
        const char* number;
    } rows[] = {
        {"45 06 123456", "4506", "123456"}, {" 4 5 0 6 1 2 3 4 5 6 ", "4506", "123456"}, {"123 456", "    ", "123456"},
        {"4506", "4506", "      "},         {"450612", "    ", "450612"},               {"4506123", "4506", "   123"},
        {"", "    ", "      "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pSn);
        ca.server.SetRegistrations("1001", {{{"N", "1"}, {"CN", "Иванов"}, {"T", "Инженер"}, {"P_SN", row.pSn}}});
        Open(ca.Host());
        form->Show();
        Press("B_Next");
        ASSERT_EQ(Page(), 2);
        EXPECT_EQ(form->E_P_SN->Text(), row.series);
        EXPECT_EQ(form->E_P_N->Text(), row.number);
    }
}

TEST_F(Wizard, NoRegistrationIsShownAndReportedOnTheFirstPage) {
    ca.server.SetRegistrations("1001", {});
    prompts = workflow_test::ScriptedPrompts({Answer()});
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    EXPECT_EQ(prompts.asked, (std::vector<workflow_test::Asked>{{"message", "Пользователь для выпуска не найден.", ""}}));
    EXPECT_EQ(events->reported,
              (std::vector<std::string>{"User Info RS recived", "RS OK: 1 ", "Пользователь для выпуска не найден."}));
    EXPECT_EQ(workflow_test::EventsReceived(ca.server), events->reported);
}

TEST_F(Wizard, AReplyThatIsNoRowsetOrAnUnreachableServerKeepsThePage) {
    ca.server.Script("install/GetUserInfoRS.asp", "<html>Server error</html>");
    prompts = workflow_test::ScriptedPrompts({Answer(), Answer()});
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text, "<html>Server error</html>");

    Open("127.0.0.1:1");
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_FALSE(prompts.asked[1].text.empty());
    EXPECT_EQ(events->reported, std::vector<std::string>{prompts.asked[1].text});

    // A context without clients: the click says so and stays.
    prompts = workflow_test::ScriptedPrompts({Answer()});
    form->SetContext(TWorkflowContext{ca.Host(), &info, TClientFactory(), &prompts, events.get()});
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    EXPECT_EQ(prompts.asked, (std::vector<workflow_test::Asked>{{"message", "Нет клиента для связи с УЦ.", ""}}));
}

TEST_F(Wizard, ARegistrationWithoutAFieldLeavesNextEnabled) {
    ca.server.Script("install/GetUserInfoRS.asp",
                     "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' "
                     "xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882' xmlns:rs='urn:schemas-microsoft-com:rowset' "
                     "xmlns:z='#RowsetSchema'><s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly'>"
                     "<s:AttributeType name='N'/><s:AttributeType name='CN'/></s:ElementType></s:Schema>"
                     "<rs:data><z:row N='1' CN='Иванов'/></rs:data></xml>",
                     200, 0, -1, true);
    prompts = workflow_test::ScriptedPrompts({Answer(), Answer()});
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text, " Exception: ADODataSetXML: Field 'T' not found");
    EXPECT_EQ(events->reported.back(), prompts.asked[0].text);
    Press("B_Next");
    EXPECT_EQ(prompts.asked.size(), 2u) << "the user can try again";
}

TEST_F(Wizard, BackFromThePinPageWantsTheConfirmationAgain) {
    ca.server.SetRegistrations("1001", {kIvanov});
    form->Show();
    Press("B_Next");
    Confirm();
    form->Notebook1->SetPageIndex(3);
    form->B_Prior->SetEnabled(true);
    Press("B_Prior");
    ExpectAt(2, true, false);
    EXPECT_FALSE(form->CB_AlRight->Checked());
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_3"}));
    // Even a click made by code goes no further without it.
    form->B_NextClick(form->B_Next);
    ExpectAt(2, true, false);
    Confirm();
    ExpectAt(2, true, true);
}

TEST_F(Wizard, ThePageMovesBackByThePage) {
    const struct {
        int page;
        int to;
        bool prior;
        std::vector<std::string> bold;
    } rows[] = {
        {0, 0, false, {"Label_1"}}, {1, 0, false, {"Label_1"}}, {2, 1, true, {"Label_1", "Label_2"}},
        {4, 3, true, {"Label_1", "Label_4"}}, {5, 5, false, {"Label_1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        Open(ca.Host());
        form->Notebook1->SetPageIndex(row.page);
        form->B_Prior->SetEnabled(true);
        form->B_PriorClick(form->B_Prior);
        ExpectAt(row.to, row.prior, true);
        EXPECT_EQ(Bold(), row.bold);
    }
}

TEST_F(Wizard, ThePinFieldShowsForAChangedPinAndNextFollowsIt) {
    form->RG_PIN->SetItemIndex(1);
    EXPECT_TRUE(form->E_PIN->Visible());
    form->E_PIN->SetText(std::string("1234"));
    EXPECT_TRUE(form->B_Next->Enabled());
    form->E_PIN->SetText(std::string());
    EXPECT_FALSE(form->B_Next->Enabled());
    form->RG_PIN->SetItemIndex(0);
    EXPECT_FALSE(form->E_PIN->Visible());
}

TEST_F(Wizard, TheExitQuestionKeepsTheFormOpenOnNo) {
    ca.server.SetRegistrations("1001", {kIvanov});
    prompts = workflow_test::ScriptedPrompts({Answer(false), Answer(true)});
    bool stayedOpen = false;
    platform::ui::SetModalScript([&](TForm& shown) {
        Child<QPushButton>(shown, "B_Cancel")->click();
        stayedOpen = shown.Dialog()->isVisible();
        Child<QPushButton>(shown, "B_Cancel")->click();
    });
    TModalResult result = form->ShowModal();
    platform::ui::SetModalScript(nullptr);
    EXPECT_TRUE(stayedOpen);
    EXPECT_EQ(result, mrCancel);
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[0].text, "Вы уверены, что хотите выйти?");
    EXPECT_FALSE(form->RequestSent());

    // The form stays for its owner to delete, and can be shown again.
    prompts = workflow_test::ScriptedPrompts({Answer(true)});
    platform::ui::SetModalScript([&](TForm& shown) { shown.Close(); });
    EXPECT_EQ(form->ShowModal(), mrCancel);
    platform::ui::SetModalScript(nullptr);
    EXPECT_EQ(prompts.asked.size(), 1u);
}

// The whole run on a new token: the data as corrected reach the request and the CA, the key is the
// token's, the last page closes without a question, and no PIN is in any event.
TEST_F(Wizard, CorrectedDataAreRequestedAndSentFromTheToken) {
    ulko::test::MakeTestToken("aks", "0B01");
    ca.server.SetRegistrations("1001", {kIvanov});
    prompts = workflow_test::ScriptedPrompts({Answer(true)});
    form->Show();
    Press("B_Next");
    ASSERT_EQ(Page(), 2);
    Correct(5, "Старший инженер");
    Correct(6, "Тула");
    Correct("E_P_V", "УФМС по г. Туле");
    Correct("E_P_SN", "7001");
    Confirm();
    Press("B_Next");
    ExpectAt(4, true, true);
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_5"}));
    EXPECT_FALSE(form->pnlWait->Visible());
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].kind, "token");

    Press("B_Next");
    ExpectAt(5, false, false);
    EXPECT_EQ(Bold(), (std::vector<std::string>{"Label_6"}));
    EXPECT_EQ(Utf8(form->B_Cancel->Caption()), "Завершить");
    EXPECT_EQ(form->B_Cancel->ModalResult, mrOk);
    EXPECT_TRUE(form->RequestSent());

    const auto forms = ca.server.PutRequestForms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].at("N"), "17");
    EXPECT_EQ(forms[0].at("P_N"), "7001123456");
    EXPECT_EQ(forms[0].at("P_V"), Cp1251("УФМС по г. Туле"));
    EXPECT_EQ(forms[0].at("P_V_D"), "21.05.2004");
    EXPECT_EQ(forms[0].at("TSN"), "0B01");
    EXPECT_EQ(forms[0].at("UN"), "77");
    auto issued = ca.server.Issued("0B01");
    ASSERT_TRUE(issued);
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(issued->certDer.data()),
                                                       static_cast<DWORD>(issued->certDer.size()));
    ASSERT_NE(cert, nullptr);
    for (const auto& [oid, expected] : {std::pair{szOID_COMMON_NAME, "Иванов Иван Иванович"},
                                        std::pair{szOID_TITLE, "Старший инженер"}, std::pair{szOID_LOCALITY_NAME, "Тула"}}) {
        char name[256] = {};
        CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), name, sizeof name);
        EXPECT_EQ(Utf8(name), expected) << oid;
    }
    CertFreeCertificateContext(cert);

    // Closed after the send by the title bar: Cancel, but no question and the request stays sent.
    platform::ui::SetModalScript([&](TForm& shown) { shown.Close(); });
    EXPECT_EQ(form->ShowModal(), mrCancel);
    platform::ui::SetModalScript(nullptr);
    EXPECT_TRUE(form->RequestSent());
    EXPECT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(events->reported, (std::vector<std::string>{"User Info RS recived", "RS OK: 1 ", "Запрос на сертификат создан",
                                                          "Заявление на новый сертификат отправлено"}));
    const std::string pin = platform::Setting("token.factory_pin.aks");
    for (const std::string& text : workflow_test::EventsReceived(ca.server)) EXPECT_EQ(text.find(pin), std::string::npos);
}

// A token prompt cancelled on the automatic attempt leaves the PIN page for the user, whose "Далее"
// makes the request; an invalid value stops the click with Далее off until the data are corrected.
TEST_F(Wizard, ThePinPageRetriesAndAnInvalidValueSendsTheUserBack) {
    ulko::test::MakeTestToken("aks", "0B02");
    ca.server.SetRegistrations("1001", {kIvanov});
    prompts = workflow_test::ScriptedPrompts({Answer(true), Answer(false), Answer(true)});
    form->Show();
    Press("B_Next");
    Correct(2, "не адрес");
    Confirm();
    Press("B_Next");
    ExpectAt(3, true, false);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].kind, "message");
    EXPECT_EQ(prompts.asked[0].text.rfind(" Exception: ", 0), 0u) << prompts.asked[0].text;

    Press("B_Prior");
    Correct(2, "ivanov@kavra.example");
    Confirm();
    Press("B_Next");
    ExpectAt(3, true, true);
    EXPECT_EQ(form->RG_PIN->ItemIndex(), 0);
    EXPECT_FALSE(form->E_PIN->Visible());
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[1].kind, "token");
    Press("B_Next");
    ExpectAt(4, true, true);
    EXPECT_EQ(prompts.asked.size(), 3u);
}

// On a token whose PIN was changed the automatic attempt is refused once; confirming the data again
// tries nothing and shows the PIN field for the changed PIN, whose "Далее" makes the request.
TEST_F(Wizard, AfterARefusedPinThePinFieldIsShownAndNothingIsTriedAgain) {
    const std::string changed = "24681357";
    ulko::test::MakeTestToken("aks", "0B03", changed);
    ca.server.SetRegistrations("1001", {kIvanov});
    prompts = workflow_test::ScriptedPrompts({Answer(true), Answer(true), Answer(true)});
    form->Show();
    Press("B_Next");
    Confirm();
    Press("B_Next");
    ASSERT_EQ(Page(), 3);
    EXPECT_EQ(form->RG_PIN->ItemIndex(), 0);

    Press("B_Prior");
    Confirm();
    Press("B_Next");
    ASSERT_EQ(Page(), 3);
    EXPECT_EQ(form->RG_PIN->ItemIndex(), 1);
    EXPECT_TRUE(form->E_PIN->Visible());
    const std::size_t asked = prompts.asked.size();

    form->E_PIN->SetText(changed);
    Press("B_Next");
    ExpectAt(4, true, true);
    EXPECT_GT(prompts.asked.size(), asked);
}

}  // namespace

namespace {

std::string FocusOf(TForm& form) {
    QWidget* focus = form.Dialog()->focusWidget();
    return focus ? focus->objectName().toStdString() : std::string();
}

}  // namespace

// After every step the focus is where a keyboard user goes on, so that Enter twice never leaves the
// wizard: the page's first field, else "Далее", and "Завершить" once the request is sent.
TEST_F(Wizard, AfterEveryStepTheFocusIsOnTheFieldOrNextNeverOnCancel) {
    ulko::test::MakeTestToken("aks", "0B05");
    ca.server.SetRegistrations("1001", {kIvanov, kPetrova});
    prompts = workflow_test::ScriptedPrompts({Answer(true)});
    form->Show();
    EXPECT_EQ(FocusOf(*form), "B_Next");
    ulko::test::PressKey(form->Dialog()->focusWidget(), Qt::Key_Return);
    ASSERT_EQ(Page(), 1);
    EXPECT_EQ(FocusOf(*form), "CB_User");
    Choose(0);
    Press("B_Next");
    ASSERT_EQ(Page(), 2);
    EXPECT_EQ(FocusOf(*form), "VLE1");
    Press("B_Prior");
    EXPECT_EQ(FocusOf(*form), "CB_User");
    Press("B_Next");
    Confirm();
    Press("B_Next");
    ASSERT_EQ(Page(), 4);
    EXPECT_EQ(FocusOf(*form), "B_Next") << "the key is made; Enter sends it";
    ulko::test::PressKey(form->Dialog()->focusWidget(), Qt::Key_Return);
    ASSERT_EQ(Page(), 5);
    EXPECT_EQ(FocusOf(*form), "B_Cancel");
    EXPECT_EQ(Utf8(form->B_Cancel->Caption()), "Завершить");
    EXPECT_EQ(prompts.asked.size(), 1u) << "no exit question on the way";

    // A failed step leaves the focus on "Далее" to try again.
    ca.server.SetRegistrations("1001", {});
    prompts = workflow_test::ScriptedPrompts({Answer(true)});
    Open(ca.Host());
    form->Show();
    Press("B_Next");
    ExpectAt(0, false, true);
    EXPECT_EQ(FocusOf(*form), "B_Next");
}

// Enter presses the page's default button wherever the focus is on a field, as on Windows: "Далее" from
// the confirmation box and from the PIN field, nothing while "Далее" waits for the confirmation, and
// "Завершить" once the request is sent.
TEST_F(Wizard, EnterInAFieldPressesThePagesDefaultButton) {
    const std::string changed = "24681357";
    ulko::test::MakeTestToken("aks", "0B06", changed);
    ca.server.SetRegistrations("1001", {kIvanov});
    prompts = workflow_test::ScriptedPrompts({Answer(true), Answer(true), Answer(true), Answer(true)});
    form->Show();
    Press("B_Next");
    ASSERT_EQ(Page(), 2);
    auto* confirm = Child<QCheckBox>(*form, "CB_AlRight");
    confirm->setFocus();
    ulko::test::PressKey(confirm, Qt::Key_Return);
    ExpectAt(2, true, false);
    ulko::test::PressKey(confirm, Qt::Key_Space);
    ASSERT_TRUE(form->CB_AlRight->Checked());
    ulko::test::PressKey(confirm, Qt::Key_Return);
    ASSERT_EQ(Page(), 3) << "the factory PIN was tried and refused";

    Press("B_Prior");
    Confirm();
    Press("B_Next");
    ASSERT_EQ(Page(), 3);
    ASSERT_TRUE(form->E_PIN->Visible());
    auto* pin = Child<QLineEdit>(*form, "E_PIN");
    EXPECT_EQ(form->Dialog()->focusWidget(), pin);
    ulko::test::TypeText(pin, QString::fromStdString(changed));
    ulko::test::PressKey(pin, Qt::Key_Return);
    ExpectAt(4, true, true);
    EXPECT_TRUE(Child<QPushButton>(*form, "B_Next")->isDefault());

    Press("B_Next");
    ASSERT_EQ(Page(), 5);
    EXPECT_TRUE(Child<QPushButton>(*form, "B_Cancel")->isDefault()) << "Завершить";
    EXPECT_FALSE(Child<QPushButton>(*form, "B_Next")->isDefault());
}

// While the CA answers slowly the wizard shows the wait as the main window does: the hourglass and
// its buttons disabled. A click on them meanwhile is dropped, not run once the answer is in.
TEST_F(Wizard, ASlowCaShowsTheWaitAndDropsClicksOnTheButtons) {
    class Watching : public TEventSink {
    public:
        explicit Watching(TF_NewCert* form) : form_(form) {}
        void Report(const std::string& text) override {
            if (Utf8(text) != "User Info RS recived") return;
            TF_NewCert& form = *form_;
            for (const char* name : {"B_Prior", "B_Next", "B_Cancel"})
                if (Child<QPushButton>(form, name)->isEnabled()) enabled.push_back(name);
            const QCursor* cursor = QApplication::overrideCursor();
            hourglass = cursor && cursor->shape() == Qt::WaitCursor;
            ulko::test::QueueClick(Child<QPushButton>(form, "B_Cancel"));
        }
        std::vector<std::string> enabled;
        bool hourglass = false;

    private:
        TF_NewCert* form_;
    };
    ca.server.SetRegistrations("1001", {kIvanov, kPetrova});
    ca.server.Delay("install/GetUserInfoRS.asp", 300);
    Watching watching(form.get());
    form->SetContext(TWorkflowContext{ca.Host(), &info, CaClients(), &prompts, &watching});
    // In the modal run, where "Отмена" would ask whether to leave.
    platform::ui::SetModalScript([&](TForm&) {
        Press("B_Next");
        EXPECT_TRUE(watching.hourglass);
        EXPECT_TRUE(watching.enabled.empty()) << watching.enabled.front();
        ExpectAt(1, true, false);
        QApplication::processEvents();
        EXPECT_TRUE(prompts.asked.empty()) << "the queued click on Отмена asked to leave";
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    });
    form->ShowModal();
    platform::ui::SetModalScript(nullptr);
}

// A failed reader search (two cards inserted) is reported to the CA at once, and again with the click's
// end only when the request is made; a request that fails after it reports its own failure alone.
TEST_F(Wizard, AFailedReaderSearchIsReportedAgainOnlyWithAMadeRequest) {
    const std::string factory = platform::Setting("token.factory_pin.aks");
    ulko::test::MakeTestToken("aks", "0B07");
    const std::string saved = "\\\\.\\AKS Key 0\\saved";
    CryptReleaseContext(ulko::test::MakeContainer(saved, PROV_GOST_2012_256, AT_KEYEXCHANGE, factory.c_str()), 0);
    for (auto [name, value] : {std::pair{u"MR_MakeReq", std::string("1")}, {u"MR_Container", saved}})
        ASSERT_EQ(WriteRepublishValue(u"0B07", name, StringToWString(value)), 1);
    ulko::test::MakeTestToken("aks", "0B08");  // a second card: no reader is chosen
    ca.server.SetRegistrations("1001", {kIvanov});
    const std::string twoCards = "Обнаружено несколько карт. Извлеките все лишние карты, а затем попробуйте заново.";
    auto reports = [&](const std::string& text) {
        int n = 0;
        for (const std::string& event : workflow_test::EventsReceived(ca.server)) n += event == text;
        return n;
    };
    // Without a reader no factory PIN is chosen: the provider asks for the key's PIN itself.
    bool cancel = true;
    platform::SetPinPromptHandler([&](const platform::PinPrompt&) -> std::optional<std::string> {
        if (cancel) return std::nullopt;
        return factory;
    });
    prompts = workflow_test::ScriptedPrompts({Answer(true), Answer(true), Answer(true), Answer(true)});
    form->Show();
    Press("B_Next");
    Confirm();
    Press("B_Next");
    ASSERT_EQ(Page(), 3);
    EXPECT_EQ(reports(twoCards), 1) << "the failed request is reported, not the search again";
    EXPECT_EQ(reports("Запрос на сертификат создан"), 0);

    cancel = false;
    Press("B_Next");
    ASSERT_EQ(Page(), 4);
    EXPECT_EQ(reports("Запрос на сертификат создан"), 1);
    EXPECT_EQ(reports(twoCards), 3) << "once at once and once with the click's end";
}
