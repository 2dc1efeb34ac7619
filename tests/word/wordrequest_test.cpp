// The application-form exports on our own templates: each form filled cell by cell and read back from its
// RTF, the bar code in table 1, and every way out closing the template and giving Word back as found.
// Russian literals are UTF-8 here and reach the code under test as UTF-16 or through Cp1251.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>

#include "app/WordRequest.h"
#include "app/Wordlib.h"
#include "common/Encoding.h"
#include "platform/win32.h"
#include "support/test_root.h"
#include "word_support.h"

// Declared for posix_spawn in the sibling test, which hands the spawned client this process's
// whole environment unchanged.
extern char** environ;

namespace {

using ulko::word::Bool;
using ulko::word::CellText;
using ulko::word::FormPath;
using ulko::word::Int;
using ulko::word::WordTest;

// Error texts the exports append to err, kept here as UTF-8 and compared after Cp1251 conversion
// because err holds Cp1251 bytes. kOpenText must start err when no office can be started; the
// others are expected per row in FailuresCloseTheTemplateAndSayWhy, some rows expecting two in
// order.
constexpr char kOpenText[] = "Невозможно открыть Microsoft Word! Возможно Word не установлен на компьютере.";
constexpr char kSaveText[] = "Невозможно сохранить файл с заявлением в выбранном месте.";
constexpr char kBarcodeText[] = "Невозможно добавить Штрих-код.";
constexpr char kFailText[] = "Ошибка создания заявления на регистрацию.";
constexpr char kDeleteText[] = "Невозможно удалить временный файл заявления. Возможно он открыт.";

// Chooses the export Make calls. Its order matches kForms and the client's mode names "reg", "rr"
// and "rd" in the sibling test.
enum class Kind { Registration, RevokeCert, RevokeProxy };

// One cell of a filled form: table, row, cell and its text (UTF-8).
struct Cell {
    // One-based Word indices, read back through CellText in table, row, cell order.
    int table, row, cell;
    // Expected text without Word's end-of-cell marker, which ReadBack appends before comparing.
    std::string text;
};

// The subject and form data the tests fill in; the C client of the exports sends the same.
std::unique_ptr<CERT_PARAM> Subject() {
    // A unique_ptr gives each test a fresh record it may change (TheRegistrationFormsVariants
    // empties O) and pass to the exports with get().
    auto s = std::make_unique<CERT_PARAM>();
    // Subject attributes by key. The cell maps show where each lands, e.g. T in registration cell
    // 3/5/2 and UN in 3/9/2, while revoke-cert shifts them down one row to make room for
    // SerialNumber in 3/1/2.
    const std::pair<const char16_t*, const char16_t*> fields[] = {
            {u"CN", u"Иванов Иван Иванович"}, {u"E", u"ivanov@example.ru"}, {u"O", u"АО Вагон"},
            {u"OU", u"Служба связи"},         {u"T", u"Инженер"},           {u"L", u"Москва"},
            {u"S", u"77 г. Москва"},          {u"UN", u"4711"}};
    for (const auto& [key, value] : fields) s->Fields[key] = value;
    s->SerialNumber = u"0A1B2C3D";
    return s;
}

// Form data, all UTF-16 except Reason and RequestText. Reason appears only in the revoke-cert form
// (cell 2/8/2); RequestText only in registration table 4.
_REQUEST_PARAM Data() {
    _REQUEST_PARAM f;
    f.OrgName = u"Акционерное общество «Вагон»";
    f.SignerTitle = u"Главный инженер";
    f.HeadTitle = u"Генеральный директор";
    f.SignerName = u"Петров Пётр Петрович";
    f.HeadName = u"Сидоров Семён Ильич";
    f.UserName = u"Кузнецова Анна Сергеевна";
    f.HeadBasis = u"Устав";
    f.PassportNumber = u"4510 123456";
    f.PassportIssuer = u"ОВД района Арбат";
    f.PassportDate = u"01.02.2010";
    // Unlike the other fields, Reason is a narrow Cp1251 string, so the test converts it here.
    f.Reason = Cp1251("Компрометация ключа");
    f.RequestText = "MIIBrequestBase64";
    return f;
}

// Expected cells of the filled registration form. Worked example: CN becomes "/Иванов И.И./" in
// 5/1/4 and "Иванов И.И." in 7/3/2, the first letters of the second and third words becoming
// initials; the passport cell 2/13/2 joins number, a fixed word, issuer and date; RequestText in
// 4/1/1 is wrapped in BEGIN/END lines joined by "\r". Placeholder entries check that untouched
// cells keep the template text.
const std::vector<Cell>& RegistrationCells() {
    static const std::vector<Cell> cells = {
            {2, 1, 1, "Акционерное общество «Вагон»"},
            {2, 3, 2, "Генеральный директор"},
            {2, 5, 1, "Сидоров Семён Ильич"},
            {2, 7, 2, "Устав"},
            {2, 11, 1, "Кузнецова Анна Сергеевна"},
            {2, 13, 2, "4510 123456 выдан ОВД района Арбат 01.02.2010"},
            {3, 1, 2, "Иванов Иван Иванович"},
            {3, 2, 2, "ivanov@example.ru"},
            {3, 3, 2, "АО Вагон"},
            {3, 4, 2, "Служба связи"},
            {3, 5, 2, "Инженер"},
            {3, 6, 2, "Москва"},
            {3, 7, 2, "77 г. Москва"},
            {3, 9, 2, "4711"},
            {4, 1, 1, "-----BEGIN NEW CERTIFICATE REQUEST-----\rMIIBrequestBase64\r-----END NEW CERTIFICATE REQUEST-----"},
            {5, 1, 4, "/Иванов И.И./"},
            {6, 1, 5, "/Петров П.П./"},
            {6, 1, 1, "Главный инженер"},
            {7, 1, 2, "Акционерное общество «Вагон»"},
            {7, 3, 2, "Иванов И.И."},
            {7, 5, 2, "Кузнецова А.С."},
            // What no map names keeps the template's text.
            {2, 2, 1, "T2R2C1"},
            {3, 8, 2, "T3R8C2"},
            {7, 2, 2, "T7R2C2"},
    };
    return cells;
}

// Expected cells of the filled revoke-cert form: the serial number first in table 3, Reason in
// 2/8/2, and the names written without slashes, the subject's T standing beside its holder in
// 4/1/1.
const std::vector<Cell>& RevokeCertCells() {
    static const std::vector<Cell> cells = {
            {2, 1, 1, "Акционерное общество «Вагон»"},
            {2, 3, 2, "Генеральный директор"},
            {2, 5, 1, "Сидоров Семён Ильич"},
            {2, 7, 2, "Устав"},
            {2, 8, 2, "Компрометация ключа"},
            {2, 12, 1, "Кузнецова Анна Сергеевна"},
            {3, 1, 2, "0A1B2C3D"},
            {3, 2, 2, "Иванов Иван Иванович"},
            {3, 3, 2, "ivanov@example.ru"},
            {3, 4, 2, "АО Вагон"},
            {3, 5, 2, "Служба связи"},
            {3, 6, 2, "Инженер"},
            {3, 7, 2, "Москва"},
            {3, 8, 2, "77 г. Москва"},
            {3, 10, 2, "4711"},
            {4, 1, 4, "Иванов И.И."},
            {4, 1, 1, "Инженер"},
            {5, 1, 5, "Петров П.П."},
            {5, 1, 1, "Главный инженер"},
            {3, 9, 2, "T3R9C2"},
    };
    return cells;
}

// Expected cells of the filled revoke-proxy form, with the full CN in 3/1/1 and OrgName repeated
// in 2/11/2.
const std::vector<Cell>& RevokeProxyCells() {
    static const std::vector<Cell> cells = {
            {2, 1, 1, "Акционерное общество «Вагон»"},
            {2, 3, 2, "Генеральный директор"},
            {2, 5, 1, "Сидоров Семён Ильич"},
            {2, 7, 2, "Устав"},
            {2, 9, 2, "Кузнецова Анна Сергеевна"},
            {2, 11, 2, "Акционерное общество «Вагон»"},
            {3, 1, 1, "Иванов Иван Иванович"},
            {4, 1, 5, "Петров П.П."},
            {4, 1, 1, "Главный инженер"},
            {2, 10, 2, "T2R10C2"},
    };
    return cells;
}

// Ties each kind to its template, expected cells and table count of the saved output. The cell
// maps are function-local statics, so they are reached through a function pointer.
struct FormCase {
    Kind kind;
    const char* templateName;
    const std::vector<Cell>& (*cells)();
    int tables;
};
// Registration keeps all 8 tables because these cases pass omitTables false; with true, the
// variants test expects 6.
const FormCase kForms[] = {
        {Kind::Registration, "registration.doc", RegistrationCells, 8},
        {Kind::RevokeCert, "revoke-cert.doc", RevokeCertCells, 5},
        {Kind::RevokeProxy, "revoke-proxy.doc", RevokeProxyCells, 4},
};

// Dispatches to the export for kind. Only the registration export takes omitTables; the two
// revocation exports never see it. The trailing false is reached only for a value outside the
// enum.
bool Make(Kind kind, CERT_PARAM* s, _REQUEST_PARAM* f, const char* savePath, const std::string& templatePath,
          bool omitTables, bool releaseWord, const char* barcode, char* err) {
    switch (kind) {
        case Kind::Registration:
            return MakeRequestOLE(s, f, savePath, templatePath.c_str(), omitTables, releaseWord, barcode, err);
        case Kind::RevokeCert: return MakeRequestOLESimpleRR(s, f, savePath, templatePath.c_str(), releaseWord, barcode, err);
        case Kind::RevokeProxy: return MakeRequestOLESimpleRD(s, f, savePath, templatePath.c_str(), releaseWord, barcode, err);
    }
    return false;
}

class WordRequest : public WordTest {
protected:
    // Nobody holds the file: it opens for writing with no sharing.
    static bool Unlocked(const std::string& windowsPath) {
        // An open for writing with share mode 0 fails while any other handle is open on the file,
        // so true means nobody, Word included, holds it.
        HANDLE h = CreateFileA(windowsPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
    // The Word running now has no document open, or none runs.
    static int OpenDocuments() {
        // With no Word running, GetActiveOleObject throws EOleException, which counts here as zero
        // documents.
        try {
            return Int(GetActiveOleObject("Word.Application").OlePropertyGet("Documents").OlePropertyGet("Count"));
        } catch (const EOleException&) {
            return 0;
        }
    }
    static bool WordRuns() {
        try {
            GetActiveOleObject("Word.Application");
            return true;
        } catch (const EOleException&) {
            return false;
        }
    }

    // A saved form read back in a Word of its own: the cells checked, and whether table 1's first cell
    // holds a picture (the form saved again as HTML, where the picture is an img element in its cell).
    struct Saved {
        std::vector<std::string> mismatches;
        int tables = 0;
        bool picture = false;
        bool rtf = false;
    };
    static Saved ReadBack(const std::string& windowsPath, const std::vector<Cell>& cells) {
        Saved saved;
        // rfind with position 0 acts as a starts-with test for the "{\rtf" header.
        saved.rtf = ulko::test::ReadFile(ulko::test::Mapped(windowsPath)).rfind("{\\rtf", 0) == 0;
        // A separate Word reads the file, and the Quit below ends it, so later WordRuns or
        // OpenDocuments checks see only the Word under test.
        Variant word = CreateOleObject("Word.Application");
        Variant doc = word.OlePropertyGet("Documents").OleFunction("Open", windowsPath);
        saved.tables = Int(doc.OlePropertyGet("Tables").OlePropertyGet("Count"));
        for (const Cell& c : cells) {
            std::string text;
            try {
                // A missing cell throws; its message becomes the text, so the cell is recorded as
                // a mismatch instead of ending the loop.
                text = CellText(doc, c.table, c.row, c.cell);
            } catch (const EOleException& e) {
                text = e.Message;
            }
            // A cell range's text ends with "\r\a". For {3,5,2,"Инженер"} the read text must equal
            // Cp1251("Инженер") followed by "\r\a"; otherwise an entry like "3/5/2: <text read>"
            // is kept for the failure message.
            if (text != Cp1251(c.text) + "\r\a")
                saved.mismatches.push_back(std::to_string(c.table) + "/" + std::to_string(c.row) + "/" +
                                           std::to_string(c.cell) + ": " + text);
        }
        doc.OleProcedure("SaveAs", AnsiString("C:\\forms\\readback.html"), 8);
        // Closed with false so the HTML save leaves nothing changed in the file under test.
        doc.OleProcedure("Close", false);
        word.OleProcedure("Quit");
        const std::string html = ulko::test::ReadFile(ulko::test::Mapped("C:\\forms\\readback.html"));
        // The first <td> is table 1's first cell; picture is true only if an <img> lies before its
        // </td>. With no <td> at all, first is npos, and the guard keeps substr from being called
        // on it.
        const std::size_t first = html.find("<td"), end = html.find("</td>", first);
        saved.picture = first != std::string::npos && html.substr(first, end - first).find("<img") != std::string::npos;
        return saved;
    }
    std::string Barcode() const { return FormPath("barcode.png"); }
};

// Each form through Make with a save path, omitTables false, releaseWord true and a bar code. The
// checks: err empty, Word quit, both files free, the output RTF with the right tables and cells,
// the picture in table 1's first cell, and the template unchanged.
TEST_F(WordRequest, EachFormIsFilledCellByCellAndWordQuitsWhenReleased) {
    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.templateName);
        auto subject = Subject();
        _REQUEST_PARAM data = Data();
        char err[4096] = "";
        // E.g. the save path "out-registration.doc.rtf" under the forms folder.
        const std::string out = FormPath(std::string("out-") + form.templateName + ".rtf");
        ASSERT_TRUE(Make(form.kind, subject.get(), &data, out.c_str(), FormPath(form.templateName), false, true,
                         Barcode().c_str(), err))
                << err;
        EXPECT_STREQ("", err);
        // Released with no other document: Word quit, and nothing holds the files.
        EXPECT_FALSE(WordRuns());
        EXPECT_TRUE(Unlocked(out));
        EXPECT_TRUE(Unlocked(FormPath(form.templateName)));
        const Saved saved = ReadBack(out, form.cells());
        EXPECT_TRUE(saved.rtf);
        EXPECT_EQ(form.tables, saved.tables);
        EXPECT_EQ(std::vector<std::string>{}, saved.mismatches);
        EXPECT_TRUE(saved.picture);
        // The template is left as it was.
        EXPECT_EQ(std::vector<std::string>{}, ReadBack(FormPath(form.templateName), {{2, 1, 1, "T2R1C1"}}).mismatches);
    }
}

TEST_F(WordRequest, TheRegistrationFormsVariants) {
    // savePath NULL: the filled form replaces the template (as RTF under its old name); no barcode; no
    // tables 7 and 8; the head signs; no organisation in the subject.
    auto subject = Subject();
    // An empty O must leave registration cell 3/3/2 empty in the check below.
    subject->Fields[u"O"] = u"";
    _REQUEST_PARAM data = Data();
    // With no signer, the registration form's signature cells take the head instead: 6/1/5
    // "/Сидоров С.И./" and 6/1/1 HeadTitle.
    data.SignerName.clear();
    data.SignerTitle.clear();
    char err[4096] = "";
    // savePath nullptr, omitTables true, releaseWord false, and an empty bar-code path, which
    // places no picture.
    ASSERT_TRUE(MakeRequestOLE(subject.get(), &data, nullptr, FormPath("registration.doc").c_str(), true, false, "", err))
            << err;
    EXPECT_STREQ("", err);
    // Not released: the Word this call started stays running, hidden and without the form.
    Variant word = GetActiveOleObject("Word.Application");
    EXPECT_FALSE(Bool(word.OlePropertyGet("Visible")));
    EXPECT_EQ(0, OpenDocuments());
    const Saved saved = ReadBack(FormPath("registration.doc"),
                                 {{3, 3, 2, ""}, {6, 1, 5, "/Сидоров С.И./"}, {6, 1, 1, "Генеральный директор"},
                                  {2, 1, 1, "Акционерное общество «Вагон»"}, {5, 1, 4, "/Иванов И.И./"}});
    EXPECT_TRUE(saved.rtf);
    // 6 because omitTables dropped tables 7 and 8 of the eight.
    EXPECT_EQ(6, saved.tables);
    EXPECT_EQ(std::vector<std::string>{}, saved.mismatches);
    EXPECT_FALSE(saved.picture);

    // The revocation forms write the signer as given, empty too, without the head's.
    for (const FormCase& form : {kForms[1], kForms[2]}) {
        const std::string out = FormPath("out.rtf");
        ASSERT_TRUE(Make(form.kind, subject.get(), &data, out.c_str(), FormPath(form.templateName), false, false, "", err))
                << err;
        // The signer row is table 5 of revoke-cert and table 4 of revoke-proxy, as in their cell
        // maps; its title sits in cell 1 of the same row.
        const Cell signer = form.kind == Kind::RevokeCert ? Cell{5, 1, 5, ""} : Cell{4, 1, 5, ""};
        const Cell title = {signer.table, 1, 1, ""};
        std::vector<Cell> cells = {signer, title};
        // Only revoke-cert writes the subject's O (cell 3/4/2), emptied above.
        if (form.kind == Kind::RevokeCert) cells.push_back({3, 4, 2, ""});
        EXPECT_EQ(std::vector<std::string>{}, ReadBack(out, cells).mismatches) << form.templateName;
    }
}

// The ways a call fails, each with its texts in order, the template closed and no file held.
TEST_F(WordRequest, FailuresCloseTheTemplateAndSayWhy) {
    struct Row {
        const char* what;
        Kind kind;
        const char* save;     // NULL: over the template
        const char* barcode;
        std::function<void()> arrange;
        std::vector<std::string> texts;
        bool saveFilled;  // the copy under save exists (unfilled) after the failure
        std::string templateName = {};  // else the kind's own form
    };
    // The handle hold opens. After each row's checks it is closed and reset, so only the rows that
    // call hold use it.
    HANDLE held = INVALID_HANDLE_VALUE;
    // Writes an "older form" file and keeps it open with read-only sharing. Afterwards the test
    // checks the failed export left its content as it was.
    const auto hold = [&held](const char* path) {
        ulko::test::WriteFile(ulko::test::Mapped(path), "older form");
        held = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, held);
    };
    // A row with no texts, the missing revoke-cert template, expects err untouched. The last row
    // uses a one-line RTF with no tables as the template and expects kFailText.
    const Row rows[] = {
            {"a missing bar-code file", Kind::Registration, "C:\\forms\\out.rtf", "C:\\forms\\none.png", [] {},
             {kBarcodeText}, true},
            {"a folder that does not exist", Kind::Registration, "C:\\none\\out.rtf", "", [] {}, {kSaveText}, false},
            {"a final save over a read-only template", Kind::Registration, nullptr, "",
             [] { ASSERT_TRUE(SetFileAttributesA(FormPath("registration.doc").c_str(), FILE_ATTRIBUTE_READONLY)); },
             {kFailText}, false},
            {"a missing template", Kind::Registration, "C:\\forms\\out.rtf", "",
             [] { ASSERT_TRUE(DeleteFileA(FormPath("registration.doc").c_str())); },
             {"Ошибка создания заявления на регистрацию 2."}, false},
            {"a revocation form over a file held open", Kind::RevokeCert, "C:\\forms\\held.rtf", "",
             [&] { hold("C:\\forms\\held.rtf"); }, {kDeleteText, kSaveText}, false},
            {"a proxy revocation over a file held open", Kind::RevokeProxy, "C:\\forms\\held.rtf", "",
             [&] { hold("C:\\forms\\held.rtf"); }, {kDeleteText}, false},
            {"a revocation form's missing bar-code file", Kind::RevokeProxy, "C:\\forms\\out.rtf",
             "C:\\forms\\none.png", [] {}, {kBarcodeText}, true},
            {"a revocation form's missing template", Kind::RevokeCert, "C:\\forms\\out.rtf", "",
             [] { ASSERT_TRUE(DeleteFileA(FormPath("revoke-cert.doc").c_str())); }, {}, false},
            {"a document without the form's tables", Kind::Registration, "C:\\forms\\out.rtf", "C:\\forms\\barcode.png",
             [] { ulko::test::WriteFile(ulko::test::Mapped("C:\\forms\\plain.rtf"), "{\\rtf1 plain}"); }, {kFailText},
             false, "plain.rtf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Fresh templates for each row, since earlier rows delete templates or mark them
        // read-only.
        CopyForms();
        row.arrange();
        const char* templateName = !row.templateName.empty()          ? row.templateName.c_str()
                                   : row.kind == Kind::Registration ? "registration.doc"
                                   : row.kind == Kind::RevokeCert   ? "revoke-cert.doc"
                                                                    : "revoke-proxy.doc";
        auto subject = Subject();
        _REQUEST_PARAM data = Data();
        // Pre-filled so the checks can tell that the exports append to err instead of overwriting
        // it.
        char err[4096] = "earlier. ";
        EXPECT_FALSE(Make(row.kind, subject.get(), &data, row.save, FormPath(templateName), false, false, row.barcode, err));
        // Each text in order after what the buffer held, each as a standard error text.
        std::string rest = err;
        ASSERT_EQ(0u, rest.rfind("earlier. ", 0)) << rest;
        std::size_t at = 0;
        // Ordered search: each text is looked for from just past the previous match, so
        // kDeleteText must come before kSaveText. A text not found leaves at where it was, so the
        // rest are still checked.
        for (const std::string& text : row.texts) {
            const std::size_t found = rest.find(Cp1251(text), at);
            EXPECT_NE(std::string::npos, found) << text << " in " << rest;
            at = found == std::string::npos ? at : found + 1;
        }
        if (row.texts.empty()) {
            EXPECT_EQ("earlier. ", rest);
        }
        EXPECT_EQ(0, OpenDocuments());
        // The template may have been deleted by arrange. When present, its read-only mark is
        // cleared so Unlocked's write open can succeed.
        if (std::filesystem::exists(ulko::test::Mapped(FormPath(templateName)))) {
            SetFileAttributesA(FormPath(templateName).c_str(), FILE_ATTRIBUTE_NORMAL);
            EXPECT_TRUE(Unlocked(FormPath(templateName)));
        }
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
            held = INVALID_HANDLE_VALUE;
            EXPECT_EQ("older form", ulko::test::ReadFile(ulko::test::Mapped("C:\\forms\\held.rtf")));
        }
        // Rows where the copy under save was made before the failure: it must be free and still
        // hold the template's placeholder 2/1/1.
        if (row.saveFilled) {
            // The copy was made, and no cell of it was filled.
            EXPECT_TRUE(Unlocked(row.save));
            EXPECT_EQ(std::vector<std::string>{}, ReadBack(row.save, {{2, 1, 1, "T2R1C1"}}).mismatches);
        }
        // Ends every Word between rows, so OpenDocuments in the next row counts only that row's
        // call.
        QuitWords();
    }
}

TEST_F(WordRequest, TheUsersOwnWordIsLeftAsTheUserHadIt) {
    // Visible with a document of its own: hidden only during the call, released or not.
    Variant mine = CreateOleObject("Word.Application");
    mine.OlePropertySet("Visible", true);
    mine.OlePropertyGet("Documents").OleProcedure("Open", FormPath("revoke-proxy.doc"));
    // Released or not, the user's visible Word keeps its visibility and its single document after
    // the call.
    for (bool release : {false, true}) {
        auto subject = Subject();
        _REQUEST_PARAM data = Data();
        char err[4096] = "";
        EXPECT_TRUE(MakeRequestOLE(subject.get(), &data, FormPath("out.rtf").c_str(), FormPath("registration.doc").c_str(),
                                   false, release, Barcode().c_str(), err))
                << err;
        EXPECT_TRUE(Bool(mine.OlePropertyGet("Visible"))) << release;
        EXPECT_EQ(1, Int(mine.OlePropertyGet("Documents").OlePropertyGet("Count"))) << release;
    }
    // A hidden one stays hidden when it is not released.
    mine.OlePropertySet("Visible", false);
    auto subject = Subject();
    _REQUEST_PARAM data = Data();
    char err[4096] = "";
    // With releaseWord false, a user's Word that was hidden before the call must still be hidden
    // after it.
    EXPECT_TRUE(MakeRequestOLESimpleRD(subject.get(), &data, FormPath("out.rtf").c_str(),
                                       FormPath("revoke-cert.doc").c_str(), false, "", err));
    EXPECT_FALSE(Bool(mine.OlePropertyGet("Visible")));
    mine.OleProcedure("Quit");
}

// On a display, a form filled beside a viewed document never shows a window of its own, released or not.
TEST_F(WordRequest, AFormFilledBesideAViewedDocumentShowsNoWindow) {
    ulko::word::TestDisplay display;
    ASSERT_TRUE(display.Running());
    char err[4096] = "";
    // The viewed document opens one window, counted by display.Shown through the name fragment.
    ASSERT_TRUE(ViewWordDoc(FormPath("revoke-proxy.doc").c_str(), err));
    EXPECT_EQ(1, display.Shown("revoke-proxy"));
    for (bool release : {false, true}) {
        auto subject = Subject();
        _REQUEST_PARAM data = Data();
        EXPECT_TRUE(MakeRequestOLE(subject.get(), &data, FormPath("out.rtf").c_str(), FormPath("registration.doc").c_str(),
                                   false, release, Barcode().c_str(), err))
                << err;
        // Forms filled while a document is viewed must open no window, for the template or the
        // saved copy, and must leave the viewed one alone.
        EXPECT_EQ(0, display.Shown("registration")) << release;
        EXPECT_EQ(0, display.Shown("out")) << release;
        EXPECT_EQ(1, display.Shown("revoke-proxy")) << release;
    }
}

// The C exports as a sibling program calls them: the records' C layout lands in the same cells, the
// program's office ends with it, and missing pointers are refused.
TEST_F(WordRequest, ASiblingProgramFillsTheFormsThroughTheExports) {
    // Spawns the client with stdout redirected into client.txt and waits for it. The client exits
    // 0 on success, and its output is returned. pid is passed out so the caller can look for
    // office processes it started.
    const auto run = [](std::vector<std::string> args, pid_t* pid) {
        const std::string out = ulko::test::Mapped("C:\\forms\\client.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The client's argv: its own path, the exports library, then the mode and the mode's
        // arguments.
        args.insert(args.begin(), {ULKO_WORD_CLIENT, ULKO_EXPORTS_LIB});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = -1;
        // status stays -1 when the spawn fails, which fails the exit check below.
        if (posix_spawn(pid, ULKO_WORD_CLIENT, &actions, nullptr, argv.data(), environ) == 0) waitpid(*pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return ulko::test::ReadFile(out);
    };
    // Mode names index-aligned with kForms.
    const char* names[] = {"reg", "rr", "rd"};
    for (std::size_t i = 0; i < std::size(kForms); ++i) {
        const FormCase& form = kForms[i];
        SCOPED_TRACE(form.templateName);
        const std::string out = FormPath("sibling.rtf");
        pid_t pid = 0;
        // "1\n" is the client's output for one successful export.
        EXPECT_EQ("1\n", run({names[i], FormPath(form.templateName), out, Barcode()}, &pid));
        // No office process started by the client may outlive it.
        EXPECT_TRUE(ulko::word::OfficeProcesses(pid).empty());
        const Saved saved = ReadBack(out, form.cells());
        EXPECT_EQ(std::vector<std::string>{}, saved.mismatches);
        EXPECT_TRUE(saved.picture);
    }
    pid_t pid = 0;
    // The "null" mode prints one line per call as result, "|" and the err text: three refusals
    // naming the missing parameter, then a "0|" line with empty text.
    EXPECT_EQ(Cp1251("0|MakeRequestOLE. Не задан параметр subject.\n"
                     "0|MakeRequestOLESimpleRR. Не задан параметр form.\n"
                     "0|MakeRequestOLESimpleRD. Не задан параметр templatePath.\n"
                     "0|\n"),
              run({"null", FormPath("registration.doc")}, &pid));
    // The refused calls leave the template free.
    EXPECT_TRUE(Unlocked(FormPath("registration.doc")));
}

// Where no office can be started, the attach text alone.
TEST_F(WordRequest, NoOfficeGivesTheAttachTextAndNothingElse) {
    // Ends any running office so the settings below decide how the next one starts.
    EndOfficeForTests();
    {
        ulko::test::TempRoot root;
        // The office program points at a path that does not exist, so starting an office fails.
        ulko::test::WriteFile(root.root() + "/settings.ini", "office.program = /nonexistent/soffice\n");
        auto subject = Subject();
        _REQUEST_PARAM data = Data();
        for (const FormCase& form : kForms) {
            char err[4096] = "";
            SetLastError(0);
            // Attaching fails before the nonexistent template or save path matters; err must begin
            // with kOpenText.
            EXPECT_FALSE(Make(form.kind, subject.get(), &data, "C:\\out.rtf", "C:\\form.doc", false, true, "", err));
            EXPECT_EQ(0u, std::string(err).rfind(Cp1251(kOpenText), 0)) << err;
        }
    }
    // Nothing from the failed starts is left running once the temporary root is gone.
    EXPECT_TRUE(ulko::word::OfficeProcesses().empty());
}

}  // namespace
