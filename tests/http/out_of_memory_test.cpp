// Both clients when memory runs out: a header that no block can hold gives the header step's code and
// text, and no allocation failing anywhere in the header and reply look-ups lets an exception out.
// Russian literals of this file are UTF-8 and become code page 1251 through Cp1251.
#include <openssl/x509v3.h>  // before the crypt32 macros (X509_NAME...), which its names must not see

#include <gtest/gtest.h>

#include "alloc_failure.h"
#include "common/Encoding.h"
#include "http_support.h"
#include "platform/kernel.h"

namespace {

using http_test::Kind;
using ulko::test::CaServer;

// A Content-Type longer than any block the tests let LocalAlloc grant (the emulator's control takes no
// more than 8 KiB of form).
const std::string kLongType = "text/plain; charset=utf-8; note=" + std::string(7000, 'a');
constexpr SIZE_T kSmallHeap = 4 * 1024;

class OutOfMemory : public testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<TAllHTTP> Answered(const std::string& contentType) {
        http_test::ScriptTyped(server, "page", "OK and more", 200, contentType);
        auto c = http_test::Make(GetParam(), false);
        EXPECT_EQ(c->Connect("127.0.0.1", server.httpPort()), 0) << c->GetLastErrorText();
        EXPECT_EQ(c->ExecuteRequest("page", HTTP_METHOD_GET, nullptr, 0), 0) << c->GetLastErrorText();
        return c;
    }
    std::string Prefix() const { return std::string(http_test::Name(GetParam())) + ": "; }
    CaServer server;
};

TEST_P(OutOfMemory, AHeaderNoBlockCanHoldGivesFourWithItsTextAndTheReplyIsStillCompared) {
    auto c = Answered(kLongType);
    platform::SetLocalAllocLimit(kSmallHeap);
    std::string value = "stale";
    const int result = c->GetHeaderByName("Content-Type", &value);
    bool starts = false;
    EXPECT_NO_THROW(starts = c->ResponseStartsWith("OK", 2));
    platform::SetLocalAllocLimit(0);
    EXPECT_EQ(result, 4);
    EXPECT_EQ(value, "");
    const std::string text = c->GetLastErrorText();
    EXPECT_EQ(text.rfind(Prefix() + "GetHeaderByName. LocalAlloc failed", 0), 0u) << text;
    EXPECT_TRUE(starts);

    ASSERT_EQ(c->GetHeaderByName("Content-Type", &value), 0) << c->GetLastErrorText();
    EXPECT_EQ(value, kLongType);
}

TEST_P(OutOfMemory, NoFailingAllocationLetsAnExceptionOutOfTheHeaderAndReplyLookUps) {
    auto c = Answered("text/plain; charset=windows-1251");
    // The arguments are short enough to need no allocation: what is counted is the client's own.
    const auto startsWith = [&] { c->ResponseStartsWith("OK", 2); };
    const auto header = [&] {
        std::string value;
        c->GetHeaderByName("Content-Type", &value);
    };
    int escaped = 0;
    const auto seen = [&](int n, bool thrown) {
        if (thrown) ADD_FAILURE() << "allocation " << n << " let an exception out";
        escaped += thrown;
    };
    http_test::ForEachFailingAllocation(startsWith, seen);
    EXPECT_GT(http_test::ForEachFailingAllocation(header, seen), 0) << "the value is copied out";
    EXPECT_EQ(escaped, 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, OutOfMemory, testing::Values(Kind::WinInet, Kind::WinHttp),
                         [](const testing::TestParamInfo<Kind>& info) { return http_test::Name(info.param); });

}  // namespace
