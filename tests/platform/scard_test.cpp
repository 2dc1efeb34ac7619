// SCard* over the token media: contexts, the reader list, sharing modes across handles and processes,
// a card removed between two calls.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "kernel/internal.h"
#include "platform/token_support.h"
#include "platform/win32.h"

namespace {

namespace tk = platform::token;
using ulko::test::MakeTestToken;

// A context for the test's scope.
class Context {
public:
    // A failed establish is recorded by EXPECT_EQ and leaves context_ at 0, so the destructor
    // skips the release.
    Context() { EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS); }
    ~Context() {
        if (context_) SCardReleaseContext(context_);
    }
    SCARDCONTEXT get() const { return context_; }

private:
    SCARDCONTEXT context_ = 0;
};

// Each entry ends in NUL, and the empty entry after the last one ends the list. For example,
// "A\0B\0\0" gives {"A", "B"}.
std::vector<std::string> SplitMulti(const char* multi) {
    std::vector<std::string> out;
    for (const char* p = multi; *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

// Defaults to T0 or T1 and throws away the negotiated protocol.
LONG Connect(const Context& c, const char* reader, DWORD mode, SCARDHANDLE* card, DWORD protocols = SCARD_PROTOCOL_Tx) {
    DWORD active = 0;
    return SCardConnectA(c.get(), reader, mode, protocols, card, &active);
}

class SmartCard : public testing::Test {
protected:
    void SetUp() override { ulko::test::CheapPinKeys(); }
};

// Terminal scope is refused and leaves the out value as given, and a null out gives an
// invalid-parameter error. After its one release, a context is invalid, and a second release
// fails. Neither 0 nor a process handle counts as a context.
TEST_F(SmartCard, ContextsAreCheckedAndEndOnce) {
    SCARDCONTEXT context = 0x1234;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_TERMINAL, nullptr, nullptr, &context), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(context, 0x1234u);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(0), SCARD_E_INVALID_HANDLE);
    // A kernel handle is not a context.
    HANDLE process = GetCurrentProcess();
    EXPECT_EQ(SCardIsValidContext(reinterpret_cast<SCARDCONTEXT>(process)), SCARD_E_INVALID_HANDLE);
}

TEST_F(SmartCard, NoTokenMeansNoReader) {
    Context c;
    DWORD length = 77;
    // With no token the call fails and leaves the length as given, here 77.
    EXPECT_EQ(SCardListReadersA(c.get(), nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(length, 77u);
}

// The last argument false makes a token with no card, yet its reader is still listed. Readers come
// out with "AKS" ahead of "Aktiv" even though the aktiv token was made first.
TEST_F(SmartCard, ReadersAreListedByTheSizeProtocol) {
    MakeTestToken("aktiv", "200");
    MakeTestToken("aks", "100", "", false);
    Context c;
    const char expected[] = "AKS Key 0\0Aktiv Key 0\0";  // and the closing NUL of the literal
    // sizeof gives 23 bytes: 10 for "AKS Key 0" and its NUL, 12 for "Aktiv Key 0" and its NUL, and
    // 1 for the closing NUL.
    const DWORD size = sizeof expected;

    DWORD length = 0;
    ASSERT_EQ(SCardListReadersA(c.get(), nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, size);

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    // One byte short, 22 instead of 23. The call fails, reports the 23 needed and writes nothing
    // into the buffer.
    length = size - 1;
    EXPECT_EQ(SCardListReadersA(c.get(), nullptr, buffer, &length), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, size);
    EXPECT_EQ(buffer[0], 'x');

    length = sizeof buffer;
    ASSERT_EQ(SCardListReadersA(c.get(), nullptr, buffer, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, size);
    EXPECT_EQ(std::memcmp(buffer, expected, size), 0);

    LPSTR allocated = nullptr;
    // With SCARD_AUTOALLOCATE, the buffer argument receives a pointer to new memory, freed with
    // SCardFreeMemory. A second free of the same pointer is refused.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersA(c.get(), nullptr, reinterpret_cast<LPSTR>(&allocated), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, size);
    EXPECT_EQ(SplitMulti(allocated), (std::vector<std::string>{"AKS Key 0", "Aktiv Key 0"}));
    EXPECT_EQ(SCardFreeMemory(c.get(), allocated), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(c.get(), allocated), SCARD_E_INVALID_PARAMETER);

    EXPECT_EQ(SCardListReadersA(c.get(), nullptr, buffer, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardListReadersA(0x7777, nullptr, nullptr, &length), SCARD_E_INVALID_HANDLE);
    // Context 0 is accepted and lists all readers, while a made-up nonzero context is an invalid
    // handle.
    EXPECT_EQ(SCardListReadersA(0, nullptr, nullptr, &length), SCARD_S_SUCCESS);  // no context: all readers
}

TEST_F(SmartCard, ConnectChecksItsArgumentsTheReaderAndTheCard) {
    MakeTestToken("aks", "300");
    MakeTestToken("aks", "301", "", false);
    Context c;
    struct Row {
        const char* what;
        SCARDCONTEXT context;
        const char* reader;
        DWORD mode;
        DWORD protocols;
        LONG expected;
    } rows[] = {
        {"wrong context", 0x5555, "AKS Key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_INVALID_HANDLE},
        {"no reader name", c.get(), nullptr, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_INVALID_PARAMETER},
        {"mode 0", c.get(), "AKS Key 0", 0, SCARD_PROTOCOL_Tx, SCARD_E_INVALID_VALUE},
        {"mode 4", c.get(), "AKS Key 0", 4, SCARD_PROTOCOL_Tx, SCARD_E_INVALID_VALUE},
        {"no protocol", c.get(), "AKS Key 0", SCARD_SHARE_SHARED, 0, SCARD_E_INVALID_VALUE},
        {"T=0 only", c.get(), "AKS Key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_E_PROTO_MISMATCH},
        {"unknown reader", c.get(), "AKS Key 7", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_UNKNOWN_READER},
        {"reader name case", c.get(), "aks key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_UNKNOWN_READER},
        {"empty reader shared", c.get(), "AKS Key 1", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_E_NO_SMARTCARD},
        {"empty reader exclusive", c.get(), "AKS Key 1", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, SCARD_E_NO_SMARTCARD},
    };
    // Every failing row must leave card and active exactly as they were set.
    for (const Row& row : rows) {
        SCARDHANDLE card = 0x4242;
        DWORD active = 0x4343;
        EXPECT_EQ(SCardConnectA(row.context, row.reader, row.mode, row.protocols, &card, &active), row.expected)
            << row.what;
        EXPECT_EQ(card, 0x4242u) << row.what;
        EXPECT_EQ(active, 0x4343u) << row.what;
    }
    SCARDHANDLE card = 0;
    DWORD active = 9;
    EXPECT_EQ(SCardConnectA(c.get(), "AKS Key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, nullptr, &active),
              SCARD_E_INVALID_PARAMETER);
    // Asking for T0 or T1 connects with T1, as T0 alone was refused with SCARD_E_PROTO_MISMATCH
    // above.
    ASSERT_EQ(SCardConnectA(c.get(), "AKS Key 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &active), SCARD_S_SUCCESS);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    // Disposition 7 is refused and the handle survives it. The next disconnect ends the handle, so
    // the one after that fails.
    EXPECT_EQ(SCardDisconnect(card, 7), SCARD_E_INVALID_VALUE);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

// Direct mode with no protocol opens even a reader with no card. The call reports
// SCARD_PROTOCOL_UNDEFINED and SCARD_ABSENT with a zero-length ATR.
TEST_F(SmartCard, AnEmptyReaderOpensDirectAndReportsNoCard) {
    MakeTestToken("aks", "400", "", false);
    Context c;
    SCARDHANDLE card = 0;
    DWORD active = 9;
    ASSERT_EQ(SCardConnectA(c.get(), "AKS Key 0", SCARD_SHARE_DIRECT, 0, &card, &active), SCARD_S_SUCCESS);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_UNDEFINED));
    DWORD state = 0, protocol = 9, atrLength = 32;
    BYTE atr[32];
    char name[200];
    DWORD nameLength = sizeof name;
    ASSERT_EQ(SCardStatusA(card, name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_ABSENT));
    EXPECT_EQ(atrLength, 0u);
    EXPECT_STREQ(name, "AKS Key 0");
    // The direct handle stays on the reader when the card comes.
    ASSERT_EQ(tk::SetInserted("400", true), 0u);
    ASSERT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_NE(state, static_cast<DWORD>(SCARD_ABSENT));
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(SmartCard, StatusGivesTheReaderStateProtocolAndAtrByTheSizeProtocol) {
    MakeTestToken("aktiv", "500");
    Context c;
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(c, "Aktiv Key 0", SCARD_SHARE_SHARED, &card), SCARD_S_SUCCESS);
    // 12 bytes for the name and its NUL, plus 1 for the multi-string's closing NUL, makes 13.
    const DWORD nameSize = sizeof "Aktiv Key 0" + 1;  // a multi-string

    DWORD nameLength = 0, atrLength = 0, state = 0x77, protocol = 0x77;
    // With null buffers, the lengths come back as the sizes needed.
    ASSERT_EQ(SCardStatusA(card, nullptr, &nameLength, nullptr, nullptr, nullptr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(nameLength, nameSize);
    EXPECT_EQ(atrLength, sizeof tk::FindModel("aktiv")->atr);

    char name[8];
    BYTE atr[32];
    nameLength = sizeof name;
    atrLength = sizeof atr;
    // An 8-byte name buffer is too small for 13 bytes. The whole call fails and leaves state and
    // protocol unset.
    EXPECT_EQ(SCardStatusA(card, name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameLength, nameSize);
    EXPECT_EQ(state, 0x77u);
    EXPECT_EQ(protocol, 0x77u);

    LPSTR allocatedName = nullptr;
    LPBYTE allocatedAtr = nullptr;
    nameLength = SCARD_AUTOALLOCATE;
    atrLength = SCARD_AUTOALLOCATE;
    // Name and ATR are both auto-allocated and freed separately. The ATR must equal the "aktiv"
    // model's bytes.
    ASSERT_EQ(SCardStatusA(card, reinterpret_cast<LPSTR>(&allocatedName), &nameLength, &state, &protocol,
                           reinterpret_cast<LPBYTE>(&allocatedAtr), &atrLength),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(allocatedName, "Aktiv Key 0");
    EXPECT_EQ(nameLength, nameSize);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    ASSERT_EQ(atrLength, sizeof tk::FindModel("aktiv")->atr);
    EXPECT_EQ(std::memcmp(allocatedAtr, tk::FindModel("aktiv")->atr, atrLength), 0);
    EXPECT_EQ(SCardFreeMemory(c.get(), allocatedName), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(c.get(), allocatedAtr), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardStatusA(0x999, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_INVALID_HANDLE);
}

// Token 650's metadata is cut off in the middle of a value, so it drops out of the list. Token 651
// keeps the name "AKS Key 1" rather than becoming "AKS Key 0", and "AKS Key 0" is unknown.
TEST_F(SmartCard, ATokenWithDamagedMetadataIsNoReader) {
    MakeTestToken("aks", "650");
    MakeTestToken("aks", "651");
    ulko::test::WriteFile(tk::TokenDir("650") + "/token.meta", "format=1\nserial=650\nreader=AKS K");
    Context c;
    char readers[64];
    DWORD length = sizeof readers;
    ASSERT_EQ(SCardListReadersA(c.get(), nullptr, readers, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(SplitMulti(readers), std::vector<std::string>{"AKS Key 1"});
    SCARDHANDLE card = 0;
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_SHARED, &card), SCARD_E_UNKNOWN_READER);
    ASSERT_EQ(Connect(c, "AKS Key 1", SCARD_SHARE_SHARED, &card), SCARD_S_SUCCESS);
    // Damaged while connected: the reader is gone for the handle too.
    ulko::test::WriteFile(tk::TokenDir("651") + "/token.meta", "");
    DWORD state = 0;
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_READER_UNAVAILABLE);
}

// Only inserted tokens accept a shared connect. Token 602, made with false, is listed but refused,
// which leaves two readers with a card.
TEST_F(SmartCard, TwoInsertedTokensAreTwoReadersWithACard) {
    MakeTestToken("aks", "600");
    MakeTestToken("aktiv", "601");
    MakeTestToken("aks", "602", "", false);
    Context c;
    LPSTR readers = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersA(c.get(), nullptr, reinterpret_cast<LPSTR>(&readers), &length), SCARD_S_SUCCESS);
    std::vector<std::string> withCard;
    for (const std::string& reader : SplitMulti(readers)) {
        SCARDHANDLE card = 0;
        if (Connect(c, reader.c_str(), SCARD_SHARE_SHARED, &card) == SCARD_S_SUCCESS) {
            withCard.push_back(reader);
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        }
    }
    SCardFreeMemory(c.get(), readers);
    EXPECT_EQ(withCard, (std::vector<std::string>{"AKS Key 0", "Aktiv Key 0"}));
}

// Shared handles from two contexts coexist, and exclusive or direct is refused while any shared
// handle holds the reader. Once both are gone, an exclusive handle keeps out shared and exclusive
// alike.
TEST_F(SmartCard, SharingModesAcrossHandlesOfOneProcess) {
    MakeTestToken("aks", "700");
    Context c, other;
    SCARDHANDLE a = 0, b = 0, x = 0;
    ASSERT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_SHARED, &a), SCARD_S_SUCCESS);
    ASSERT_EQ(Connect(other, "AKS Key 0", SCARD_SHARE_SHARED, &b), SCARD_S_SUCCESS);
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, &x), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_DIRECT, &x), SCARD_E_SHARING_VIOLATION);
    SCardDisconnect(a, SCARD_LEAVE_CARD);
    SCardDisconnect(b, SCARD_LEAVE_CARD);

    ASSERT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, &x), SCARD_S_SUCCESS);
    EXPECT_EQ(Connect(other, "AKS Key 0", SCARD_SHARE_SHARED, &a), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, &a), SCARD_E_SHARING_VIOLATION);
    // Releasing the context ends its handles and frees the reader.
    SCARDCONTEXT released = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &released), SCARD_S_SUCCESS);
    SCARDHANDLE held = 0;
    DWORD active = 0;
    // x is dropped first so the new context can take the reader exclusively. Releasing that
    // context then invalidates held and frees the reader for a shared connect through other.
    EXPECT_EQ(SCardDisconnect(x, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardConnectA(released, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &held, &active),
              SCARD_S_SUCCESS);
    ASSERT_EQ(SCardReleaseContext(released), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(held, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(Connect(other, "AKS Key 0", SCARD_SHARE_SHARED, &a), SCARD_S_SUCCESS);
}

TEST_F(SmartCard, AReaderHeldExclusivelyByAnotherProcessRefusesUntilItLetsGo) {
    MakeTestToken("aks", "800");
    // Through ready, the child reports whether it holds the reader exclusively. Through release,
    // the parent tells it to exit.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD active = 0;
        // '1' only when both the context and the exclusive connect succeed.
        char byte = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) == SCARD_S_SUCCESS &&
                            SCardConnectA(context, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card,
                                          &active) == SCARD_S_SUCCESS
                        ? '1'
                        : '0';
        // Exit codes 2 and 3 mark a pipe failure in the child; the parent expects 0.
        if (write(ready[1], &byte, 1) != 1) _exit(2);
        if (read(release[0], &byte, 1) != 1) _exit(3);
        // _exit skips atexit handlers and static destructors, so none of the forked copy's
        // teardown runs.
        _exit(0);  // the process's end lets the reader go
    }
    ASSERT_GT(pid, 0);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    Context c;
    SCARDHANDLE card = 0;
    // While the child holds the reader, this process is refused both shared and exclusive access.
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_SHARED, &card), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, &card), SCARD_E_SHARING_VIOLATION);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child never disconnected, so the exclusive hold ended with the process itself.
    EXPECT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_EXCLUSIVE, &card), SCARD_S_SUCCESS);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(SmartCard, ACardRemovedBetweenTwoCallsEndsItsHandleEvenWhenItComesBack) {
    MakeTestToken("aks", "900");
    Context c;
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_SHARED, &card), SCARD_S_SUCCESS);
    DWORD state = 0;
    ASSERT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));

    // Removal marks the handle for good. Status gives SCARD_W_REMOVED_CARD without writing state
    // (it stays 0x55), and reinsertion does not revive the handle.
    ASSERT_EQ(tk::SetInserted("900", false), 0u);
    state = 0x55;
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(state, 0x55u);
    ASSERT_EQ(tk::SetInserted("900", true), 0u);
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    // A handle ended by removal can still be disconnected. A new connect then works on the
    // reinserted card.
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    ASSERT_EQ(Connect(c, "AKS Key 0", SCARD_SHARE_SHARED, &card), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_S_SUCCESS);
    // A token thrown away while connected: its reader is gone.
    ASSERT_EQ(tk::DeleteToken("900"), 0u);
    EXPECT_EQ(SCardStatusA(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_E_READER_UNAVAILABLE);
}

TEST_F(SmartCard, ErrorTextsAreRussian) {
    // FORMAT_MESSAGE_FROM_SYSTEM must find each smart card code's text, converted by Utf8ToAnsi
    // and ended with CRLF. n counts the characters written without the NUL.
    Context c;  // registers the texts
    struct Row {
        LONG code;
        const char* text;
    } rows[] = {
        {SCARD_W_CHV_BLOCKED, "Число попыток ввода PIN-кода исчерпано: смарт-карта заблокирована."},
        {SCARD_E_NO_SMARTCARD, "В считывателе нет смарт-карты."},
        {SCARD_E_NO_READERS_AVAILABLE, "Не найдено ни одного считывателя смарт-карт."},
        {SCARD_W_CANCELLED_BY_USER, "Операция отменена пользователем."},
    };
    for (const Row& row : rows) {
        char buffer[512] = {};
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(row.code), 0, buffer, sizeof buffer, nullptr);
        ASSERT_GT(n, 0u) << std::hex << row.code;
        std::string text(buffer, n);
        EXPECT_EQ(text, platform::detail::Utf8ToAnsi(row.text) + "\r\n") << std::hex << row.code;
    }
}

}  // namespace
