// The reader search over token media: one card, none, two, a reader held by someone else.
// Russian literals are UTF-8 here and reach the code under test through Cp1251.
#include "pki/Func_scard.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "token/token.h"
#include "platform/win32.h"

namespace {

namespace tk = platform::token;

// inserted decides whether the card sits in its reader. Tokens get reader numbers in creation
// order, so serial "10" becomes "AKS Key 0" and "11" becomes "AKS Key 1".
void MakeToken(const char* model, const std::string& serial, bool inserted) {
    tk::MakeOptions options;
    options.inserted = inserted;
    tk::TokenInfo info;
    ASSERT_EQ(tk::MakeToken(*tk::FindModel(model), serial, options, &info), 0u) << serial;
}

// This is the text expected when more than one reader holds a card.
const std::string kTwoCards =
    Cp1251("Обнаружено несколько карт. Извлеките все лишние карты, а затем попробуйте заново.");

TEST(FindCardReader, FindsTheOneCardWhateverTheOrderAndLeavesNoText) {
    struct Row {
        const char* what;
        bool firstInserted;
        bool secondInserted;
        LONG result;
        const char* reader;
        const std::string* err;
    } rows[] = {
        {"card in the first reader", true, false, 0, "AKS Key 0", nullptr},
        {"card in the second reader", false, true, 0, "AKS Key 1", nullptr},
        {"no card", false, false, 0, "", nullptr},
        {"two cards", true, true, -1, "AKS Key 0", &kTwoCards},
    };
    // Both tokens are deleted first, so every row starts again at reader 0. With two cards the
    // result is -1, the reader is the first one found and this text is set. With no card the
    // result is 0, with no reader and no text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tk::DeleteToken("10");
        tk::DeleteToken("11");
        MakeToken("aks", "10", row.firstInserted);
        MakeToken("aks", "11", row.secondInserted);
        std::string reader, err;
        EXPECT_EQ(FindCardReader(&reader, &err), row.result);
        EXPECT_EQ(reader, row.reader);
        // An empty reader refuses the shared connect and answers the direct one: that refusal is
        // no failure of the search.
        EXPECT_EQ(err, row.err ? *row.err : std::string());
    }
    tk::DeleteToken("10");
    tk::DeleteToken("11");
}

// No token was made, so there are no readers at all. The result is SCARD_E_NO_READERS_AVAILABLE,
// the reader stays empty and the text is fixed.
TEST(FindCardReader, NoReaderAtAll) {
    std::string reader, err;
    EXPECT_EQ(FindCardReader(&reader, &err), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(err, "Reader is not in groups.");
    EXPECT_EQ(reader, "");
}

// Holds a user-scope smart-card context for the length of one test. A failure to establish it is
// recorded as a test failure, not thrown.
class Context {
public:
    Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS); }
    ~Context() { SCardReleaseContext(context_); }
    SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

// An empty reader refuses the shared connect but accepts the exclusive one. That gives success
// with SCARD_ABSENT, while the text of the shared refusal is kept. An unknown reader fails both
// connects and returns the exclusive connect's code, leaving the state untouched.
TEST(IsCardInReader, EmptyReaderAnswersTheDirectConnectAndKeepsTheSharedRefusal) {
    MakeToken("aktiv", "20", false);
    Context c;
    DWORD state = 0xdeadbeef;
    std::string err;
    EXPECT_EQ(IsCardInReader(c.get(), "Aktiv Key 0", &state, &err), SCARD_S_SUCCESS);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));
    EXPECT_EQ(err.rfind("Failed SCardConnect with SCARD_SHARE_SHARED", 0), 0u) << err;

    state = 0xdeadbeef;
    err.clear();
    EXPECT_EQ(IsCardInReader(c.get(), "Nobody 9", &state, &err), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(state, 0xdeadbeefu);
    EXPECT_EQ(err.rfind("Failed SCardConnect with SCARD_SHARE_EXCLUSIVE", 0), 0u) << err;
}

// This test's own exclusive connect holds "AKS Key 1", so the search cannot test that reader. It
// returns the sharing-violation code, and once the handle is released the same search finds the
// card.
TEST(FindReaderWithCard, ReaderHeldExclusivelyIsPassedOverWithItsCode) {
    MakeToken("aks", "30", false);
    MakeToken("aks", "31", true);
    Context c;
    SCARDHANDLE held = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(c.get(), "AKS Key 1", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, &held, &protocol),
              SCARD_S_SUCCESS);
    std::string reader, err;
    // The first reader is empty, the last cannot be tested: its code, no reader, no text.
    EXPECT_EQ(FindReaderWithCard(c.get(), &reader, &err), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(reader, "");
    EXPECT_EQ(err, "");

    ASSERT_EQ(SCardDisconnect(held, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(FindReaderWithCard(c.get(), &reader, &err), SCARD_S_SUCCESS);
    EXPECT_EQ(reader, "AKS Key 1");
}

// The list starts with "stale" and ends with only the two readers. An invalid context empties the
// list, returns SCARD_E_INVALID_HANDLE and writes the fixed text.
TEST(ListCardReaders, EmptiesTheListFirst) {
    MakeToken("aks", "40", true);
    MakeToken("aktiv", "41", false);
    Context c;
    std::vector<std::string> readers{"stale"};
    std::string err;
    EXPECT_EQ(ListCardReaders(c.get(), &readers, &err), SCARD_S_SUCCESS);
    EXPECT_EQ(readers, (std::vector<std::string>{"AKS Key 0", "Aktiv Key 0"}));
    EXPECT_EQ(ListCardReaders(0x4242, &readers, &err), SCARD_E_INVALID_HANDLE);
    EXPECT_TRUE(readers.empty());
    EXPECT_EQ(err, "Failed SCardListReaders");
}

}  // namespace
