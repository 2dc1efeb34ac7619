// Files mapped read-only, for the images that the version calls and the resources read.
#include "image/image.h"
#include "posix/posix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform::detail {

// The mapping is private and read-only over the whole file, and it stays valid after the
// descriptor is closed; any failure leaves bytes_ empty with error_ set.
MappedFile::MappedFile(const std::string& linuxPath) {
    posix::Fd fd(open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error_ = errno;
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory reports EACCES, and any other non-regular file EINVAL.
        error_ = S_ISDIR(st.st_mode) ? EACCES : EINVAL;
    } else if (st.st_size > 0) {
        void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED)
            error_ = errno;
        else
            bytes_ = {static_cast<const BYTE*>(p), static_cast<std::size_t>(st.st_size)};
    }
}

MappedFile::~MappedFile() {
    if (!bytes_.empty()) munmap(const_cast<BYTE*>(bytes_.data()), bytes_.size());
}

}  // namespace platform::detail
