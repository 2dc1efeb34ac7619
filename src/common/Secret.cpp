// The wipe of texts that held a PIN.
#include "common/Secret.h"

void WipeString(std::string& text) {
    // Through a volatile pointer, so that the stores are not dropped as dead before the clear.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}

TSecretString::TSecretString(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    text.reserve(size);
    for (std::string_view part : parts) text.append(part);
}
