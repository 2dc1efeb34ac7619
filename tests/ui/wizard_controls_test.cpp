// The page book, radio group, value-list editor, mask edits and closing rules on real Qt widgets, with the
// handlers that a change by code runs as the class library runs them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "platform/ui.h"
#include "support/qt_app.h"

namespace {

using ulko::test::Child;

// The mask is stored as the widget's dynamic "editMask" property. The bound TMaskEdit takes its
// mask from there, as the final check of the typing test shows.
QLineEdit* MaskedLine(QWidget* top, const char* name, const char* mask) {
    auto* edit = new QLineEdit(top);
    edit->setObjectName(name);
    edit->setProperty("editMask", QString::fromLatin1(mask));
    return edit;
}

// Builds the widgets that WizardLike binds. Each object name here must match a name passed to
// Bind, and every widget is parented to top.
void LayOut(QWidget* top) {
    top->setObjectName("WizardLike");
    auto* book = new QStackedWidget(top);
    book->setObjectName("Book");
    for (const char* page : {"First", "Second", "Third"}) {
        auto* w = new QWidget;
        w->setObjectName(page);
        book->addWidget(w);
    }
    auto* group = new QGroupBox(top);
    group->setObjectName("RG");
    auto* layout = new QVBoxLayout(group);
    for (const char* item : {"one", "two"}) layout->addWidget(new QRadioButton(QString::fromLatin1(item), group));
    // The header labels form the editor's title row. Data row 0 has the key CN with no value item,
    // and row 1 pairs C with RU.
    auto* table = new QTableWidget(2, 2, top);
    table->setObjectName("VLE");
    table->setHorizontalHeaderLabels({QString::fromUtf8("Поле"), QString::fromUtf8("Значение")});
    table->setItem(0, 0, new QTableWidgetItem("CN"));
    table->setItem(1, 0, new QTableWidgetItem("C"));
    table->setItem(1, 1, new QTableWidgetItem("RU"));
    MaskedLine(top, "E_Series", "!9999;1;_");
    MaskedLine(top, "E_Date", "!99/99/0000;1;_");
    auto* check = new QCheckBox(top);
    check->setObjectName("CB");
    auto* cancel = new QPushButton(top);
    cancel->setObjectName("B_Cancel");
}

// A form laid out by LayOut whose fields are bound to the widgets of the same object names.
class WizardLike : public TForm {
public:
    explicit WizardLike(TComponent* owner) : TForm(owner, LayOut) {
        Book = Bind<TNotebook>("Book");
        RG = Bind<TRadioGroup>("RG");
        VLE = Bind<TValueListEditor>("VLE");
        E_Series = Bind<TMaskEdit>("E_Series");
        E_Date = Bind<TMaskEdit>("E_Date");
        CB = Bind<TCheckBox>("CB");
        B_Cancel = Bind<TButton>("B_Cancel");
        // The cancel button's modal result is what ShowModal returns when the button closes the
        // form in the OnClose test.
        B_Cancel->ModalResult = mrCancel;
    }
    TNotebook* Book;
    TRadioGroup* RG;
    TValueListEditor* VLE;
    TMaskEdit* E_Series;
    TMaskEdit* E_Date;
    TCheckBox* CB;
    TButton* B_Cancel;
};

}  // namespace

TEST(MaskEdit, TextSetByCodeFillsTheFieldsAndGivesBlanksAndLiterals) {
    struct Row {
        const char* mask;
        const char* text;
        const char* editText;
        const char* result;  // Text
    };
    // '_' marks a blank in EditText and becomes a space in Text. With a leading '!' a short field
    // fills from the right ("45" gives "__45"). Without it, fields fill from the left and literals
    // leave Text ("1.5.2004" gives "1 5 2004"). A character a place does not take stays blank
    // ("4a06" gives "4_06"), and extra input is cut ("1234567" keeps six digits).
    const Row rows[] = {
        {"!9999;1;_", "", "____", "    "},
        {"!9999;1;_", "4506", "4506", "4506"},
        {"!9999;1;_", "45", "__45", "  45"},
        {"!9999;1;_", "4a06", "4_06", "4 06"},
        {"!999999;1;_", "1234567", "123456", "123456"},
        {"!99/99/0000;1;_", "", "__.__.____", "  .  .    "},
        {"!99/99/0000;1;_", "21.05.2004", "21.05.2004", "21.05.2004"},
        {"!99/99/0000;1;_", "1.5.2004", "_1._5.2004", " 1. 5.2004"},
        {"!99/99/0000;1;_", "21052004", "21.05.2004", "21.05.2004"},
        {"!99/99/0000;1;_", "21.05.04", "21.05.__04", "21.05.  04"},
        {"99/99/0000;0;*", "1.5.2004", "1*.5*.2004", "1 5 2004"},
        {"\\+9-999;1;_", "+7-12", "+7-12_", "+7-12 "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mask) + " <- '" + row.text + "'");
        // A fresh edit per row, with no owner, so no mask or text carries over from the row
        // before.
        TMaskEdit edit(nullptr);
        edit.SetEditMask(row.mask);
        edit.SetText(row.text);
        EXPECT_EQ(edit.EditText(), row.editText);
        EXPECT_EQ(edit.Text(), row.result);
    }
}

TEST(MaskEdit, TypingFillsPlacesInTurnSkipsLiteralsAndRefusesWhatAPlaceDoesNotTake) {
    WizardLike form(nullptr);
    form.Show();
    int changes = 0;
    form.E_Date->OnChange = [&](TObject*) { ++changes; };
    form.E_Date->SetText("21.05.2004");
    form.E_Date->SetText("");
    EXPECT_EQ(changes, 2) << "a change by code runs OnChange";
    EXPECT_FALSE(form.E_Date->Complete());

    QLineEdit* line = Child<QLineEdit>(form, "E_Date");
    line->setFocus();
    line->setCursorPosition(0);
    // 'x' and 'я' fall on the separator places and are refused there, so the digits still land in
    // their fields.
    ulko::test::TypeText(line, QString::fromUtf8("21x05я2004"));
    EXPECT_EQ(form.E_Date->Text(), "21.05.2004");
    EXPECT_TRUE(form.E_Date->Complete());
    ulko::test::PressKey(line, Qt::Key_Backspace);
    EXPECT_EQ(form.E_Date->EditText(), "21.05.200_");
    line->setCursorPosition(3);
    // Cursor 3 is just after "21.", so Delete blanks the first month digit. Text then shows " 5"
    // for the month and a trailing blank for the year.
    ulko::test::PressKey(line, Qt::Key_Delete);
    EXPECT_EQ(form.E_Date->Text(), "21. 5.200 ");
    // A paste that would shift the fields is refused.
    line->setCursorPosition(0);
    line->insert("99");
    // The refused paste leaves the edit text exactly as the Delete left it.
    EXPECT_EQ(form.E_Date->EditText(), "21._5.200_");
    EXPECT_EQ(form.E_Series->EditText(), "____") << "the form's mask comes from its widget";
}

TEST(RadioGroup, ANewItemIndexRunsOnClickAsAClickDoes) {
    WizardLike form(nullptr);
    std::vector<int> clicks;
    form.RG->OnClick = [&](TObject* sender) {
        EXPECT_EQ(sender, form.RG);
        clicks.push_back(form.RG->ItemIndex());
    };
    EXPECT_EQ(form.RG->ItemIndex(), -1);
    EXPECT_EQ(form.RG->ItemCount(), 2);
    EXPECT_EQ(form.RG->Item(1), "two");
    form.RG->SetItemIndex(0);
    // ItemIndex starts at -1. Setting an index by code runs OnClick only when the index changes,
    // and a user's click on the second button runs it too. Setting -1 then clears the choice
    // without a click, and 7 is out of range and ignored, so the index stays -1.
    form.RG->SetItemIndex(0);  // no change, no click
    Child<QGroupBox>(form, "RG")->findChildren<QRadioButton*>()[1]->click();
    form.RG->SetItemIndex(-1);
    form.RG->SetItemIndex(7);
    EXPECT_EQ(clicks, (std::vector<int>{0, 1}));
    EXPECT_EQ(form.RG->ItemIndex(), -1);
}

TEST(CheckBox, ACheckedChangeByCodeRunsOnClickOnlyWhenItChanges) {
    WizardLike form(nullptr);
    std::vector<bool> clicks;
    form.CB->OnClick = [&](TObject*) { clicks.push_back(form.CB->Checked()); };
    form.CB->SetChecked(true);
    // The repeated true does not change the state, so only two clicks are recorded.
    form.CB->SetChecked(true);
    form.CB->SetChecked(false);
    EXPECT_EQ(clicks, (std::vector<bool>{true, false}));
}

TEST(ComboBox, AddedItemsSelectNothingAndOnlyTheUsersChoiceRunsOnChange) {
    TComboBox combo(nullptr);
    int changes = 0;
    combo.OnChange = [&](TObject*) { ++changes; };
    combo.AddItem("one");
    combo.AddItem("two");
    EXPECT_EQ(combo.ItemIndex(), -1);
    // Neither adding items nor setting the index by code runs OnChange, and a later AddItem keeps
    // the selection at 1.
    combo.SetItemIndex(1);
    EXPECT_EQ(changes, 0);
    combo.AddItem("three");
    EXPECT_EQ(combo.ItemIndex(), 1);
    // Emitting activated stands in for a user's choice and is the only path here that runs
    // OnChange. ClearItems then drops the selection, so a new item is again unselected.
    emit static_cast<QComboBox*>(combo.Widget())->activated(0);
    EXPECT_EQ(changes, 1);
    combo.ClearItems();
    combo.AddItem("four");
    EXPECT_EQ(combo.ItemIndex(), -1);
}

TEST(Notebook, PagesByIndexWithTheirCaptionsAndAnIndexOutsideIgnored) {
    WizardLike form(nullptr);
    EXPECT_EQ(form.Book->PageCount(), 3);
    EXPECT_EQ(form.Book->PageIndex(), 0);
    form.Book->SetPageIndex(2);
    EXPECT_EQ(form.Book->ActivePage(), "Third");
    // Indices 3 and -1 lie outside the three pages and are ignored, so the page stays 2.
    // ActivePage and Page give the page's object name.
    form.Book->SetPageIndex(3);
    form.Book->SetPageIndex(-1);
    EXPECT_EQ(form.Book->PageIndex(), 2);
    EXPECT_EQ(form.Book->Page(1), "Second");
}

TEST(ValueListEditor, TitleRowKeysFixedValuesEditable) {
    WizardLike form(nullptr);
    // RowCount includes the title row, so the two data rows make 3. Cell takes the column first
    // and then the row, and editor row n is widget row n-1.
    EXPECT_EQ(form.VLE->RowCount(), 3);
    EXPECT_EQ(form.VLE->Cell(1, 0), "\xc7\xed\xe0\xf7\xe5\xed\xe8\xe5");  // "Значение" in 1251
    EXPECT_EQ(form.VLE->Key(2), "C");
    EXPECT_EQ(form.VLE->Value("C"), "RU");
    form.VLE->SetCell(1, 1, "\xc8\xe2\xe0\xed");  // "Иван"
    EXPECT_EQ(form.VLE->Value("CN"), "\xc8\xe2\xe0\xed");
    EXPECT_EQ(Child<QTableWidget>(form, "VLE")->item(0, 1)->text(), QString::fromUtf8("Иван"));
    auto* table = Child<QTableWidget>(form, "VLE");
    EXPECT_FALSE(table->item(0, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(table->item(0, 1)->flags() & Qt::ItemIsEditable);
    // InsertRow returns the new row number. Its key cell is read-only like the others, and Cell
    // past the last row gives an empty string.
    EXPECT_EQ(form.VLE->InsertRow("UN", "5"), 3);
    EXPECT_FALSE(table->item(2, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(form.VLE->Cell(1, 3), "5");
    EXPECT_EQ(form.VLE->Cell(1, 9), "");
}

TEST(Form, OnCloseKeepsAModalFormOpenWithCaNoneWhateverClosesIt) {
    struct Row {
        const char* name;
        std::function<void(TForm&)> close;
        TModalResult result;
    };
    const Row rows[] = {
        {"cancel button", [](TForm& f) { Child<QPushButton>(f, "B_Cancel")->click(); }, mrCancel},
        {"close box", [](TForm& f) { f.Dialog()->close(); }, mrCancel},
        {"result by code", [](TForm& f) { f.SetModalResult(mrOk); }, mrOk},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WizardLike form(nullptr);
        int asked = 0;
        form.OnClose = [&](TObject* sender, TCloseAction& action) {
            EXPECT_EQ(sender, &form);
            // Only the first close is refused. Whichever way the form is closed, it stays visible
            // with ModalResult reset to mrNone, and the second close then ends ShowModal with the
            // row's result.
            if (++asked == 1) action = caNone;
        };
        ulko::test::FormScript script([&](TForm& f) {
            row.close(f);
            EXPECT_TRUE(f.Dialog()->isVisible());
            EXPECT_EQ(f.ModalResult(), mrNone);
            row.close(f);
        });
        EXPECT_EQ(form.ShowModal(), row.result);
        EXPECT_EQ(asked, 2);
    }
}

TEST(Control, FontStyleTakesBoldAndUnderline) {
    WizardLike form(nullptr);
    TPanel panel(&form);
    // Both style bits must round-trip together, and setting 0 must clear both of them.
    panel.SetFontStyle(fsBold | fsUnderline);
    EXPECT_EQ(panel.FontStyle(), fsBold | fsUnderline);
    panel.SetFontStyle(0);
    EXPECT_EQ(panel.FontStyle(), 0u);
}
