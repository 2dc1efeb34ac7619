// IStream over a growable block of memory, as CreateStreamOnHGlobal makes it.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "com/internal.h"
#include "platform/kernel.h"

namespace {

// Streams larger than this are refused as a full medium, so that a size from outside cannot ask for
// more memory than a 32-bit process could hold.
constexpr ULONGLONG kMaxSize = 0x7FFFFFFFu;

// The position may lie past the end of the data, and every member that touches data_ or position_
// takes lock_ first.
class MemoryStream final : public IStream {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Deletes itself when the last reference goes; the private destructor leaves Release as the
    // only way to delete it.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
        // A null buffer is allowed only with size zero.
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        std::lock_guard guard(lock_);
        ULONG n = 0;
        // Reading at or past the end returns S_OK with zero bytes; with 10 bytes held, position 8
        // and size 5, it reads 2.
        if (position_ < data_.size()) n = static_cast<ULONG>(std::min<ULONGLONG>(size, data_.size() - position_));
        if (n) std::memcpy(buffer, data_.data() + position_, n);
        position_ += n;
        if (read) *read = n;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG size, ULONG* written) override {
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        std::lock_guard guard(lock_);
        if (written) *written = 0;
        // The limit is checked before growing, so position 0x7FFFFFF0 with size 32 is refused as a
        // full medium.
        if (position_ + size > kMaxSize) return STG_E_MEDIUMFULL;
        try {
            // Writing after a seek past the end fills the gap with zero bytes.
            if (position_ + size > data_.size()) data_.resize(position_ + size);
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (size) std::memcpy(data_.data() + position_, buffer, size);
        position_ += size;
        if (written) *written = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        std::lock_guard guard(lock_);
        long long base = 0;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = static_cast<long long>(position_); break;
            case STREAM_SEEK_END: base = static_cast<long long>(data_.size()); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        const long long target = base + move.QuadPart;
        // A target before the start, or one that a positive move would wrap, is refused and the
        // position kept; a target past the end is allowed.
        if (target < 0 || (move.QuadPart > 0 && target < base)) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<ULONGLONG>(target);
        if (position) position->QuadPart = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        // Checked before taking the lock; the position is not moved, even when it ends up past a
        // shrunk size.
        if (size.QuadPart > kMaxSize) return STG_E_MEDIUMFULL;
        std::lock_guard guard(lock_);
        try {
            data_.resize(static_cast<std::size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override {
        if (!target) return STG_E_INVALIDPOINTER;
        std::vector<unsigned char> chunk;
        {
            std::lock_guard guard(lock_);
            // Takes at most size bytes from the position, and none when the position is at or past
            // the end.
            ULONGLONG n = position_ < data_.size() ? std::min<ULONGLONG>(size.QuadPart, data_.size() - position_) : 0;
            chunk.assign(data_.begin() + static_cast<std::ptrdiff_t>(std::min<ULONGLONG>(position_, data_.size())),
                         data_.begin() + static_cast<std::ptrdiff_t>(std::min<ULONGLONG>(position_, data_.size()) + n));
            // The position moves over everything taken, even if the target then writes fewer
            // bytes.
            position_ += n;
        }
        ULONG done = 0;
        // The target is written after the lock is released, so copying into this same stream does
        // not wait on its own lock.
        HRESULT hr = target->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
        if (read) read->QuadPart = chunk.size();
        if (written) written->QuadPart = done;
        return hr;
    }
    // Data lives only in memory, so there is nothing to commit or revert.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        // Only STATFLAG_DEFAULT and STATFLAG_NONAME are accepted; in either case no name is filled
        // in, only the type and the size.
        if (flags > STATFLAG_NONAME) return STG_E_INVALIDFLAG;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        std::lock_guard guard(lock_);
        stat->cbSize.QuadPart = data_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** copy) override {
        if (!copy) return STG_E_INVALIDPOINTER;
        *copy = nullptr;
        OutputDebugStringA("com: IStream::Clone: memory streams are not cloned");
        return E_NOTIMPL;
    }

private:
    ~MemoryStream() = default;
    // Starts at 1, the reference held by the pointer given to the creator.
    std::atomic<ULONG> refs_{1};
    std::mutex lock_;
    std::vector<unsigned char> data_;
    ULONGLONG position_ = 0;
};

}  // namespace

// The delete-on-release flag is ignored, and only a null memory handle, meaning a fresh empty
// stream, is accepted.
HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL memory, BOOL, LPSTREAM* stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (memory) {
        OutputDebugStringA("com: CreateStreamOnHGlobal: only a stream on its own new block is provided");
        return E_INVALIDARG;
    }
    auto* made = new (std::nothrow) MemoryStream;
    if (!made) return E_OUTOFMEMORY;
    *stream = made;
    return S_OK;
}
