// The subject-field record and the e-mail validator.
// Russian literals of this file are UTF-8 (u8/u"" for UTF-16) and become code page 1251 through Cp1251.
#include "pki/Certstruct.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/Encoding.h"
#include "platform/win32.h"

namespace {

// The message SetValue throws, or "" when it stores the value.
UnicodeString SetFails(CERT_PARAM& record, const UnicodeString& key, const UnicodeString& value) {
    // Returns the exception's message when SetValue throws, and an empty string when it stores the
    // value.
    try {
        record.SetValue(key, value);
    } catch (const Exception& e) {
        return e.Message;
    }
    return u"";
}

}  // namespace

TEST(Certstruct, NewRecordHoldsTheFixedKeys) {
    CERT_PARAM record;
    // A new record holds 19 fixed keys, all empty except C, which is preset to "RU".
    EXPECT_EQ(record.Fields.size(), 19u);
    EXPECT_EQ(record.GetValue(u"C"), u"RU");
    for (const auto& [key, value] : record.Fields)
        if (key != u"C") {
            EXPECT_TRUE(value.empty());
        }
    // Reading an unknown key gives "" and does not insert it, as the count of zero shows.
    EXPECT_EQ(record.GetValue(u"NOPE"), u"");
    EXPECT_EQ(record.Fields.count(u"NOPE"), 0u);
    EXPECT_TRUE(record.SerialNumber.empty());
    EXPECT_EQ(record.Fields.count(u"OU2"), 1u);
}

TEST(Certstruct, SetValueTrimsAndValidates) {
    CERT_PARAM record;
    struct Row {
        const char16_t* key;
        UnicodeString value;
        const char16_t* error;  // "" when stored
    } rows[] = {
        {u"CN", u"  \tИванов Иван\r\n ", u""},
        {u"X", u"1", u"Не найдено поле: X"},
        {u"e", u"a@bc.ru", u"Не найдено поле: e"},
        {u"O", UnicodeString(512, u'я'), u""},
        {u"O", UnicodeString(513, u'я'), u"Длина поля превышает допустимую: O"},
        {u"OU", u" " + UnicodeString(512, u'x') + u" ", u""},
        {u"INN", u"", u""},
        {u"INN", u"123456789012", u""},
        {u"INN", u"12345678901", u"Ошибка в поле: INN"},
        {u"SNILS", u"12345678901", u""},
        {u"SNILS", u"1234567890", u"Ошибка в поле: SNILS"},
        {u"OGRN", u"ABCDEFGHIJKLM", u""},
        {u"OGRN", u"123456789012", u"Ошибка в поле: OGRN"},
        {u"OGRNIP", u"123456789012345", u""},
        {u"OGRNIP", u"1234567890123456", u"Ошибка в поле: OGRNIP"},
        {u"E", u"", u""},
        {u"E", u"a..b@mail.ru", u"Ошибка в поле E: Not valid EMail-Address (..)"},
        {u"E", u"ivanov@mail.ru", u""},
    };
    for (const Row& row : rows) {
        UnicodeString before = record.GetValue(row.key);
        EXPECT_EQ(SetFails(record, row.key, row.value), row.error) << WStringToString(row.key);
        // A failed write must leave the previous value in place.
        if (*row.error) {
            EXPECT_EQ(record.GetValue(row.key), before) << "failed write changed " << WStringToString(row.key);
        }
    }
    EXPECT_EQ(record.GetValue(u"CN"), u"Иванов Иван");
    EXPECT_EQ(record.GetValue(u"OU"), UnicodeString(512, u'x'));
    EXPECT_EQ(record.GetValue(u"E"), u"ivanov@mail.ru");
    // Still 19 keys, since failed writes to unknown keys add none.
    EXPECT_EQ(record.Fields.size(), 19u);
}

TEST(Certstruct, EMailOutsideAsciiIsRefusedNotConverted) {
    CERT_PARAM record;
    struct Row {
        UnicodeString value;
        const char16_t* error;
    } rows[] = {
        {u"müller@mail.ru", u"Ошибка в поле E: Ошибка в e-mail № 1"},
        {u"ivan@почта.рф", u"Ошибка в поле E: Ошибка в доменном имени e-mail № 0"},
        {u"иван@mail.ru", u"Ошибка в поле E: Ошибка в e-mail № 0"},
        {u"a\u00A0b@mail.ru", u"Ошибка в поле E: Ошибка в e-mail № 1"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SetFails(record, u"E", row.value), row.error) << WStringToString(row.value);
        EXPECT_EQ(record.GetValue(u"E"), u"");
    }
}

// The rules apply in order, and the first failure sets err. A ".." anywhere is refused, then a
// missing '@' or one at either end. The domain must be longer than 2 characters and must not start
// or end with a dot. Domain characters are checked next, then local-part dots and characters.
TEST(Certstruct, IsValidEMailRulesInOrder) {
    struct Row {
        const char* email;
        bool valid;
        const char* error;
    } rows[] = {
        {"", true, ""},
        {"a..b@x.ru", false, "Not valid EMail-Address (..)"},
        {"ab@x..ru", false, "Not valid EMail-Address (..)"},
        {"@mail.ru", false, "@ not in EMail-Address"},
        {"ivanov@", false, "@ not in EMail-Address"},
        {"ivanov.mail.ru", false, "@ not in EMail-Address"},
        {"a@b", false, "Доменное имя должно быть больше 2-х символов"},
        {"a@bc", false, "Доменное имя должно быть больше 2-х символов"},
        {"a@.bc", false, "Доменное имя не может начинаться или заканчиваться точкой"},
        {"a@bc.", false, "Доменное имя не может начинаться или заканчиваться точкой"},
        {"a@b@c.ru", false, "Ошибка в доменном имени e-mail № 1"},
        {"a@b c.", false, "Ошибка в доменном имени e-mail № 1"},  // bad character before the dot rule
        {".ab@mail.ru", false, "e-mail не может начинаться или заканчиваться точкой"},
        {"ab.@mail.ru", false, "e-mail не может начинаться или заканчиваться точкой"},
        {"a b@mail.ru", false, "Ошибка в e-mail № 1"},
        {"a(b@mail.ru", false, "Ошибка в e-mail № 1"},
        {"ivan.ivanov+ecp@mail.rzd.ru", true, ""},
        {"!#$%&'*+-/=?^_`{|}~@a_b-c.ru", true, ""},
    };
    for (const Row& row : rows) {
        std::string err = "untouched";
        EXPECT_EQ(IsValidEMail(row.email, &err), row.valid) << row.email;
        // A valid address leaves err untouched, and an invalid one replaces it with the 1251
        // message.
        EXPECT_EQ(err, row.valid ? std::string("untouched") : Cp1251(row.error)) << row.email;
    }
    EXPECT_FALSE(IsValidEMail("@", nullptr));
}

TEST(Certstruct, DumpToDebugWritesNonEmptyFieldsInKeyOrder) {
    std::vector<std::string> lines;
    platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
    CERT_PARAM record;
    // DumpToDebug returns the number of lines written, one for each non-empty field.
    EXPECT_EQ(record.DumpToDebug(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "C - RU");
    record.SetValue(u"SNILS", u"12345678901");
    record.SetValue(u"CN", u"Иванов");
    lines.clear();
    EXPECT_EQ(record.DumpToDebug(), 3);
    // Lines read "key - value" and follow key order (C, CN, SNILS), not the order of the writes.
    // The captured lines match the UTF-8 literals directly.
    EXPECT_EQ(lines, (std::vector<std::string>{"C - RU", "CN - Иванов", "SNILS - 12345678901"}));
    // Resetting the observer keeps later output from reaching this test's lines vector after it is
    // gone.
    platform::SetDebugObserver(nullptr);
}

TEST(Certstruct, ExceptionCarriesTheMessage) {
    Exception e(u"Ошибка в поле: INN");
    EXPECT_EQ(e.Message, u"Ошибка в поле: INN");
    // what() is expected to give the message as UTF-8, the same bytes as the literal.
    EXPECT_STREQ(e.what(), "Ошибка в поле: INN");
}
