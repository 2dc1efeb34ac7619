// The login XML: what parses, what fails, and hostile texts that must fail without reading anything.
#include <gtest/gtest.h>

#include <string>

#include "app/Func_tarvo.h"
#include "common/Encoding.h"
#include "support/test_root.h"

namespace {

// Wraps the given children in an XML declaration and a Login document element, so each case spells
// out only the fields it is about; the declaration in front shows that the parser skips it.
std::string Login(const std::string& children) { return "<?xml version=\"1.0\"?><Login>" + children + "</Login>"; }

TEST(ParseLoginInfo, FillsEveryField) {
    _TARVO_INFO rec;
    // orgType and Src are set beforehand and expected as zero afterwards, which shows that the
    // parse first clears the whole record, including fields the XML never names.
    rec.orgType = 3;
    rec.Src = 9;
    // Only the FIO text is turned into code page 1251, because the parser takes the module's 8-bit
    // text as it comes; the numeric fields are plain ASCII either way.
    std::string xml = Login(Cp1251("<FIO>Иванов Иван</FIO>") +
                            "<ID>42</ID><RW_ID>17</RW_ID><ORG_ID>-5</ORG_ID><INN>7708503727</INN>"
                            "<KPP>770801001</KPP><TestTARVO>2</TestTARVO><IsOmra>1</IsOmra>");
    ASSERT_TRUE(ParseLoginInfo(xml.c_str(), &rec));
    EXPECT_EQ(Cp1251("Иванов Иван"), rec.FIO);
    EXPECT_EQ(42, rec.ID);
    EXPECT_EQ(17, rec.RW_ID);
    EXPECT_EQ(-5, rec.ORG_ID);
    EXPECT_EQ("7708503727", rec.INN);
    EXPECT_EQ("770801001", rec.KPP);
    // TestTARVO holds 2 here and still reads as true.
    EXPECT_TRUE(rec.TestTARVO);
    EXPECT_TRUE(rec.IsOmra);
    EXPECT_EQ(0, rec.orgType) << "the parser clears the whole record";
    EXPECT_EQ(0, rec.Src);
}

TEST(ParseLoginInfo, OptionalElementsMayBeAbsentOrEmpty) {
    struct Row {
        const char* name;
        std::string children;
    } rows[] = {
        {"absent", "<FIO>A</FIO><ID>1</ID><IsOmra>0</IsOmra>"},
        {"empty", "<FIO>A</FIO><ID>1</ID><RW_ID/><ORG_ID></ORG_ID><INN/><KPP></KPP><IsOmra>0</IsOmra>"},
        {"other order, comments", "<IsOmra>0</IsOmra><!-- x --><ID> 1 </ID><FIO>A</FIO>"},
    };
    for (const Row& row : rows) {
        _TARVO_INFO rec;
        // This value is left over in the record before the parse; expecting "" afterwards shows
        // that an absent or empty optional element gets the cleared default, not the earlier
        // value.
        rec.INN = "left over";
        ASSERT_TRUE(ParseLoginInfo(Login(row.children).c_str(), &rec)) << row.name;
        // ID is 1 in every row, including " 1 " with blanks in the third row, so whitespace around
        // a number is accepted and element order and comments do not matter.
        EXPECT_EQ(1, rec.ID) << row.name;
        EXPECT_EQ(0, rec.RW_ID) << row.name;
        EXPECT_EQ(0, rec.ORG_ID) << row.name;
        EXPECT_EQ("", rec.INN) << row.name;
        EXPECT_EQ("", rec.KPP) << row.name;
        EXPECT_FALSE(rec.TestTARVO) << row.name;
        EXPECT_FALSE(rec.IsOmra) << row.name;
    }
}

// Only the children are looked up, so a document element of any name is accepted.
TEST(ParseLoginInfo, DocumentElementNameIsNotCompared) {
    _TARVO_INFO rec;
    ASSERT_TRUE(ParseLoginInfo("<Anything><FIO>B</FIO><ID>2</ID><IsOmra>1</IsOmra></Anything>", &rec));
    EXPECT_EQ("B", rec.FIO);
}

// Element names are compared whole, prefix included: x:ID is not ID, so the first row takes 1 from
// the plain ID and the second fails because the required ID is missing; an undeclared prefix is
// not rejected, and a default namespace does not hide plain names.
TEST(ParseLoginInfo, PrefixedElementsAreOtherElements) {
    struct Row {
        const char* name;
        std::string xml;
        bool ok;
        std::int32_t id;
    } rows[] = {
        {"prefixed ID before the plain one",
         "<Login xmlns:x=\"urn:x\"><x:ID>7</x:ID><FIO>A</FIO><ID>1</ID><IsOmra>0</IsOmra></Login>", true, 1},
        {"only a prefixed ID", "<Login xmlns:x=\"urn:x\"><x:ID>7</x:ID><FIO>A</FIO><IsOmra>0</IsOmra></Login>", false, 0},
        {"undeclared prefix", "<Login><y:ID>7</y:ID><FIO>A</FIO><ID>2</ID><IsOmra>0</IsOmra></Login>", true, 2},
        {"default namespace", "<Login xmlns=\"urn:d\"><FIO>A</FIO><ID>3</ID><IsOmra>0</IsOmra></Login>", true, 3},
    };
    for (const Row& row : rows) {
        _TARVO_INFO rec;
        // The ID is checked only when the parse succeeds, because a failed parse may leave fields
        // it had already read.
        EXPECT_EQ(row.ok, ParseLoginInfo(row.xml.c_str(), &rec)) << row.name;
        if (row.ok) {
            EXPECT_EQ(row.id, rec.ID) << row.name;
        }
    }
}

TEST(ParseLoginInfo, DeclaredEncodingIsNotApplied) {
    // The module's text is already code page 1251 characters; a declaration does not re-decode them.
    _TARVO_INFO rec;
    std::string xml = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><L>" + Cp1251("<FIO>Пётр</FIO>") +
                      "<ID>3</ID><IsOmra>1</IsOmra></L>";
    ASSERT_TRUE(ParseLoginInfo(xml.c_str(), &rec));
    // The expected bytes are the same 1251 bytes that went in; re-decoding them as windows-1251
    // would have changed the Cyrillic.
    EXPECT_EQ(Cp1251("Пётр"), rec.FIO);
}

TEST(ParseLoginInfo, Failures) {
    // 2 << 20 is 2,097,152 blanks after the document element; trailing whitespace is otherwise
    // legal XML, so the "too large" row can fail only on its size.
    const std::string big(2 << 20, ' ');
    struct Row {
        const char* name;
        std::string xml;
    } rows[] = {
        {"empty text", ""},
        {"not XML", "FIO=A;ID=1"},
        {"not well-formed", "<Login><FIO>A</FIO><ID>1</ID><IsOmra>1</IsOmra>"},
        {"two document elements", "<a/><b/>"},
        {"only a declaration", "<?xml version=\"1.0\"?>"},
        {"FIO missing", Login("<ID>1</ID><IsOmra>1</IsOmra>")},
        {"ID missing", Login("<FIO>A</FIO><IsOmra>1</IsOmra>")},
        {"IsOmra missing", Login("<FIO>A</FIO><ID>1</ID>")},
        {"ID empty", Login("<FIO>A</FIO><ID></ID><IsOmra>1</IsOmra>")},
        {"IsOmra empty", Login("<FIO>A</FIO><ID>1</ID><IsOmra/>")},
        {"TestTARVO empty", Login("<FIO>A</FIO><ID>1</ID><TestTARVO/><IsOmra>1</IsOmra>")},
        {"ID not a number", Login("<FIO>A</FIO><ID>1a</ID><IsOmra>1</IsOmra>")},
        {"ID overflows", Login("<FIO>A</FIO><ID>4294967297</ID><IsOmra>1</IsOmra>")},
        {"RW_ID not a number", Login("<FIO>A</FIO><ID>1</ID><RW_ID>x</RW_ID><IsOmra>1</IsOmra>")},
        {"FIO holds elements", Login("<FIO><b>A</b></FIO><ID>1</ID><IsOmra>1</IsOmra>")},
        {"element nested one deeper", "<r><Login><FIO>A</FIO><ID>1</ID><IsOmra>1</IsOmra></Login></r>"},
        {"undeclared entity", Login("<FIO>&nobody;</FIO><ID>1</ID><IsOmra>1</IsOmra>")},
        {"too large", Login("<FIO>A</FIO><ID>1</ID><IsOmra>1</IsOmra>") + big},
    };
    // The rows include an ID of 4294967297, which is 2^32 + 1 and would wrap to 1 if truncated to
    // 32 bits. They also include empty required elements and an empty TestTARVO, which fail even
    // though an absent TestTARVO passes.
    for (const Row& row : rows) {
        _TARVO_INFO rec;
        EXPECT_FALSE(ParseLoginInfo(row.xml.c_str(), &rec)) << row.name;
    }
    // A null text and a null record each give false instead of being dereferenced.
    _TARVO_INFO rec;
    EXPECT_FALSE(ParseLoginInfo(nullptr, &rec));
    EXPECT_FALSE(ParseLoginInfo("<a/>", nullptr));
}

// FIO and ID come before the bad RW_ID and keep their values; IsOmra follows it and keeps its
// cleared false, so no field after the failing one is filled.
TEST(ParseLoginInfo, FailureKeepsWhatWasRead) {
    _TARVO_INFO rec;
    EXPECT_FALSE(ParseLoginInfo(Login("<FIO>A</FIO><ID>7</ID><RW_ID>bad</RW_ID><IsOmra>1</IsOmra>").c_str(), &rec));
    EXPECT_EQ("A", rec.FIO);
    EXPECT_EQ(7, rec.ID);
    EXPECT_FALSE(rec.IsOmra);
}

TEST(ParseLoginInfo, EntitiesAreNeverExpandedNorFetched) {
    std::string secret = ulko::test::Mapped("C:\\secret.txt");
    ulko::test::WriteFile(secret, "SECRET-MARKER");
    std::string dtdFile = ulko::test::Mapped("C:\\evil.dtd");
    ulko::test::WriteFile(dtdFile, "<!ENTITY leak SYSTEM \"file://" + secret + "\">");
    // Eight levels a to h, each made of ten references to the level below: a has 10 characters, b
    // 100, and so on, so &h; would expand to 10^8 characters.
    const std::string laughs =
        "<!DOCTYPE L [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>";
    struct Row {
        const char* name;
        std::string xml;
    } rows[] = {
        {"external entity from a file",
         "<!DOCTYPE L [<!ENTITY leak SYSTEM \"file://" + secret + "\">]><L><FIO>&leak;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
        {"external entity over the network",
         "<!DOCTYPE L [<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]><L><FIO>&net;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
        {"external DTD subset",
         "<!DOCTYPE L SYSTEM \"file://" + dtdFile + "\"><L><FIO>&leak;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
        {"parameter entity",
         "<!DOCTYPE L [<!ENTITY % p SYSTEM \"file://" + dtdFile + "\"> %p;]><L><FIO>&leak;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
        {"internal entity", "<!DOCTYPE L [<!ENTITY n \"Name\">]><L><FIO>&n;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
        {"entity expansion bomb", laughs + "<L><FIO>&h;</FIO><ID>1</ID><IsOmra>1</IsOmra></L>"},
    };
    for (const Row& row : rows) {
        _TARVO_INFO rec;
        EXPECT_FALSE(ParseLoginInfo(row.xml.c_str(), &rec)) << row.name;
        // The record must hold neither the marker file's text nor anything else. Even the plain
        // internal entity row expects an empty FIO, so entity references are refused rather than
        // resolved.
        EXPECT_EQ(std::string::npos, rec.FIO.find("SECRET")) << row.name;
        EXPECT_EQ("", rec.FIO) << row.name;
    }
}

TEST(ParseLoginInfo, DeepNestingFailsWithoutCrash) {
    std::string xml;
    // 100000 nested open tags that are never closed; the call must return false rather than
    // exhaust the stack.
    for (int i = 0; i < 100000; ++i) xml += "<a>";
    _TARVO_INFO rec;
    EXPECT_FALSE(ParseLoginInfo(xml.c_str(), &rec));
}

TEST(LoginRecord, ResetAndClear) {
    _TARVO_INFO rec;
    EXPECT_EQ("", rec.FIO);
    rec.ID = 5;
    rec.IsOmra = true;
    rec.orgType = 2;
    // A fresh record has an empty FIO, but Reset sets "unknown" and zeroes ID, IsOmra and orgType,
    // so these are two distinct empty states.
    rec.Reset();
    EXPECT_EQ("unknown", rec.FIO);
    EXPECT_EQ(0, rec.ID);
    EXPECT_FALSE(rec.IsOmra);
    EXPECT_EQ(0, rec.orgType);
}

// Traced through ApplyOrganisationRules: orgType 0 leaves ORG_ID 1 and non-staff as they are;
// orgType 1 turns ORG_ID 1 into 118886 and marks the user staff; orgType -1 with 72879 and orgType
// 2 with 398303 keep the ID and mark staff; orgType 3 keeps a record that is already staff.
TEST(OrganisationRules, Table) {
    struct Row {
        int orgType;
        std::int32_t orgId;
        bool isOmra;
        std::int32_t wantOrgId;
        bool wantOmra;
    } rows[] = {
        {0, 1, false, 1, false},     {1, 1, false, 118886, true}, {-1, 72879, false, 72879, true},
        {2, 398303, false, 398303, true}, {3, 5, true, 5, true},
    };
    for (const Row& row : rows) {
        _TARVO_INFO rec;
        rec.orgType = row.orgType;
        rec.ORG_ID = row.orgId;
        rec.IsOmra = row.isOmra;
        ApplyOrganisationRules(&rec);
        EXPECT_EQ(row.wantOrgId, rec.ORG_ID) << row.orgType << "/" << row.orgId;
        EXPECT_EQ(row.wantOmra, rec.IsOmra) << row.orgType << "/" << row.orgId;
    }
}

}  // namespace
