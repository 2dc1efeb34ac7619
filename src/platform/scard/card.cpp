// Contexts, readers and card handles over the token media. A reader is held through an flock on the
// token's card lock file: shared connections take it shared, exclusive and direct ones alone, so the
// holding is seen by every handle of every process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "token/token.h"
#include "kit/kit.h"

namespace platform::detail {
namespace {

// A context records the card handles connected through it so that releasing it can end them. The
// set is guarded by scardLock.
struct ContextObject : HandleObject {
    static constexpr HandleType kType = HandleType::SCardContext;
    ContextObject() : HandleObject(kType) {}
    std::set<SCARDHANDLE> cards;
};

struct CardObject : HandleObject {
    static constexpr HandleType kType = HandleType::SCard;
    CardObject() : HandleObject(kType) {}
    // Closing the descriptor drops the flock, so the reader is released when the handle object is
    // destroyed.
    ~CardObject() override {
        if (lockFd >= 0) close(lockFd);
    }
    SCARDCONTEXT context = 0;
    std::string serial;
    std::string reader;
    DWORD shareMode = 0;
    DWORD protocol = 0;
    // SCardStatusA compares this with the token's current count to tell whether the card was taken
    // out since. It is 0 for a direct handle made with no card in the reader.
    DWORD insertions = 0;  // of the insertion the handle was made on
    int lockFd = -1;
};

std::mutex scardLock;  // context card sets and the allocation list

std::set<const void*>& Allocations() {
    // The set is created on first use and never destroyed, so it stays usable during static
    // destruction.
    static auto* blocks = new std::set<const void*>;
    return *blocks;
}

template <class T>
std::shared_ptr<T> Lookup(ULONG_PTR handle) {
    return HandleFindAs<T>(reinterpret_cast<HANDLE>(handle), T::kType);
}

// Hands out a block for SCARD_AUTOALLOCATE; SCardFreeMemory takes it back.
void* Allocate(std::size_t size) {
    // Only blocks recorded here are accepted by SCardFreeMemory, which refuses any other pointer.
    void* block = std::calloc(1, size);
    if (block) {
        std::lock_guard guard(scardLock);
        Allocations().insert(block);
    }
    return block;
}

// Copies bytes to the caller by the size protocol: a NULL buffer asks for the size, SCARD_AUTOALLOCATE
// allocates, a short buffer gives SCARD_E_INSUFFICIENT_BUFFER with the size needed.
LONG ReturnBytes(const void* data, DWORD size, void* buffer, LPDWORD length) {
    // With no buffer only the size is reported. length must be non-null, and every caller checks
    // that before calling.
    if (!buffer) {
        *length = size;
        return SCARD_S_SUCCESS;
    }
    // Under SCARD_AUTOALLOCATE the buffer argument is a pointer that receives the block. A zero
    // size still gets a one-byte block, so the caller always has something to free.
    if (*length == SCARD_AUTOALLOCATE) {
        void* block = Allocate(size ? size : 1);
        if (!block) return SCARD_E_NO_MEMORY;
        if (size) std::memcpy(block, data, size);
        *static_cast<void**>(buffer) = block;
        *length = size;
        return SCARD_S_SUCCESS;
    }
    // A short buffer is left untouched, and only the size needed is returned.
    if (*length < size) {
        *length = size;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (size) std::memcpy(buffer, data, size);
    *length = size;
    return SCARD_S_SUCCESS;
}

bool FindReader(const std::string& reader, token::TokenInfo* info) {
    // Readers are matched by exact name against a fresh token list on each call, so a reader that
    // appeared after the context was made is still found.
    for (const token::TokenInfo& t : token::ListTokens()) {
        if (t.reader == reader) {
            *info = t;
            return true;
        }
    }
    return false;
}

// Holds the reader for a connection, or says who else holds it.
LONG HoldReader(const std::string& serial, bool alone, int* fd) {
    // O_CREAT makes the lock file on first connect, so ENOENT can only mean the token's directory
    // itself is missing.
    std::string path = token::TokenDir(serial) + "/.card";
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (*fd < 0) return errno == ENOENT ? SCARD_E_READER_UNAVAILABLE : SCARD_F_INTERNAL_ERROR;
    // LOCK_NB makes a held reader fail at once instead of waiting. LOCK_EX conflicts with every
    // other holder, while any number of LOCK_SH holders share the reader. An interrupted call is
    // retried.
    while (flock(*fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        LONG result = errno == EWOULDBLOCK ? SCARD_E_SHARING_VIOLATION : SCARD_F_INTERNAL_ERROR;
        // The descriptor is closed and -1 is stored, so the CardObject destructor does not close
        // it a second time.
        close(*fd);
        *fd = -1;
        return result;
    }
    return SCARD_S_SUCCESS;
}

void Trace(const char* text) { OutputDebugStringA(text); }

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    *context = reinterpret_cast<SCARDCONTEXT>(HandleInsert(std::make_shared<ContextObject>()));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
    auto object = Lookup<ContextObject>(context);
    if (!object) return SCARD_E_INVALID_HANDLE;
    std::set<SCARDHANDLE> cards;
    {
        std::lock_guard guard(scardLock);
        // The set is swapped out under the lock and the handles are taken after the lock is
        // released, so CardObject destructors never run while scardLock is held.
        cards.swap(object->cards);
    }
    // Card handles of the context end with it, and release their readers.
    for (SCARDHANDLE card : cards) HandleTake(reinterpret_cast<HANDLE>(card), HandleType::SCard);
    HandleTake(reinterpret_cast<HANDLE>(context), HandleType::SCardContext);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context) {
    return Lookup<ContextObject>(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength) {
    // A zero context is accepted, and the readers are then listed without one.
    if (context && !Lookup<ContextObject>(context)) return SCARD_E_INVALID_HANDLE;
    if (!readersLength) return SCARD_E_INVALID_PARAMETER;
    if (groups && std::strcmp(groups, "SCard$AllReaders") != 0 && std::strcmp(groups, "SCard$DefaultReaders") != 0)
        Trace("SCardListReadersA: reader groups are not kept; every reader is listed");
    std::string list;
    for (const platform::token::TokenInfo& t : platform::token::ListTokens()) {
        list += t.reader;
        list += '\0';
    }
    if (list.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    // The list is a multi-string: each name ends in its own NUL and one more NUL ends the list, so
    // readers "A" and "B" give "A", NUL, "B", NUL, NUL, which is 5 bytes.
    list += '\0';
    return ReturnBytes(list.data(), static_cast<DWORD>(list.size()), readers, readersLength);
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory) {
    if (context && !Lookup<ContextObject>(context)) return SCARD_E_INVALID_HANDLE;
    if (!memory) return SCARD_S_SUCCESS;
    {
        std::lock_guard guard(scardLock);
        // A pointer that Allocate never handed out, or one already freed, is refused and not
        // passed to free.
        if (Allocations().erase(memory) == 0) return SCARD_E_INVALID_PARAMETER;
    }
    std::free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                          LPSCARDHANDLE card, LPDWORD activeProtocol) {
    auto owner = Lookup<ContextObject>(context);
    if (!owner) return SCARD_E_INVALID_HANDLE;
    if (!reader || !card || !activeProtocol) return SCARD_E_INVALID_PARAMETER;
    // The range check relies on exclusive and direct bounding the share modes, with shared lying
    // between them.
    if (shareMode < SCARD_SHARE_EXCLUSIVE || shareMode > SCARD_SHARE_DIRECT) return SCARD_E_INVALID_VALUE;
    bool direct = shareMode == SCARD_SHARE_DIRECT;
    // A direct connection needs neither a protocol nor a card; every other mode must offer at
    // least one protocol.
    if (!direct && (preferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW)) == 0) return SCARD_E_INVALID_VALUE;

    platform::token::TokenInfo info;
    if (!FindReader(reader, &info)) return SCARD_E_UNKNOWN_READER;
    if (!direct && !info.inserted) return SCARD_E_NO_SMARTCARD;
    // The tokens speak T=1 only.
    if (!direct && (preferredProtocols & SCARD_PROTOCOL_T1) == 0) return SCARD_E_PROTO_MISMATCH;

    auto object = std::make_shared<CardObject>();
    // Any nonzero code ends the connect. The object is then dropped with lockFd already -1. Shared
    // connections take the lock shared; exclusive and direct connections take it alone.
    if (LONG e = HoldReader(info.serial, shareMode != SCARD_SHARE_SHARED, &object->lockFd)) return e;
    object->context = context;
    object->serial = info.serial;
    object->reader = info.reader;
    object->shareMode = shareMode;
    object->protocol = direct ? SCARD_PROTOCOL_UNDEFINED : SCARD_PROTOCOL_T1;
    // A direct handle made with no card inserted records 0.
    object->insertions = info.inserted ? info.insertions : 0;
    SCARDHANDLE handle = reinterpret_cast<SCARDHANDLE>(HandleInsert(object));
    {
        std::lock_guard guard(scardLock);
        owner->cards.insert(handle);
    }
    *card = handle;
    *activeProtocol = object->protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    auto object = Lookup<CardObject>(card);
    if (!object) return SCARD_E_INVALID_HANDLE;
    if (disposition > SCARD_EJECT_CARD) return SCARD_E_INVALID_VALUE;
    if (disposition != SCARD_LEAVE_CARD) Trace("SCardDisconnect: tokens are neither reset nor ejected; left as they are");
    // The card is taken out of its context's set, so a later release of the context does not take
    // it again.
    if (auto owner = Lookup<ContextObject>(object->context)) {
        std::lock_guard guard(scardLock);
        owner->cards.erase(card);
    }
    // Taking the handle drops the table's reference. The reader's lock goes with the object.
    HandleTake(reinterpret_cast<HANDLE>(card), HandleType::SCard);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardStatusA(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLength, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) {
    auto object = Lookup<CardObject>(card);
    if (!object) return SCARD_E_INVALID_HANDLE;
    if ((readerNames && !readerLength) || (atr && !atrLength)) return SCARD_E_INVALID_PARAMETER;
    platform::token::TokenInfo info;
    // The card's state is read fresh from the token on every call, not from the handle.
    if (platform::token::ReadToken(object->serial, &info) != 0) return SCARD_E_READER_UNAVAILABLE;
    bool present = info.inserted;
    // A card taken out ends every handle made on it, even when it is back in the reader by now; a direct
    // handle is on the reader, not on the card.
    if (object->shareMode != SCARD_SHARE_DIRECT && (!present || info.insertions != object->insertions))
        return SCARD_W_REMOVED_CARD;

    // The reader name is returned as a one-entry multi-string: the name, its own NUL and the NUL
    // that ends the list.
    std::string names = object->reader + std::string(2, '\0');
    const platform::token::Model* model = platform::token::FindModel(info.model);
    // With no card or no known model, the ATR size is 0.
    DWORD atrSize = present && model ? static_cast<DWORD>(sizeof model->atr) : 0;
    DWORD namesSize = static_cast<DWORD>(names.size());
    // Sizes first, so a short buffer leaves the other outputs untouched.
    bool shortNames = readerNames && readerLength && *readerLength != SCARD_AUTOALLOCATE && *readerLength < namesSize;
    bool shortAtr = atr && atrLength && *atrLength != SCARD_AUTOALLOCATE && *atrLength < atrSize;
    if (shortNames || shortAtr) {
        if (readerLength) *readerLength = namesSize;
        if (atrLength) *atrLength = atrSize;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // This is recorded before ReturnBytes replaces *readerLength with the size.
    bool namesAllocated = readerNames && *readerLength == SCARD_AUTOALLOCATE;
    if (readerLength) {
        if (LONG e = ReturnBytes(names.data(), namesSize, readerNames, readerLength)) return e;
    }
    if (atrLength) {
        if (LONG e = ReturnBytes(model ? model->atr : nullptr, atrSize, atr, atrLength)) {
            // If the ATR cannot be returned, the names block already handed out is freed before
            // the error is returned.
            if (namesAllocated) SCardFreeMemory(0, *reinterpret_cast<LPSTR*>(readerNames));
            return e;
        }
    }
    // A present card reads as SCARD_PRESENT through a direct handle and as SCARD_SPECIFIC through
    // any other.
    if (state) *state = !present ? SCARD_ABSENT : object->shareMode == SCARD_SHARE_DIRECT ? SCARD_PRESENT : SCARD_SPECIFIC;
    if (protocol) *protocol = object->protocol;
    return SCARD_S_SUCCESS;
}
