// Texts that held a PIN are overwritten before their memory is let go.
#include "common/Secret.h"

#include <gtest/gtest.h>

#include <string>

// The bytes are zeroed in the text's own buffer (clear alone would leave them there), for a short text
// held inside the string and a long one on the heap alike.
TEST(WipeString, ZeroesTheBufferItKeeps) {
    for (std::string text : {std::string("1234"), std::string(40, '7')}) {
        const std::size_t size = text.size();
        const char* bytes = text.data();
        WipeString(text);
        EXPECT_TRUE(text.empty());
        ASSERT_EQ(text.data(), bytes) << "the buffer is kept, so the check reads the wiped bytes";
        for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], '\0') << "byte " << i << " of " << size;
    }
}

TEST(TSecretString, GivesNullForAnEmptyText) {
    TSecretString none;
    EXPECT_EQ(none.OrNull(), nullptr);
    const TSecretString pin(std::string("1234"));
    EXPECT_STREQ(pin.OrNull(), "1234");
}
