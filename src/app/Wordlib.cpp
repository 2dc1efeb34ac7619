// Word automation helpers over late-bound calls of the class library's Variant.
#include "app/Wordlib.h"

#include "common/DebugLog.h"
#include "common/Encoding.h"
#include "common/ErrorText.h"

// Walks Tables(table).Rows(row).Cells(cell).Range and replaces the cell's whole text, with NULL
// written as an empty string. The arguments run table, cell, row, while WordRequest's Put takes
// row before cell. Word's indices start at 1. Any Word error, such as an index beyond the
// template, gives 0 and is never thrown.
int SetCellText(Variant document, int table, int cell, int row, const char* text) {
    try {
        Variant range = document.OlePropertyGet("Tables").OleFunction("Item", table).OlePropertyGet("Rows")
                                .OleFunction("Item", row).OlePropertyGet("Cells").OleFunction("Item", cell)
                                .OlePropertyGet("Range");
        range.OlePropertySet("Text", AnsiString(text ? text : ""));
        return 1;
    } catch (const EOleException& e) {
        // The forms are saved without the cell: this line is all that tells a mismatched template.
        DebugLog("SetCellText. Table " + std::to_string(table) + ", row " + std::to_string(row) + ", cell " +
                 std::to_string(cell) + ": " + e.Message);
        return 0;
    }
}

// Word renumbers the tables after a deleted one, so a caller removing several must go from the
// highest index down, as FillRegistration does with 8 and then 7. Returns 1 when deleted and 0
// when Word raised.
int DeleteTable(Variant document, int table) {
    try {
        document.OlePropertyGet("Tables").OleFunction("Item", table).OleProcedure("Delete");
        return 1;
    } catch (const EOleException& e) {
        DebugLog("DeleteTable. Table " + std::to_string(table) + ": " + e.Message);
        return 0;
    }
}

// Puts the picture inline inside the range's cell, just before its end-of-cell mark. The cell's
// existing text is kept. Selecting the range moves the user's selection in that window.
bool InsertPicture(Variant document, Variant range, AnsiString picturePath) {
    try {
        range.OleProcedure("Select");
        Variant selection = document.OlePropertyGet("ActiveWindow").OlePropertyGet("Selection");
        // The selected cell's characters, its end-of-cell mark included.
        int count = 0;
        selection.OlePropertyGet("Characters").OlePropertyGet("Count").ToInt(&count);
        const int wdCollapseStart = 1, wdCharacter = 1;
        selection.OleProcedure("Collapse", wdCollapseStart);
        // Collapsing to the start and moving right by count - 1 characters lands before the end
        // mark. A cell holding "AB" gives a count of 3, so the move is 2 and stops just after "B".
        selection.OleProcedure("MoveRight", wdCharacter, count - 1);
        selection.OlePropertyGet("InlineShapes").OleProcedure("AddPicture", picturePath);
        return true;
    } catch (const EOleException& e) {
        DebugLog("InsertPicture. " + e.Message);
        return false;
    }
}

// An empty path means no bar code and counts as success. A named file that does not exist fails
// before Word is touched. The cell is always in table 1. The lookup at 473 sits outside any try,
// so an error there reaches the caller, which FillAndSave catches.
bool InsertBarcodePicture(Variant document, AnsiString picturePath, int row, int column) {
    if (picturePath.empty()) return true;
    if (GetFileAttributesA(picturePath.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    Variant range = document.OlePropertyGet("Tables").OleFunction("Item", 1).OleFunction("Cell", row, column)
                            .OlePropertyGet("Range");
    return InsertPicture(document, range, picturePath);
}

// Prefers a Word that is already running and starts a new one only when none answers. *created is
// the caller's only way to tell a Word it started from the user's own, and it decides who may quit
// Word and whose visibility is restored.
bool AttachWord(Variant* word, bool* created) {
    *created = false;
    try {
        *word = GetActiveOleObject("Word.Application");
        return true;
    } catch (const EOleException&) {
    }
    try {
        *word = CreateOleObject("Word.Application");
        *created = true;
        return true;
    } catch (const EOleException& e) {
        DebugLog("Word.Application. " + e.Message);
        return false;
    }
}

// On success, Word stays visible with the document open for the user. err is written only when
// Word cannot be reached; every other failure is just logged and returns false.
bool ViewWordDoc(const char* path, char* err) {
    Variant word;
    bool created = false;
    if (!AttachWord(&word, &created)) {
        AppendErrorInfo(err, Cp1251("Невозможно открыть Microsoft Word! Возможно Word не установлен на компьютере."));
        return false;
    }
    try {
        word.OlePropertySet("Visible", true);
        Variant document = word.OlePropertyGet("Documents").OleFunction("Open", AnsiString(path ? path : ""));
        // With no display to show it on, the caller hears so and the file is not held by a hidden window.
        int shown = 0;
        if (!document.OlePropertyGet("ActiveWindow").OlePropertyGet("Visible").ToInt(&shown) || !shown) {
            DebugLog("ViewWordDoc. The document cannot be shown: no display");
            document.OleProcedure("Close", false);
            return false;
        }
        return true;
    } catch (const EOleException& e) {
        DebugLog("ViewWordDoc. " + e.Message);
        return false;
    }
}

bool PrintDoc(const char* path, const char* printerName, bool customLayout) {
    std::string message;
    bool result = false;
    Variant word;
    bool created = false;
    if (!AttachWord(&word, &created)) {
        message = Cp1251("Невозможно открыть Microsoft Word!Возможно Word не установлен на компьютере.");
    } else {
        // What the user's own Word had before, to give it back.
        bool wasVisible = created;
        Variant oldPrinter;
        Variant document;
        bool printed = false, quit = false;
        try {
            int visible = 0;
            if (!created && word.OlePropertyGet("Visible").ToInt(&visible)) wasVisible = visible != 0;
            oldPrinter = word.OlePropertyGet("ActivePrinter");
            // Hidden before the document opens, so that a visible Word never shows it.
            word.OlePropertySet("Visible", false);
            // The document opened is the one closed afterwards, never another of the user's.
            document = word.OlePropertyGet("Documents").OleFunction("Open", AnsiString(path ? path : ""));
            if (customLayout) {
                Variant pageSetup = document.OlePropertyGet("PageSetup");
                pageSetup.OlePropertySet("TopMargin", 20);
                pageSetup.OlePropertySet("BottomMargin", 10);
                pageSetup.OlePropertySet("LeftMargin", 25);
                pageSetup.OlePropertySet("RightMargin", 20);
            }
            // A NULL printer name is set as an empty string. The printer read at 535 is put back
            // at 565, but only if it was read before the failure.
            word.OlePropertySet("ActivePrinter", AnsiString(printerName ? printerName : ""));
            if (customLayout) document.OleProcedure("PrintOut", false, 1, 2);
            else document.OleProcedure("PrintOut");
            printed = true;
        } catch (const EOleException& e) {
            DebugLog("PrintDoc. " + e.Message);
            message = Cp1251("Ошибка печати через Word");
            // Only an instance this call started is quit: the user's own keeps its other documents.
            if (created) {
                try {
                    word.OleProcedure("Quit", false);
                } catch (const EOleException&) {
                }
                quit = true;
            }
        }
        // Once the started instance has been quit, there is no printer, document or visibility
        // left to restore.
        if (!quit) {
            try {
                if (!oldPrinter.IsEmpty()) word.OlePropertySet("ActivePrinter", oldPrinter);
            } catch (const EOleException&) {
            }
            try {
                if (!document.IsEmpty()) document.OleProcedure("Close", false);
            } catch (const EOleException&) {
            }
            try {
                word.OlePropertySet("Visible", wasVisible);
            } catch (const EOleException&) {
            }
        }
        result = printed;
    }
    // Shown on every failure: when Word cannot be reached, and when opening, layout or printing
    // raised.
    if (!result) MessageBoxA(nullptr, message.c_str(), nullptr, MB_OK);
    return result;
}
