// The page book, the radio group and the value-list editor over their Qt widgets.
#include "ui/internal.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHeaderView>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTableWidget>

using platform::ui::detail::As;
using platform::ui::detail::FromAnsi;
using platform::ui::detail::ToAnsi;

namespace {

// Wraps a stacked widget, a group box of radio buttons and a two-column table as the page book,
// the radio group and the value-list editor. Each constructor checks the form's widget with As,
// and the accessors then reach it by static_cast through Stack and Table. The radio group numbers
// the box's direct radio buttons in a QButtonGroup and turns a newly checked button into OnClick.
// The value list shows its header as row 0, so its rows are table rows plus one, and column 0
// holds keys the user cannot edit.
QStackedWidget* Stack(QWidget* widget) { return static_cast<QStackedWidget*>(widget); }
QTableWidget* Table(QWidget* widget) { return static_cast<QTableWidget*>(widget); }

}  // namespace

TNotebook::TNotebook(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QStackedWidget>(widget, "page book"), WidgetOwner::Form) {}

int TNotebook::PageIndex() const { return Stack(Widget())->currentIndex(); }
void TNotebook::SetPageIndex(int index) {
    // Indexes out of range, -1 among them, are ignored, so the current page stays.
    if (index >= 0 && index < PageCount()) Stack(Widget())->setCurrentIndex(index);
}
int TNotebook::PageCount() const { return Stack(Widget())->count(); }
AnsiString TNotebook::Page(int index) const {
    QWidget* page = Stack(Widget())->widget(index);
    // A page's name is its widget's objectName; an index with no page gives an empty string.
    return page ? ToAnsi(page->objectName()) : AnsiString();
}
AnsiString TNotebook::ActivePage() const { return Page(PageIndex()); }

TRadioGroup::TRadioGroup(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QGroupBox>(widget, "radio group"), WidgetOwner::Form), group_(new QButtonGroup(Hooks())) {
    // Ids start at 0 in find order, so ItemIndex, SetItemIndex and Item share one numbering.
    int id = 0;
    for (QRadioButton* button : Widget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly)) {
        // The QButtonGroup keeps one button checked in place of Qt's per-parent exclusivity.
        button->setAutoExclusive(false);
        group_->addButton(button, id++);
    }
    // A click and a new ItemIndex alike check another button; the group's OnClick follows.
    QObject::connect(group_, &QButtonGroup::idToggled, Hooks(), [this](int, bool checked) {
        // Only the newly checked side fires, so one change gives one OnClick.
        if (checked) Fire(OnClick);
    });
}

// checkedId is -1 while no button is checked.
int TRadioGroup::ItemIndex() const { return group_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
    if (QAbstractButton* button = group_->button(index)) {
        button->setChecked(true);
        return;
    }
    // An index with no button, such as -1, clears the choice; the exclusive group would not let
    // its checked button go, so exclusivity is lifted for that one step.
    if (QAbstractButton* checked = group_->checkedButton()) {
        group_->setExclusive(false);
        checked->setChecked(false);
        group_->setExclusive(true);
    }
}

int TRadioGroup::ItemCount() const { return static_cast<int>(group_->buttons().size()); }

AnsiString TRadioGroup::Item(int index) const {
    QAbstractButton* button = group_->button(index);
    return button ? ToAnsi(button->text()) : AnsiString();
}

namespace {

void FixKey(QTableWidgetItem* item) { item->setFlags(item->flags() & ~Qt::ItemIsEditable); }

// Creates a missing item on demand, and a new key item is read-only from the start.
QTableWidgetItem* CellItem(QTableWidget* table, int col, int row) {
    QTableWidgetItem* item = table->item(row, col);
    if (!item) {
        item = new QTableWidgetItem;
        if (col == 0) FixKey(item);
        table->setItem(row, col, item);
    }
    return item;
}

}  // namespace

TValueListEditor::TValueListEditor(TComponent* owner, QWidget* widget)
    : TWinControl(owner, As<QTableWidget>(widget, "value list"), WidgetOwner::Form) {
    QTableWidget* table = Table(Widget());
    if (table->columnCount() != 2) table->setColumnCount(2);
    // Key cells already on the form are made read-only too.
    for (int row = 0; row < table->rowCount(); ++row) FixKey(CellItem(table, 0, row));
}

// Plus one for the header row.
int TValueListEditor::RowCount() const { return Table(Widget())->rowCount() + 1; }

AnsiString TValueListEditor::Cell(int col, int row) const {
    QTableWidget* table = Table(Widget());
    if (col < 0 || col > 1 || row < 0 || row >= RowCount()) return {};
    // Row 0 reads the header; row 3 reads table row 2.
    QTableWidgetItem* item = row == 0 ? table->horizontalHeaderItem(col) : table->item(row - 1, col);
    return item ? ToAnsi(item->text()) : AnsiString();
}

void TValueListEditor::SetCell(int col, int row, const AnsiString& text) {
    QTableWidget* table = Table(Widget());
    if (col < 0 || col > 1 || row < 0 || row >= RowCount()) return;
    if (row == 0) {
        if (!table->horizontalHeaderItem(col)) table->setHorizontalHeaderItem(col, new QTableWidgetItem);
        table->horizontalHeaderItem(col)->setText(FromAnsi(text));
        return;
    }
    CellItem(table, col, row - 1)->setText(FromAnsi(text));
}

AnsiString TValueListEditor::Value(const AnsiString& key) const {
    for (int row = 1; row < RowCount(); ++row)
        if (Cell(0, row) == key) return Cell(1, row);
    return {};
}

int TValueListEditor::InsertRow(const AnsiString& key, const AnsiString& value) {
    QTableWidget* table = Table(Widget());
    table->insertRow(table->rowCount());
    // The new row is last: with 3 table rows after the insert, RowCount is 4 and row is 3.
    int row = RowCount() - 1;
    SetCell(0, row, key);
    SetCell(1, row, value);
    return row;
}
