// No heap buffer that held a PIN goes back to the allocator unwiped. The test binary's sized
// operator delete, which the standard containers free through, looks for the watched PIN in each block
// it is given while a watch is on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "app/InstallCert.h"
#include "app/TestSign.h"
#include "platform/crypt_support.h"

namespace {

using namespace ulko::test;

std::atomic<bool> g_watching{false};
char g_watched[32];
std::size_t g_watchedSize = 0;
std::atomic<int> g_unwiped{0};

// Counts the blocks freed with the PIN in them while it lives.
class PinWatch {
public:
    explicit PinWatch(const std::string& pin) {
        g_watchedSize = pin.copy(g_watched, sizeof g_watched);
        g_unwiped = 0;
        g_watching = true;
    }
    ~PinWatch() { g_watching = false; }
    int Unwiped() const { return g_unwiped; }
};

// Answers every box with OK and keeps none of their texts, so that the only copies are the program's.
class OkPrompts : public TPrompts {
public:
    int InsertToken(const std::string&) override { return 1; }
    int Pin(const std::string&, const std::string&, std::string*, std::string*) override { return 1; }
    int CheckedPin(const std::string&, HCRYPTPROV, DWORD, std::string*, std::string*) override { return 1; }
    int Message(const std::string& text, const std::string&, UINT) override {
        if (text.find(std::string_view(g_watched, g_watchedSize)) != std::string::npos) ++shownPin;
        return IDOK;
    }
    std::string ChooseFolder(const std::string&) override { return ""; }
    int shownPin = 0;
};

class PinCopies : public CspTest {};

// The new PIN's box joins three texts around the PIN; the sheet itself is not printed here (the dialog
// is cancelled), so the box is the only place the PIN goes.
TEST_F(PinCopies, TheNewPinsBoxFreesNoBufferThatHeldIt) {
    CheapPinKeys("print.dialog_answer = cancel\n");
    const std::string pin = "7304918265";
    OkPrompts prompts;
    {
        PinWatch watch(pin);
        EXPECT_FALSE(PrintPINSheet("TS0001", pin, &prompts));
        EXPECT_EQ(watch.Unwiped(), 0);
    }
    EXPECT_EQ(prompts.shownPin, 1);
}

// The installation is handed the workflow's PIN itself: the secret type cannot be copied, so no copy
// of it is left in a parameter or a lambda.
TEST(InstallCertPin, TheInstallationTakesTheWorkflowsPinByReference) {
    static_assert(!std::is_copy_constructible_v<TSecretString>);
    static_assert(std::is_invocable_r_v<int, TInstallCertFn, TAllHTTP*, std::string, _TARVO_INFO*,
                                        const TSecretString&, std::string*>);
    static_assert(!std::is_invocable_v<TInstallCertFn, TAllHTTP*, std::string, _TARVO_INFO*, std::string,
                                       std::string*>);
    const TSecretString joined{"a", std::string(40, 'b'), "c"};
    EXPECT_EQ(joined.text, "a" + std::string(40, 'b') + "c");
}

}  // namespace

// Only the sized form is replaced: it gives the block on to the plain one, which stays the runtime's (the
// sanitizer's too), so that every block still goes back to the allocator it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsized-deallocation"
void operator delete(void* block, std::size_t size) noexcept {
    if (g_watching.load(std::memory_order_relaxed) && block && g_watchedSize && size >= g_watchedSize &&
        memmem(block, size, g_watched, g_watchedSize))
        ++g_unwiped;
    ::operator delete(block);
}
#pragma GCC diagnostic pop
