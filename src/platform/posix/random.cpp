// Random bytes from the kernel, for names and identifiers that must not be guessed.
#include <sys/random.h>

#include <cerrno>

#include "posix/posix.h"

namespace platform::posix {

bool RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace platform::posix
