// Texts that hold a PIN: overwritten before their memory is let go.
#pragma once

#include <string>
#include <utility>

// Overwrites a text's bytes with zeros and empties it; the buffer stays the text's own.
void WipeString(std::string& text);

// A text that holds a PIN, wiped when it goes. It cannot be copied, so no copy outlives the wipe.
struct TSecretString {
    std::string text;
    TSecretString() = default;
    explicit TSecretString(std::string value) : text(std::move(value)) {}
    TSecretString(const TSecretString&) = delete;
    TSecretString& operator=(const TSecretString&) = delete;
    ~TSecretString() { WipeString(text); }
    // The text, or NULL when it is empty (a PIN left to the provider to ask for).
    const char* OrNull() const { return text.empty() ? nullptr : text.c_str(); }
};
