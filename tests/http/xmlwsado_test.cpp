// Reply bodies as recordsets over the rowset fixtures: the reader's error texts, the fields as the wizard
// reads them, and bodies from a hostile server that must read nothing and end quickly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/Encoding.h"
#include "common/IDispatchLib.h"
#include "http/Xmlwsado.h"
#include "platform/kernel/debug.h"
#include "support/test_root.h"

namespace {

// Reads a fixture from the rowset directory byte for byte, so the reader sees the file's own code
// page and line endings.
std::string Fixture(const std::string& name) {
    std::ifstream in(std::string(ULKO_FIXTURES) + "/rowset/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// COM is initialized for the recordsets of each test, and each test has a TempRoot of its own.
class Xmlwsado : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
    ulko::test::TempRoot root_;
};

// A field of the current record as the wizard's data set reads it: text in the ANSI code page, or
// "<NULL>".
std::string FieldText(TMyComPtr& rs, const char16_t* name) {
    // A null field gives the marker before ToString is tried, so a failed conversion is reported
    // only for present values.
    TVAR_ARGS args;
    args.Add(Variant(UnicodeString(name)));
    Variant v = rs.GetProperty(u"Collect", &args);
    if (v.IsNull()) return "<NULL>";
    AnsiString text;
    EXPECT_TRUE(v.ToString(&text));
    return text;
}

// A row with no first value checks only the record count, and one with no second value reads only
// the first record; values are compared in code page 1251.
TEST_F(Xmlwsado, FixturesReadAsTheWizardReadsThem) {
    struct Row {
        const char* fixture;
        int records;
        const char16_t* field;
        const char* first;   // the field on the first record, UTF-8 in the source
        const char* second;  // and on the second
    };
    const Row rows[] = {
        {"one_user.xml", 1, u"CN", "Иванов Иван Иванович", nullptr},
        {"one_user.xml", 1, u"N", "17", nullptr},
        {"two_users.xml", 2, u"CN", "Петров Пётр", "Сидорова Анна"},
        {"two_users.xml", 2, u"T", "Начальник", ""},
        {"two_users.xml", 2, u"Org Name", "ОАО «Дорога»", "Ёлка"},
        {"two_users.xml", 2, u"P_V_D", "02.01.2010 3:04:05", "<NULL>"},
        {"one_user.xml", 1, u"P_V_D", "21.05.2004", nullptr},
        {"no_rows.xml", 0, u"CN", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        const std::u16string field(row.field);
        // The field names are ASCII, so narrowing each UTF-16 unit is enough for the trace.
        SCOPED_TRACE(std::string(row.fixture) + " " + std::string(field.begin(), field.end()));
        // Set non-empty so that the check below proves a successful read clears the error text.
        std::string err = "stale";
        Recordset* made = RecordsetFromXML(Fixture(row.fixture), &err);
        ASSERT_NE(made, nullptr) << err;
        EXPECT_EQ(err, "");
        TMyComPtr rs;
        TMyComPtr::Attach(&rs, made);
        made->Release();
        int count = -1;
        EXPECT_TRUE(rs.GetProperty(u"RecordCount").ToInt(&count));
        EXPECT_EQ(count, row.records);
        if (!row.first) continue;
        std::string first = FieldText(rs, row.field);
        EXPECT_EQ(first, Cp1251(row.first));
        if (!row.second) continue;
        rs.CallMethod(u"MoveNext");
        EXPECT_EQ(FieldText(rs, row.field), Cp1251(row.second));
    }
}

// Empty input, a page that is not XML, a declaration the check turns down, cut XML, a rowset
// without schema and a null object each give their own text, some with the parser's or ADO's
// message after a fixed start.
TEST_F(Xmlwsado, RepliesThatAreNotRowsetsGiveThePartsTexts) {
    std::string err;
    EXPECT_EQ(RecordsetFromXMLEx("", 0, &err), nullptr);
    EXPECT_EQ(err, Cp1251("RecordsetFromXMLEx. Передан пустой блок данных"));

    // The page is longer than 1024 bytes, so the error text is its first 1024 bytes, while the
    // shorter body below comes back whole.
    std::string page = "<html><body>" + std::string(3000, 'x') + "</body></html>";
    EXPECT_EQ(RecordsetFromXML(page, &err), nullptr);
    EXPECT_EQ(err, page.substr(0, 1024));
    EXPECT_EQ(RecordsetFromXML("<?xml version=\"1.0\"?><xml/>", &err), nullptr);  // the other quotes
    EXPECT_EQ(err, "<?xml version=\"1.0\"?><xml/>");

    const std::string one = Fixture("one_user.xml");
    // Half the fixture ends mid-document; the text has the parser's message after the prefix,
    // hence the length check.
    EXPECT_EQ(RecordsetFromXML(one.substr(0, one.size() / 2), &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("CheckXML. Ошибка разбора XML: "), 0), 0u) << err;
    EXPECT_GT(err.size(), Cp1251("CheckXML. Ошибка разбора XML: ").size());

    // The length is the body: a NUL inside it is no end, and the check sees what is opened.
    std::string withNul = one;
    withNul.insert(one.find("<rs:data>"), std::string("\0", 1));
    EXPECT_EQ(RecordsetFromXMLEx(withNul.data(), static_cast<int>(withNul.size()), &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("CheckXML. Ошибка разбора XML: "), 0), 0u) << err;
    // A body cut short of its terminator is read to its length only.
    std::string cut = Fixture("no_rows.xml");
    // The copy has no terminating NUL after its last byte, so the reader gets exactly the
    // fixture's bytes and nothing past the given length.
    std::vector<char> exact(cut.begin(), cut.end());
    Recordset* made = RecordsetFromXMLEx(exact.data(), static_cast<int>(exact.size()), &err);
    ASSERT_NE(made, nullptr) << err;
    made->Release();

    // The fixture passes the XML check but cannot be opened as a recordset, so ADO's message comes
    // under the OpenRS prefix.
    EXPECT_EQ(RecordsetFromXML(Fixture("no_schema.xml"), &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("OpenRS. Ошибка получения объекта RecordSet.\r\nДоп. инфо: Open. Ошибка в ADODB.Recordset: "), 0), 0u) << err;

    EXPECT_EQ(OpenRS(nullptr, &err), nullptr);
    EXPECT_EQ(err, Cp1251("OpenRS. Ошибка входных данных. IUnknown empty."));
}

// The body is cut before P_SN=, so it still holds the name; the log must give its length as "<n>
// bytes" but show neither the name nor xmlns:rs, which lies past the logged start.
TEST_F(Xmlwsado, AFailedCheckLogsOnlyTheLengthAndTheStart) {
    std::vector<std::string> lines;
    platform::SetDebugObserver([&](const std::string& line) { lines.push_back(line); });
    std::string body = Fixture("one_user.xml");
    body.resize(body.find("P_SN="));  // cut inside the record, after the name
    std::string err;
    EXPECT_EQ(RecordsetFromXML(body, &err), nullptr);
    // Removed before the lines are examined, so later logging no longer reaches the vector
    // captured by reference.
    platform::SetDebugObserver(nullptr);
    bool logged = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Иванов"), std::string::npos) << line;
        EXPECT_EQ(line.find("xmlns:rs"), std::string::npos) << line;  // past the first characters
        if (line.find(std::to_string(body.size()) + " bytes") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged);
}

// A loopback port that counts the connections it was asked for.
class Listener {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, read back by getsockname; the
    // socket listens but never accepts.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    // A listening socket is readable once a connection waits in its backlog; poll waits 100 ms.
    // Nothing accepts, so a connection once made keeps this true for every later body.
    bool Connected() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(Xmlwsado, EntitiesAreNeverFetchedNorExpanded) {
    const std::string secret = root_.base() + "/secret.txt";
    std::ofstream(secret) << "SECRET-CONTENT";
    // Non-blocking, so read returns -1 at once when no open or access of the file was seen, which
    // the check below counts as nothing read.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    Listener port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port.port()) + "/x";

    const std::string head =
        "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882' xmlns:rs='urn:schemas-microsoft-com:rowset' "
        "xmlns:z='#RowsetSchema'><s:Schema><s:ElementType name='row'><s:AttributeType name='CN'/></s:ElementType>"
        "</s:Schema><rs:data>";
    // Eleven levels over a0, each ten references to the one below: a0 is 2 bytes, a1 20, a11
    // 2·10^11 bytes, far beyond what an expanding parser can produce within the time limit.
    std::string laughs = "<!ENTITY a0 'ha'>";
    for (int i = 1; i < 12; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " '" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";";
            return s;
        }() + "'>";
    // After the accepted beginning, since a reply must start so to be parsed at all.
    auto body = [&](const std::string& dtd, const std::string& row) {
        return "<?xml version='1.0'?><!DOCTYPE xml [" + dtd + "]>" + head + row + "</rs:data></xml>";
    };
    // External general entities by file URL, plain path and HTTP to the listener, parameter
    // entities by file and HTTP, an external DTD subset, and the nested entities in an attribute
    // and in content.
    const std::string bodies[] = {
        body("<!ENTITY e SYSTEM 'file://" + secret + "'>", "<z:row CN='x'/>&e;"),
        body("<!ENTITY e SYSTEM '" + secret + "'>", "<z:row CN='x'>&e;</z:row>"),
        body("<!ENTITY e SYSTEM '" + url + "'>", "<z:row CN='x'/>&e;"),
        body("<!ENTITY % p SYSTEM 'file://" + secret + "'> %p;", "<z:row CN='x'/>"),
        body("<!ENTITY % p SYSTEM '" + url + "'> %p;", "<z:row CN='x'/>"),
        "<?xml version='1.0'?><!DOCTYPE xml SYSTEM '" + url + "'>" + head + "<z:row CN='x'/></rs:data></xml>",
        body(laughs, "<z:row CN='&a11;'/>"),
        body(laughs, "<z:row CN='x'>&a11;</z:row>"),
    };
    for (const std::string& xml : bodies) {
        // Skips about the length of the shared declaration so the trace starts near the DTD.
        SCOPED_TRACE(xml.substr(20, 120));
        const auto start = std::chrono::steady_clock::now();
        std::string err;
        Recordset* made = RecordsetFromXML(xml, &err);
        EXPECT_EQ(made, nullptr);
        if (made) made->Release();
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        char events[4096];
        EXPECT_LE(read(watch, events, sizeof events), 0) << "the entity's file was opened";
        EXPECT_FALSE(port.Connected()) << "the entity's address was asked for";
    }
    close(watch);
}

TEST_F(Xmlwsado, TwentyMegabyteRepliesEndWithoutHarm) {
    const std::string one = Fixture("one_user.xml");
    // rowEnd takes in the two characters of "/>", so row is the fixture's first record exactly,
    // closed as an empty element.
    const std::size_t rowAt = one.find("<z:row"), rowEnd = one.find("/>", rowAt) + 2;
    const std::string row = one.substr(rowAt, rowEnd - rowAt) + "\n";
    std::string big = one.substr(0, rowAt);
    std::size_t rows = 0;
    while (big.size() < 20u * 1024 * 1024) big += row, ++rows;
    big += one.substr(rowEnd);
    std::string err;
    // A parser that slows to a crawl on this is caught by the test's own time-out under ctest.
    Recordset* made = RecordsetFromXML(big, &err);
    ASSERT_NE(made, nullptr) << err.substr(0, 300);
    TMyComPtr rs;
    TMyComPtr::Attach(&rs, made);
    made->Release();
    int count = 0;
    EXPECT_TRUE(rs.GetProperty(u"RecordCount").ToInt(&count));
    EXPECT_EQ(static_cast<std::size_t>(count), rows);

    // Twenty megabytes that never close an element, and one attribute value of that size.
    std::string open = "<xml " + std::string(20u * 1024 * 1024, 'a');
    // An unclosed start tag must fail at the XML check rather than be read.
    EXPECT_EQ(RecordsetFromXML(open, &err), nullptr);
    EXPECT_EQ(err.rfind(Cp1251("CheckXML. Ошибка разбора XML: "), 0), 0u);
    // One 20 MiB attribute value inside an otherwise whole rowset must give no recordset; its
    // error text is not checked.
    std::string value = one.substr(0, rowAt) + "<z:row CN='" + std::string(20u * 1024 * 1024, 'b') + "'/>" + one.substr(rowEnd);
    EXPECT_EQ(RecordsetFromXML(value, &err), nullptr);
}

}  // namespace
