// Ownership of LocalAlloc'd blocks: the scope holder, the byte blob and the one-value attribute record.
#pragma once

#include "platform/win32.h"

// Holds a LocalAlloc'd block for a scope and frees it with LocalFree unless Release handed it on.
template <class T>
class TLocalFree {
public:
    TLocalFree() = default;
    explicit TLocalFree(T* block) : ptr(block) {}
    ~TLocalFree() { FreeHeld(); }
    TLocalFree(const TLocalFree&) = delete;
    TLocalFree& operator=(const TLocalFree&) = delete;

    TLocalFree& operator=(T* block) {
        Reset(block);
        return *this;
    }

    // Taking the pointer already held changes nothing; otherwise the held block goes first.
    void Reset(T* block) {
        if (block == ptr) return;
        FreeHeld();
        ptr = block;
        released = false;
    }

    T* Get() const { return ptr; }

    // The caller owns the block from now on; the holder keeps the pointer but never frees it.
    T* Release() {
        if (!ptr) return nullptr;
        released = true;
        return ptr;
    }

    void Clear() { Reset(nullptr); }

private:
    void FreeHeld() {
        if (ptr && !released) LocalFree(const_cast<void*>(static_cast<const void*>(ptr)));
    }

    T* ptr = nullptr;
    bool released = false;
};

// The layout of CRYPT_DATA_BLOB: pbData is LocalAlloc'd and owned by whoever receives the blob.
struct ByteBlob {
    DWORD cbData;
    BYTE* pbData;
};

// One CMS attribute with one value. The first three fields have the layout of CRYPT_ATTRIBUTE, so they
// can be copied into an attribute array while the record lives; rgValue then points at Value. The record
// owns pszObjId and Value.pbData (both LocalAlloc'd) and cannot be copied or moved, since rgValue
// points into it.
struct MY_CRYPT_ATRIBUTE {
    char* pszObjId = nullptr;
    DWORD cValue = 0;
    ByteBlob* rgValue = nullptr;
    ByteBlob Value{0, nullptr};

    MY_CRYPT_ATRIBUTE() = default;
    ~MY_CRYPT_ATRIBUTE() {
        if (Value.pbData) LocalFree(Value.pbData);
        if (pszObjId) LocalFree(pszObjId);
    }
    MY_CRYPT_ATRIBUTE(const MY_CRYPT_ATRIBUTE&) = delete;
    MY_CRYPT_ATRIBUTE& operator=(const MY_CRYPT_ATRIBUTE&) = delete;

    // Takes ownership of both LocalAlloc'd blocks, freeing what the record held before.
    void Fill(char* objId, BYTE* bytes, DWORD length) {
        if (pszObjId && pszObjId != objId) LocalFree(pszObjId);
        if (Value.pbData && Value.pbData != bytes) LocalFree(Value.pbData);
        pszObjId = objId;
        Value.pbData = bytes;
        Value.cbData = length;
        cValue = 1;
        rgValue = &Value;
    }
};
