// The wipe of texts that held a PIN.
#include "common/Secret.h"

void WipeString(std::string& text) {
    // Through a volatile pointer, so that the stores are not dropped as dead before the clear.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}
