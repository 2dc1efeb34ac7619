// Texts that hold a PIN: overwritten before their memory is let go.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Overwrites a text's bytes with zeros and empties it; the buffer stays the text's own.
void WipeString(std::string& text);

// A text that holds a PIN, wiped when it goes. It cannot be copied, so no copy outlives the wipe.
struct TSecretString {
    std::string text;
    TSecretString() = default;
    explicit TSecretString(std::string value) : text(std::move(value)) {}
    // The parts joined in one buffer sized for them all: a text joined with + moves its parts into
    // ever larger buffers and frees the ones that held the PIN without a wipe.
    TSecretString(std::initializer_list<std::string_view> parts);
    TSecretString(const TSecretString&) = delete;
    TSecretString& operator=(const TSecretString&) = delete;
    ~TSecretString() { WipeString(text); }
    // The text, or NULL when it is empty (a PIN left to the provider to ask for).
    const char* OrNull() const { return text.empty() ? nullptr : text.c_str(); }
};
