// The paper documents from the CA emulator's docs.zip, printed to PDF files that are read back: the four
// sheets of a pass in order, the confirmation and its retries, and the stops before printing; with the
// events the emulator received. Russian literals of this file are UTF-8.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <QApplication>
#include <QCursor>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/PaperDocs.h"
#include "app/PrintRtf.h"
#include "common/Encoding.h"
#include "http/CaClient.h"
#include "platform/kernel.h"
#include "support/pdf_pages.h"
#include "support/test_root.h"
#include "workflow_support.h"

namespace {

using ulko::test::Points;
using workflow_test::EventsReceived;
using workflow_test::Utf8;

// The folder the workflow unpacks into, in its Windows form: the test's own file reads and writes
// go through Mapped, while PrintPaperDocs, CreateFileA and SetFileAttributesA are handed the path
// as it stands.
constexpr char kFolder[] = "C:\\Users\\user\\AppData\\Roaming\\Ulko\\Install\\Docs";
// The token serial under which SetUp has the emulator issue its test certificate and build
// docs.zip.
constexpr char kTsn[] = "0A23";

// The question after each pass on a current system, shown with Cancel, Try Again and Continue; Try
// Again prints all four sheets again.
const std::string kConfirmation =
    "Убедитесь, что все документы распечатались успешно.\r\n\r\nДля повторной печати нажмите \"Повторить\".\r\n"
    "Для продолжения установки сертификата нажмите \"Продолжить\".";
// The older system's wording of the same question, shown with Abort, Retry and Ignore, where
// Ignore goes on with the installation.
const std::string kOldConfirmation =
    "Убедитесь, что все документы распечатались успешно.\r\nДля повторной печати нажмите Повторить.\r\n"
    "Для продолжения установки сертификата нажмите Пропустить.";
// The notice after a pass in which a sheet failed to print; DocsPrompts answers it with OK without
// taking one of the scripted answers.
const std::string kPrintFailed = "Ошибка распечатки заявлений. Распечатайте их вручную.";
// The four reports of one pass, one per sheet and in print order, which the emulator must receive
// for every pass.
const std::vector<std::string> kPassEvents = {"Заявление отправлено на печать.",
                                              "Доверенность подписана и отправлена на печать.",
                                              "Сертификат подписан и отправлен на печать.",
                                              "Копия сертификата отправлена на печать."};

// One message box as the prompts saw it: text and caption converted to UTF-8, type flags exactly
// as passed.
struct Box {
    std::string text, caption;
    UINT type;
};

// True only while Qt's override cursor is the wait cursor; with no override cursor set it is
// false.
bool HourglassShows() {
    const QCursor* cursor = QApplication::overrideCursor();
    return cursor && cursor->shape() == Qt::WaitCursor;
}

// The user at the printing's questions: the notices of where the files went are kept apart, every
// other box is answered by the next of answers (the print failure's notice by OK).
class DocsPrompts : public TPrompts {
public:
    // Printing must never ask for a token, a PIN or a folder, so each of these records a test
    // failure and returns a refusal.
    int InsertToken(const std::string& text) override { return Unexpected("token", text), 2; }
    int Pin(const std::string& line, const std::string&, std::string*, std::string*) override {
        return Unexpected("pin", line), 2;
    }
    int CheckedPin(const std::string& container, HCRYPTPROV, DWORD, std::string*, std::string*) override {
        return Unexpected("checked pin", container), 2;
    }
    std::string ChooseFolder(const std::string& title) override { return Unexpected("folder", title), ""; }
    int Message(const std::string& text, const std::string& caption, UINT type) override {
        // Checked before any sorting, so a box shown under the hourglass is flagged even when it
        // is only the notice of the PDF files.
        if (HourglassShows()) hourglassAtABox = true;
        // Where the documents printed to files went, told after each pass.
        if (Utf8(text).starts_with("Документы сохранены в файлы PDF:")) {
            told.push_back({Utf8(text), Utf8(caption), type});
            return IDOK;
        }
        // Everything else, the print failure's notice included, is kept in boxes in the order
        // shown.
        boxes.push_back({Utf8(text), Utf8(caption), type});
        if (Utf8(text) == kPrintFailed) return IDOK;
        // Running out of scripted answers fails the test and answers Cancel, so a box the script
        // did not foresee stops the workflow instead of hanging it.
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected message box: " << Utf8(text);
            return IDCANCEL;
        }
        // Answers are taken front to back, one per box, and each may act before it answers, as the
        // blocked-folder test does when it clears the way.
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer();
    }

    // Every box except the PDF notices, in order.
    std::vector<Box> boxes;
    // The PDF notices, one per pass.
    std::vector<Box> told;
    // The scripted user's remaining answers.
    std::vector<std::function<int()>> answers;
    // Set once any box shows under the hourglass; never cleared.
    bool hourglassAtABox = false;

private:
    static void Unexpected(const char* kind, const std::string& text) {
        ADD_FAILURE() << "unexpected " << kind << ": " << Utf8(text);
    }
};

class PaperDocs : public testing::Test {
protected:
    // The print folder is removed so job numbering starts again at 1 for each test, which Jobs
    // relies on.
    void SetUp() override {
        Settings("");
        std::filesystem::remove_all(std::string(platform::SystemRootDir()) + "/print");
        info.FIO = Cp1251("Иванов Иван Иванович");
        info.ID = 77;
        ca.server.IssueTestCertificate("Иванов Иван Иванович", kTsn);
        ulko::test::WriteFile(ulko::test::Mapped(std::string(kFolder) + "\\docs.zip"), ca.server.Documents(kTsn));
        client.reset(CreateCaClient());
        ASSERT_EQ(client->Connect(ca.Host().c_str(), 0), 0);
    }

    // Each call replaces the whole settings file, so earlier keys are dropped; print.to_pdf is
    // always written so that every sheet becomes a PDF file in the print folder; the reset makes
    // the platform read the new file.
    void Settings(const std::string& lines) {
        ulko::test::WriteFile(std::string(platform::SystemRootDir()) + "/settings.ini", "print.to_pdf = 1\n" + lines);
        platform::ResetSystemRootForTests();
    }
    // The printing with the scripted user, its reports over the fixture's client; whether the hourglass
    // showed at each report, that is, after each sheet.
    TPaperDocsResult Run() {
        // Records whether the hourglass shows at each report, then passes the report on, so the
        // emulator still receives every event.
        struct Watching : TEventSink {
            explicit Watching(TEventSink& to, std::vector<bool>* seen) : to_(to), seen_(seen) {}
            void Report(const std::string& text) override {
                seen_->push_back(HourglassShows());
                to_.Report(text);
            }
            TEventSink& to_;
            std::vector<bool>* seen_;
        };
        TClientEventSink sink(client.get(), &info);
        Watching events(sink, &hourglassAtReports);
        // The error text is kept in err for the tests; only the step is returned.
        TWorkflowResult<TPaperDocsResult> result = PrintPaperDocs(kFolder, "docs.zip", prompts, events);
        err = result.error;
        return result.step;
    }
    // The PDF files printed so far, in job order.
    std::vector<std::string> Jobs() const {
        std::vector<std::string> jobs;
        std::string folder = std::string(platform::SystemRootDir()) + "/print";
        std::error_code error;
        // Counts up from job-001.pdf and stops at the first number missing, so a gap would hide
        // later jobs; the error_code overload makes an unreadable path count as missing rather
        // than throw.
        for (int n = 1;; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/job-%03d.pdf", n);
            if (!std::filesystem::exists(folder + name, error)) return jobs;
            jobs.push_back(folder + name);
        }
    }
    std::vector<std::string> Events() const {
        // The emulator's events since its start, in order, across every Run within one test.
        std::vector<std::string> events = EventsReceived(ca.server);
        return events;
    }
    bool Exists(const char* document) const {
        std::error_code error;
        return std::filesystem::exists(ulko::test::Mapped(std::string(kFolder) + "\\" + document), error);
    }

    workflow_test::TlsCa ca;
    _TARVO_INFO info;
    std::unique_ptr<TAllHTTP> client;
    DocsPrompts prompts;
    std::vector<bool> hourglassAtReports;
    // These references share the prompts' lists, so tests can script answers and read boxes
    // directly.
    std::vector<Box>& boxes = prompts.boxes;
    std::vector<Box>& told = prompts.told;
    std::vector<std::function<int()>>& answers = prompts.answers;
    std::string err;
};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(PaperDocs, RetryPrintsAllFourSheetsAgainInOrderThenContinueConfirms) {
    // Try Again, then Continue: two full passes, so eight jobs, two PDF notices and two
    // confirmations.
    answers = {[] { return IDTRYAGAIN; }, [] { return IDCONTINUE; }};
    ASSERT_EQ(Run(), TPaperDocsResult::Printed) << Utf8(err);
    EXPECT_EQ(err, "");

    ASSERT_EQ(boxes.size(), 2u);
    for (const Box& box : boxes) {
        EXPECT_EQ(box.text, kConfirmation);
        EXPECT_EQ(box.caption, "Внимание");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_CANCELTRYCONTINUE | MB_ICONINFORMATION));
    }
    std::vector<std::string> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 8u);
    ASSERT_EQ(told.size(), 2u);
    for (std::size_t pass = 0; pass < told.size(); ++pass) {
        std::string where = "Документы сохранены в файлы PDF:";
        // Pass p's notice lists jobs 4p+1 to 4p+4; for example the second notice lists job-005 to
        // job-008.
        for (std::size_t i = 0; i < 4; ++i) where += "\r\n" + jobs[pass * 4 + i];
        EXPECT_EQ(told[pass].text, where);
        EXPECT_EQ(told[pass].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    }
    struct Sheet {
        const char* title;
        double margin;  // left, in mm
    } sheets[] = {{"ЗАЯВЛЕНИЕ", 20}, {"ДОВЕРЕННОСТЬ", 20}, {"СЕРТИФИКАТ", 7}, {"СЕРТИФИКАТ", 7}};
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i + 1));
        // The job index modulo 4 picks the sheet, so job 5 is again the application and job 7 the
        // certificate.
        const Sheet& sheet = sheets[i % 4];
        std::string text = ulko::test::PdfText(jobs[i]);
        EXPECT_NE(text.find(sheet.title), std::string::npos) << text;
        EXPECT_NE(text.find("Иванов Иван Иванович"), std::string::npos) << "the CA's data filled in";
        EXPECT_EQ(ulko::test::PdfPageCount(jobs[i]), 1);
        // The leftmost word must lie within 3 of Points(margin): 20 mm for the application and the
        // power of attorney, 7 mm for both certificate sheets.
        EXPECT_NEAR(ulko::test::PdfWordsBox(jobs[i]).left, Points(sheet.margin), 3);
    }
    EXPECT_NE(ulko::test::PdfText(jobs[0]).find("Серийный номер Token"), std::string::npos) << "the table";
    // One unpacking event, then a full set of sheet events for each pass.
    EXPECT_EQ(Events(), Concat({{"Архив с документами разархивирован."}, kPassEvents, kPassEvents}));
    // After "Печать" and "Повторить" the sheets print under the hourglass, and no box shows under it.
    EXPECT_EQ(hourglassAtReports, (std::vector<bool>{false, true, true, true, true, true, true, true, true}));
    EXPECT_FALSE(prompts.hourglassAtABox);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The forms and the archive stay in the folder after printing.
    for (const char* document : {"Zayavl.doc", "Doverenost.doc", "Cert.doc", "docs.zip"}) EXPECT_TRUE(Exists(document));
}

TEST_F(PaperDocs, OlderSystemAsksAbortRetryIgnoreAndAbortCancelsTheInstallation) {
    // An older system's version and service pack make the workflow ask Abort, Retry, Ignore
    // instead.
    Settings("windows.version = 4.0.1381\nwindows.service_pack = Service Pack 6\n");
    answers = {[] { return IDRETRY; }, [] { return IDABORT; }};
    EXPECT_EQ(Run(), TPaperDocsResult::UserCancelled);
    EXPECT_EQ(Utf8(err), "Операция отменена пользователем. Сертификат не установлен.");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, kOldConfirmation);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_ABORTRETRYIGNORE | MB_ICONINFORMATION));
    // Retry printed a second pass before Abort cancelled, so eight jobs were made even though the
    // result is UserCancelled.
    EXPECT_EQ(Jobs().size(), 8u);

    // The job files are kept, so the next run's single pass is numbered 9 to 12; only the
    // confirmation boxes are cleared.
    boxes.clear();
    answers = {[] { return IDIGNORE; }};
    EXPECT_EQ(Run(), TPaperDocsResult::Printed);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Jobs().size(), 12u);
}

TEST_F(PaperDocs, FailedPassIsToldOnceAndARetryThatPrintsIsNot) {
    // The jobs' folder is taken by a file: every job of the first pass is refused. The user clears it and
    // tries again.
    Settings("print.pdf_file = print/blocked/job-%n.pdf\n");
    std::string blocked = std::string(platform::SystemRootDir()) + "/print/blocked";
    // A plain file sits where the jobs' folder must go, so every PDF of the first pass is refused.
    ulko::test::WriteFile(blocked, "in the way");
    answers = {[&] {
                   std::filesystem::remove(blocked);
                   return IDTRYAGAIN;
               },
               [] { return IDCONTINUE; }};
    EXPECT_EQ(Run(), TPaperDocsResult::Printed);
    std::vector<std::string> texts;
    for (const Box& box : boxes) texts.push_back(box.text);
    // A failed pass brings the failure notice once, before its confirmation; the retry, which
    // prints, brings only its confirmation.
    EXPECT_EQ(texts, (std::vector<std::string>{kPrintFailed, kConfirmation, kConfirmation}));
    std::vector<std::string> failedPass;
    for (const std::string& event : kPassEvents)
        failedPass.insert(failedPass.end(), {"PrintAndSignRTF. Документ не распечатан.", event});
    EXPECT_EQ(Events(), Concat({{"Архив с документами разархивирован."}, failedPass, kPassEvents}));
    std::error_code error;
    int printed = 0;
    for (auto& entry : std::filesystem::directory_iterator(blocked, error)) {
        (void)entry;
        ++printed;
    }
    EXPECT_EQ(printed, 4) << "the second pass only";
}

TEST_F(PaperDocs, StopsBeforeAnySheetIsPrinted) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
        TPaperDocsResult result;
        std::string err;  // the start of it
        bool unpacked;
    };
    // Opened with no sharing, so the old application can be neither opened nor deleted until the
    // row closes it.
    HANDLE held = INVALID_HANDLE_VALUE;
    const Row rows[] = {
        {"printer choice cancelled", [&] { Settings("print.dialog_answer = cancel\n"); }, TPaperDocsResult::NotPrinted,
         "Операция отменена пользователем", true},
        {"an old application open elsewhere",
         [&] {
             // Two old forms are planted so that the row can check that every old document is
             // tried, not only the first.
             ulko::test::WriteFile(ulko::test::Mapped(std::string(kFolder) + "\\Zayavl.doc"), "old");
             ulko::test::WriteFile(ulko::test::Mapped(std::string(kFolder) + "\\Cert.doc"), "old");
             held = CreateFileA((std::string(kFolder) + "\\Zayavl.doc").c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         TPaperDocsResult::OldFilesKept,
         "Не удается удалить старые файлы с заявлениями. Закройте Word, если он открыт!", false},
        {"a form larger than the bound", [&] { Settings("docs.max_form_bytes = 100\n"); }, TPaperDocsResult::NotPrinted,
         "ExtractArhive. ", false},
        {"no archive but an error page",
         [&] { ulko::test::WriteFile(ulko::test::Mapped(std::string(kFolder) + "\\docs.zip"), "<html>500</html>"); },
         TPaperDocsResult::NotPrinted, "ExtractArhive. ", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh folder, the real archive and default settings, so one row's
        // setup cannot leak into the next.
        std::filesystem::remove_all(ulko::test::Mapped(kFolder));
        ulko::test::WriteFile(ulko::test::Mapped(std::string(kFolder) + "\\docs.zip"), ca.server.Documents(kTsn));
        Settings("");
        // The count taken before the run lets the comparison below look only at this row's events.
        std::size_t events = Events().size();
        row.prepare();
        EXPECT_EQ(Run(), row.result);
        // Closed right after the run, before the next row removes the folder.
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held), held = INVALID_HANDLE_VALUE;
        // A prefix check: rfind from position 0 finds the text only at the start of err.
        EXPECT_EQ(Utf8(err).rfind(row.err, 0), 0u) << Utf8(err);
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(Jobs().empty());
        // Nothing is printed in any row; the forms are present only in the row where unpacking
        // went through.
        EXPECT_EQ(Exists("Doverenost.doc"), row.unpacked);
        EXPECT_EQ(Exists("Cert.doc"), row.unpacked) << "every old document is tried";
        std::vector<std::string> received = Events();
        received.erase(received.begin(), received.begin() + static_cast<long>(events));
        EXPECT_EQ(received, row.unpacked ? std::vector<std::string>{"Архив с документами разархивирован."}
                                         : std::vector<std::string>{});
    }
}

// docs.zip holds the forms and whatever else the server put in: only the forms come out. A file of
// another name already in the folder, read-only, stays as it was, and nothing is made below it.
TEST_F(PaperDocs, OnlyTheFormsComeOutOfTheArchive) {
    const std::string archive = ulko::test::Mapped(std::string(kFolder) + "\\docs.zip");
    // Appends to the emulator's archive: two stray files, a form's name under a subfolder, and a
    // second entry with the name of a form that is already in it.
    zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_ADDINZIP);
    ASSERT_NE(zip, nullptr);
    for (const char* name : {"autorun.exe", "notes.txt", "sub/Zayavl.doc", "Zayavl.doc"}) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                        Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, "planted", 7), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    const std::string notes = std::string(kFolder) + "\\notes.txt";
    ulko::test::WriteFile(ulko::test::Mapped(notes), "the user's");
    // The user's own notes.txt, made read-only, must be neither replaced nor unlocked by
    // unpacking.
    ASSERT_TRUE(SetFileAttributesA(notes.c_str(), FILE_ATTRIBUTE_READONLY));

    answers = {[] { return IDCONTINUE; }};
    ASSERT_EQ(Run(), TPaperDocsResult::Printed) << Utf8(err);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ulko::test::Mapped(kFolder)))
        names.insert(entry.path().filename().string());
    // Only the three forms come out: no executable, no subfolder and no second notes.txt.
    EXPECT_EQ(names, (std::set<std::string>{"docs.zip", "Zayavl.doc", "Doverenost.doc", "Cert.doc", "notes.txt"}));
    EXPECT_EQ(ulko::test::ReadFile(ulko::test::Mapped(notes)), "the user's");
    EXPECT_NE(GetFileAttributesA(notes.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(ulko::test::ReadFile(ulko::test::Mapped(std::string(kFolder) + "\\Zayavl.doc")), "planted")
        << "the first entry of a name is the form";
    EXPECT_NE(ulko::test::PdfText(Jobs().at(0)).find("ЗАЯВЛЕНИЕ"), std::string::npos);
}

// The entry point asks through the program's message boxes and leaves the caller's text alone when the
// documents are printed; its reports go over the client it was given.
TEST_F(PaperDocs, EntryPointAsksThroughTheMessageBoxes) {
    // The scripted user answers the first box, the PDF notice, and then the confirmation with
    // Continue, through the program's own message boxes.
    workflow_test::ScriptedPrompts user({{true}, {true, std::nullopt, IDCONTINUE}});
    workflow_test::PlatformAnswers boxes(user);
    // Preset so that the check below proves the entry point leaves the caller's text alone when
    // the documents are printed.
    err = "untouched";
    EXPECT_EQ(PrintDocsFromZip(client.get(), &info, kFolder, "docs.zip", &err),
              static_cast<int>(TPaperDocsResult::Printed));
    EXPECT_EQ(err, "untouched");
    ASSERT_EQ(user.asked.size(), 2u);
    EXPECT_TRUE(user.asked[0].text.starts_with("Документы сохранены в файлы PDF:")) << user.asked[0];
    EXPECT_EQ(user.asked[1].text, kConfirmation);
    EXPECT_EQ(Events(), Concat({{"Архив с документами разархивирован."}, kPassEvents}));

    err = "untouched";
    // With the printer choice cancelled, the entry point writes the error and returns NotPrinted
    // as an int.
    Settings("print.dialog_answer = cancel\n");
    EXPECT_EQ(PrintDocsFromZip(client.get(), &info, kFolder, "docs.zip", &err),
              static_cast<int>(TPaperDocsResult::NotPrinted));
    EXPECT_EQ(Utf8(err), "Операция отменена пользователем");
}

}  // namespace
