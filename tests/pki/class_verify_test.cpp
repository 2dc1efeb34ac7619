// Certificate checks and summaries over certificates the test makes with the fields that matter:
// issuer classes, the match to the login user, the key-usage period and the key-expiry summary, with
// the time zone fixed where the printed date or the comparison with now depends on it.
#include "support/test_pki.h"  // first: OpenSSL's headers before crypt32's macros

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "common/Encoding.h"
#include "pki/Class_verify.h"

namespace {

namespace pki = ulko::test::pki;

// A certificate issued by a CA of the given common name, with the subject's fields of the plan.
PCCERT_CONTEXT Issued(pki::Plan plan, const std::string& issuerCn = "УЦ1 АО \"КАВРА\"") {
    // Both keys are static, so they are made on the first call only and every later certificate,
    // CA or subject, reuses them; only the certificates themselves are new on each call.
    static pki::Key caKey = pki::NewKey();
    static pki::Key key = pki::NewKey();
    // A fresh CA certificate is built on every call with the requested common name, so the issuer
    // name the code under test reads is issuerCn.
    pki::Plan caSpec;
    caSpec.cn = issuerCn;
    caSpec.ca = true;
    pki::Cert ca = pki::MakeCert(caSpec, caKey.get());
    // The subject certificate is signed with the CA key and names the CA as its issuer; it goes
    // through DER into a context that each test frees with CertFreeCertificateContext.
    return pki::Context(pki::Der(pki::MakeCert(plan, key.get(), ca.get(), caKey.get()).get()));
}

// The hour defaults to noon, and the day-of-week field is left 0, which SystemTimeToFileTime
// ignores. The fields are taken as UTC with no zone conversion, so the result does not depend on
// TZ.
FILETIME Utc(WORD year, WORD month, WORD day, WORD hour = 12) {
    SYSTEMTIME st{year, month, 0, day, hour, 0, 0, 0};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

// Formats the time as dd.mm.yyyy in the process's local zone, so the result follows the TZ the
// test has set; ten characters and the terminator fit in the buffer.
std::string LocalDate(time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%d.%m.%Y", &tm);
    return text;
}

TEST(GetIssuerClass, BothListsAndTheRest) {
    struct Row {
        const char* name;
        int cls;
    } rows[] = {
        {"CA1 Nimba", 1}, {"УЦ АО \"КАВРА\"", 1}, {"УЦ1 АО \"КАВРА\"", 1}, {"ca-kavra-test", 1},
        {"ЦС", 2},        {"АУЦ  Омра", 2},      {"АУЦ Омра", 2},        {"Открытое акционерное общество \"Омра\"", 2},
        {"ца-kavra-test", 0}, {"ca kavra", 0},   {"", 0},
    };
    // The rows show the rules: the Latin "ca-kavra-test" is class 1, while the same text with a
    // Cyrillic first word, or with a blank instead of the hyphen, is 0; "АУЦ  Омра" with two
    // blanks is class 2 like the one-blank form; an empty name is 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Names are converted from the UTF-8 literals to CP1251 before the call.
        EXPECT_EQ(GetIssuerClass(Cp1251(row.name).c_str()), row.cls);
    }
    // A null name is answered like an unknown one, with class 0.
    EXPECT_EQ(GetIssuerClass(nullptr), 0);
}

TEST(MatchCertFields, EachCriterionInItsOrder) {
    pki::Plan plan;
    plan.cn = "Иванов Иван Петрович";
    // The user ID sits in the unstructured-name attribute as a PrintableString; the one-digit
    // variant below uses a BMPString, so both string types are read.
    plan.names = {{szOID_RSA_unstructName, "4711"}};
    plan.nameType = V_ASN1_PRINTABLESTRING;
    // Two extended key usages, comma-separated; the usage rows are matched against either of them.
    plan.eku = "1.3.6.1.5.5.7.3.2,1.2.643.3.37.2.1.1.2";
    PCCERT_CONTEXT known = Issued(plan);
    // Same subject, but the issuer name is in neither list, so only the issuer check can fail for
    // it.
    PCCERT_CONTEXT unknown = Issued(plan, "Self-made CA");
    pki::Plan digit = plan;
    digit.names = {{szOID_RSA_unstructName, "7"}};
    digit.nameType = V_ASN1_BMPSTRING;
    PCCERT_CONTEXT oneDigit = Issued(digit);
    // The two-word and surname-only subjects serve the name rows where a login name must not match
    // a longer or a shorter common name.
    pki::Plan joined = plan;
    joined.cn = "Иванов Иван";
    PCCERT_CONTEXT twoWords = Issued(joined);
    pki::Plan surname = plan;
    surname.cn = "Иванов";
    PCCERT_CONTEXT surnameOnly = Issued(surname);
    // Login names are converted to CP1251; the same strings appear in the NormalizeName rows
    // below.
    std::string underscoreRun = Cp1251("ИВАНОВ______ПЕТР");
    std::string fio = Cp1251("ИВАНОВ_ИВАН   ПЕТРОВИЧ"), blankThenUnderscore = Cp1251("ИВАНОВ _ИВАН");
    std::string wrongName = Cp1251("Петров Иван Петрович");
    struct Row {
        const char* what;
        PCCERT_CONTEXT cert;
        const char* user;
        const char* name;
        const char* usage;
        IssuerCheck issuer;
        bool match;
    } rows[] = {
        {"nothing asked, issuer skipped", unknown, nullptr, nullptr, nullptr, IssuerCheck::Skip, true},
        {"issuer not in the lists", unknown, nullptr, nullptr, nullptr, IssuerCheck::Check, false},
        {"known issuer", known, nullptr, nullptr, "", IssuerCheck::Check, true},
        {"usage prefix", known, nullptr, nullptr, "1.2.643.3.37", IssuerCheck::Check, true},
        {"missing usage", known, nullptr, nullptr, "1.2.643.3.38", IssuerCheck::Check, false},
        {"user ID", known, "4711", nullptr, nullptr, IssuerCheck::Check, true},
        {"user ID with a leading zero", known, "04711", nullptr, nullptr, IssuerCheck::Check, false},
        {"one-digit BMP user ID", oneDigit, "7", nullptr, nullptr, IssuerCheck::Check, true},
        {"name with underscore and blank run", known, nullptr, fio.c_str(), nullptr, IssuerCheck::Check, true},
        // The underscore becomes a blank after the blanks were collapsed: two blanks stay.
        {"blank before an underscore", twoWords, nullptr, blankThenUnderscore.c_str(), nullptr, IssuerCheck::Check, false},
        {"six underscores do not cut the name", surnameOnly, nullptr, underscoreRun.c_str(), nullptr, IssuerCheck::Check,
         false},
        {"other name", known, nullptr, wrongName.c_str(), nullptr, IssuerCheck::Check, false},
        {"all at once", known, "4711", fio.c_str(), "1.3.6.1.5.5.7.3.2", IssuerCheck::Check, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Worked rows: usage "1.2.643.3.37" matches because it is a prefix of the second usage,
        // while "1.2.643.3.38" matches neither; the user ID is compared as text, so "04711" misses
        // "4711"; an empty usage or a null argument asks for nothing. One failing criterion makes
        // the answer false, and the last row shows all of them holding together.
        EXPECT_EQ(MatchCertFields(row.cert, row.user, row.name, row.usage, row.issuer), row.match);
    }
    // All five contexts come from Issued and are freed here.
    for (PCCERT_CONTEXT c : {known, unknown, oneDigit, twoWords, surnameOnly}) CertFreeCertificateContext(c);
}

// Blanks are cleaned up first and underscores become blanks last, so an underscore is never part of a run.
TEST(NormalizeName, BlanksAreCleanedUpBeforeUnderscoresBecomeBlanks) {
    // Rows: a run of three blanks becomes one blank, while a run of six blanks ends the name
    // there; six underscores turn into six blanks only after that step, so the whole name is kept.
    // Leading and trailing blanks go, letters are upper-cased including ё, and a trailing
    // underscore is left as a blank.
    struct Row {
        const char* name;
        const char* normalized;
    } rows[] = {
        {"ИВАНОВ______ПЕТР", "ИВАНОВ      ПЕТР"},
        {"ИВАНОВ      ПЕТР", "ИВАНОВ"},
        {"ИВАНОВ_ИВАН   ПЕТРОВИЧ", "ИВАНОВ ИВАН ПЕТРОВИЧ"},
        {"ИВАНОВ _ИВАН", "ИВАНОВ  ИВАН"},
        {" иванов__иван  ёжиков ", "ИВАНОВ  ИВАН ЁЖИКОВ"},
        {"ivanov_", "IVANOV "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Input and expected text are both converted to CP1251, so the upper-casing is checked on
        // that encoding's Cyrillic letters.
        EXPECT_EQ(NormalizeName(Cp1251(row.name)), Cp1251(row.normalized));
    }
}

TEST(GetPrivateKeyPeriod, EndFromTheExtension) {
    // The end is 100 days ahead and the start a day back, so the period is current when the
    // certificate is made.
    time_t end = std::time(nullptr) + 100 * pki::kDay;
    pki::Plan both;
    both.cn = "Period";
    both.keyPeriod = true;
    both.keyStart = std::time(nullptr) - pki::kDay;
    both.keyEnd = end;
    // Only the end is dropped; this row gets the same code 100 and the same text as a certificate
    // with no extension at all.
    pki::Plan startOnly = both;
    startOnly.keyEnd.reset();
    pki::Plan none;
    none.cn = "No period";
    struct Row {
        const char* what;
        const pki::Plan* plan;
        int result;
        const char* text;
    } rows[] = {
        {"both ends", &both, 0, ""},
        {"start only", &startOnly, 100, "GetPrivateKeyPeriod. PRIVATEKEY_USAGE_PERIOD extention not found in certificate."},
        {"no extension", &none, 100, "GetPrivateKeyPeriod. PRIVATEKEY_USAGE_PERIOD extention not found in certificate."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PCCERT_CONTEXT cert = Issued(*row.plan);
        // Seeded with non-zero halves so that, for the success row, a value the call never wrote
        // cannot equal the expected end.
        FILETIME out{1, 1};
        std::string err;
        EXPECT_EQ(GetPrivateKeyPeriod(cert, &out, &err), row.result);
        // rfind with position 0 tests that err starts with the row's text; the empty text of the
        // success row is a prefix of any string.
        EXPECT_EQ(err.rfind(row.text, 0), 0u) << err;
        if (row.result == 0) {
            // The extension's end is compared with the FILETIME of the same time_t, both halves.
            FILETIME want = pki::FileTimeOf(end);
            EXPECT_EQ(out.dwLowDateTime, want.dwLowDateTime);
            EXPECT_EQ(out.dwHighDateTime, want.dwHighDateTime);
        }
        CertFreeCertificateContext(cert);
    }
}

TEST(CheckKeyUsagePeriod, CalendarMonthsAndAnEndedPeriod) {
    struct Row {
        const char* what;
        FILETIME start, check;
        int months, days, result;
    } rows[] = {
        {"31 January + 1 month on 28 February", Utc(2023, 1, 31), Utc(2023, 2, 28), 1, 0, 0},
        {"31 January + 1 month on 1 March", Utc(2023, 1, 31), Utc(2023, 3, 1), 1, 0, 29},
        {"days after the months", Utc(2023, 1, 31), Utc(2023, 3, 2), 1, 2, 0},
        {"15 months", Utc(2023, 1, 10), Utc(2024, 4, 11), 15, 0, 457},
        {"ended within a day of its start", Utc(2023, 1, 10, 10), Utc(2023, 1, 10, 11), 0, 0, 1},
        {"not yet ended at its end", Utc(2023, 1, 10), Utc(2023, 1, 10), 0, 0, 0},
    };
    // The result is 0 until check passes start plus the months and days, then a count of days from
    // start. 31 January plus one month gives 0 on 28 February but 29 on 1 March, the days since 31
    // January; two more days move the end to 2 March. 10 January 2023 plus 15 months, checked on
    // 11 April 2024, gives 457; one hour past a start with no months gives 1.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(CheckKeyUsagePeriod(row.start, row.check, row.months, row.days), row.result);
    }
}

TEST(KeyEndText, WordsForMonthsAndDays) {
    struct Row {
        int months, days;
        const char* text;
    } rows[] = {
        {0, 10, " через 10 дней"}, {0, 21, " через 21 день"}, {0, 23, " через 23 дня"}, {0, 1, " через 1 день"},
        {1, 0, " через 1 месяц "}, {3, 2, " через 3 месяца 2 дня"}, {6, 0, " через 6 месяцев "},
        {9, 5, " через 9 месяцев 5 дней"}, {0, 0, " ИСТЕК!"},
    };
    // Rows: 1 and 21 take день, 2 and 23 take дня, 5 and 10 take дней; months follow the same
    // pattern with месяц, месяца and месяцев. Zero days after months leaves a trailing blank, and
    // zero of both gives the expired text instead.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(KeyEndText(row.months, row.days), Cp1251(row.text));
    }
}

// In UTC+3 the key end is compared with the UTC now, and the date printed is the local one.
TEST(GetCertInfo, SummaryAndKeyEndInAFixedZone) {
    // The zone is set in the environment and tzset makes the C library read it, so both LocalDate
    // and the code under test work with Moscow dates.
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    time_t now = std::time(nullptr);
    struct Row {
        const char* what;
        std::optional<time_t> keyEnd;  // the usage period's end, none for no extension
        time_t notBefore, notAfter;
        KeyEndState state;
        std::string text;  // UTF-8 before the date; the date and the tail follow
        time_t printed;
    } rows[] = {
        {"ten days ahead", now + 10 * pki::kDay + 3600, now - pki::kDay, now + 700 * pki::kDay, KeyEndState::EndsSoon,
         " через 10 дней (", now + 10 * pki::kDay + 3600},
        {"twenty-one days ahead", now + 21 * pki::kDay + 3600, now - pki::kDay, now + 700 * pki::kDay,
         KeyEndState::EndsSoon, " через 21 день (", now + 21 * pki::kDay + 3600},
        {"two hours ahead is not yet ended", now + 7200, now - pki::kDay, now + 700 * pki::kDay, KeyEndState::EndsSoon,
         " ИСТЕК! (", now + 7200},
        {"ended", now - 5 * pki::kDay, now - 400 * pki::kDay, now + 700 * pki::kDay, KeyEndState::Ended, "истек ",
         now - 5 * pki::kDay},
        {"far ahead", now + 200 * pki::kDay, now - pki::kDay, now + 700 * pki::kDay, KeyEndState::Valid, "", 0},
        {"no extension: 15 months after NotBefore", std::nullopt, now - 440 * pki::kDay, now + 300 * pki::kDay,
         KeyEndState::EndsSoon, "", 0},
        {"no extension: NotAfter comes first", std::nullopt, now - 340 * pki::kDay, now + 10 * pki::kDay + 3600,
         KeyEndState::EndsSoon, " через 10 дней (", now + 10 * pki::kDay + 3600},
    };
    // Rows: an end ten days and an hour ahead prints ten days; two hours ahead is still EndsSoon
    // but printed with the expired word; an end in the past gives Ended and the "истек" form; 200
    // days ahead is Valid with no text. Without the extension, NotBefore 340 days back puts 15
    // months about 116 days ahead, so the NotAfter ten days ahead is printed.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        pki::Plan plan;
        plan.cn = "Петров";
        plan.names = {{szOID_RSA_unstructName, "4711"}, {szOID_TITLE, "Инженер"}};
        plan.notBefore = row.notBefore;
        plan.notAfter = row.notAfter;
        if (row.keyEnd) {
            plan.keyPeriod = true;
            // The period starts at NotBefore, so from row to row only its end differs.
            plan.keyStart = row.notBefore;
            plan.keyEnd = row.keyEnd;
        }
        PCCERT_CONTEXT cert = Issued(plan);
        _MY_CERT_INFO info;
        GetCertInfo(&info, cert);
        EXPECT_EQ(info.CommonName, Cp1251("Петров"));
        EXPECT_EQ(info.UnstructuredName, "4711");
        EXPECT_EQ(info.Title, Cp1251("Инженер"));
        // The default issuer name of Issued is class 1 in the GetIssuerClass rows.
        EXPECT_EQ(info.IssuerClass, 1);
        EXPECT_EQ(info.KeyEndState, row.state);
        // A zero printed skips the text check; of those rows, only the Valid one is checked, for
        // empty text, and the 15-month row, EndsSoon with printed zero, is not checked at all.
        if (row.printed) {
            // The ended form has no opening parenthesis, so it ends with a bare line break.
            std::string tail = row.state == KeyEndState::Ended ? "\r\n" : ")\r\n";
            EXPECT_EQ(info.KeyEndText, Cp1251(row.text) + LocalDate(row.printed) + tail);
        } else if (row.state == KeyEndState::Valid) {
            EXPECT_EQ(info.KeyEndText, "");
        }
        CertFreeCertificateContext(cert);
    }
}

// With at most 30 days left no calendar month is counted, whatever the months' lengths: a month ahead
// in April or February is still a number of days.
TEST(GetCertInfo, WithinThirtyDaysOnlyDaysAreCounted) {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    struct Row {
        const char* what;
        FILETIME now;
        WORD endYear, endMonth, endDay;
        KeyEndState state;
        const char* text;
    } rows[] = {
        {"30 days ahead in April", Utc(2026, 4, 1), 2026, 5, 1, KeyEndState::EndsSoon,
         " через 30 дней (01.05.2026)\r\n"},
        {"28 days ahead in February", Utc(2027, 2, 1), 2027, 3, 1, KeyEndState::EndsSoon,
         " через 28 дней (01.03.2027)\r\n"},
        {"29 days ahead in a leap February", Utc(2028, 2, 1), 2028, 3, 1, KeyEndState::EndsSoon,
         " через 29 дней (01.03.2028)\r\n"},
        {"21 days ahead across New Year", Utc(2026, 12, 20), 2027, 1, 10, KeyEndState::EndsSoon,
         " через 21 день (10.01.2027)\r\n"},
        {"31 days ahead in January", Utc(2026, 1, 1), 2026, 2, 1, KeyEndState::Valid, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::tm end{};
        // The end is noon UTC on the row's date, read as UTC by timegm; in Moscow that is 15:00 on
        // the same day, so the printed date is the row's own.
        end.tm_year = row.endYear - 1900;
        end.tm_mon = row.endMonth - 1;
        end.tm_mday = row.endDay;
        end.tm_hour = 12;
        pki::Plan plan;
        plan.cn = "Петров";
        // NotBefore 400 days back and NotAfter 300 days ahead keep the extension's end the
        // earliest limit, since 15 months after NotBefore comes about 56 days after the end.
        plan.notBefore = timegm(&end) - 400 * pki::kDay;
        plan.notAfter = timegm(&end) + 300 * pki::kDay;
        plan.keyPeriod = true;
        plan.keyStart = plan.notBefore;
        plan.keyEnd = timegm(&end);
        PCCERT_CONTEXT cert = Issued(plan);
        _MY_CERT_INFO info;
        // The third argument replaces the clock's now, so the counts are fixed: 1 April to 1 May
        // 2026 is 30 days and EndsSoon, while 1 January to 1 February is 31 days and Valid.
        GetCertInfo(&info, cert, row.now);
        EXPECT_EQ(info.KeyEndState, row.state);
        EXPECT_EQ(info.KeyEndText, Cp1251(row.text));
        CertFreeCertificateContext(cert);
    }
}

// A key end late in the UTC evening is printed with the next day's date in Moscow.
TEST(GetCertInfo, PrintedDateIsLocal) {
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    time_t now = std::time(nullptr);
    // Subtracting the remainder of a day rounds now down to a UTC midnight, since time_t days
    // start at UTC midnight; five more days keep the end within the EndsSoon range.
    time_t day = now - now % pki::kDay + 5 * pki::kDay;  // a UTC midnight five days ahead
    time_t end = day + 22 * 3600 + 30 * 60;              // 22:30 UTC, 01:30 the next day in Moscow
    pki::Plan plan;
    plan.cn = "Поздний";
    plan.keyPeriod = true;
    plan.keyEnd = end;
    PCCERT_CONTEXT cert = Issued(plan);
    _MY_CERT_INFO info;
    GetCertInfo(&info, cert);
    std::tm tm{};
    // The Moscow date of 01:30 the next day equals the UTC date of the next midnight, so gmtime of
    // that midnight gives the expected text without relying on the local zone.
    time_t next = day + pki::kDay;
    gmtime_r(&next, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%d.%m.%Y", &tm);
    // The date must appear inside parentheses, as in the EndsSoon form.
    EXPECT_NE(info.KeyEndText.find(std::string("(") + date + ")"), std::string::npos) << info.KeyEndText;
    CertFreeCertificateContext(cert);
}

}  // namespace
