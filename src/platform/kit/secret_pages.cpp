// Pages for secrets: mapped for each buffer, marked to stay out of core dumps, wiped and unmapped.
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kit/kit.h"

namespace platform::detail {
namespace {

std::size_t Rounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

void* SecretPagesAlloc(std::size_t bytes) {
    const std::size_t size = Rounded(bytes ? bytes : 1);
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    // A kernel without the flag still gives the pages: the wipe stays, only the dump keeps them.
    madvise(block, size, MADV_DONTDUMP);
    return block;
}

void SecretPagesFree(void* block, std::size_t bytes) {
    if (!block) return;
    const std::size_t size = Rounded(bytes ? bytes : 1);
    OPENSSL_cleanse(block, size);
    munmap(block, size);
}

}  // namespace platform::detail
