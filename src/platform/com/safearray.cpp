// SAFEARRAY of fixed-size numbers: the byte arrays that carry DER data between components.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "com/internal.h"
#include "platform/kernel.h"

namespace {

// The element type stands in the 16 bytes before the array, as FADF_HAVEVARTYPE arrays keep it.
constexpr std::size_t kPrefix = 16;

// Only fixed-size numeric types are sized; every other type gives 0, which Allocate refuses.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1: return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL: return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4: return 4;
        case VT_R8:
        case VT_DATE: return 8;
        default: return 0;
    }
}

// SAFEARRAY already holds one bound, so each further dimension adds one SAFEARRAYBOUND: 3
// dimensions need two extra.
std::size_t HeaderSize(UINT dims) { return sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND); }

// Multiplies the element size by every dimension's count, so 4-byte elements in 3 by 5 give 60; it
// refuses products above half the size_t range, and any zero count gives 0.
bool TotalBytes(const SAFEARRAY* array, std::size_t* total) {
    std::size_t n = array->cbElements;
    for (USHORT i = 0; i < array->cDims; ++i) {
        const std::size_t count = array->rgsabound[i].cElements;
        if (count && n > (std::numeric_limits<std::size_t>::max() >> 1) / count) return false;
        n *= count;
    }
    *total = n;
    return true;
}

SAFEARRAY* Allocate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* rightmostFirst) {
    const ULONG size = ElementSize(vt);
    if (!size) {
        OutputDebugStringA(("com: SafeArrayCreate: element type " + std::to_string(vt) + " is not provided").c_str());
        return nullptr;
    }
    // This limit matches the 60-entry buffer that SafeArrayCreate reverses into.
    if (dims == 0 || dims > 60) return nullptr;
    // calloc zeroes the prefix and header, so the lock count, the bytes around the stored type and
    // the other fields start at zero.
    auto* block = static_cast<unsigned char*>(std::calloc(1, kPrefix + HeaderSize(dims)));
    if (!block) return nullptr;
    // The type sits in the last four bytes of the prefix, just before the header; only
    // sizeof(VARTYPE) bytes are written.
    std::memcpy(block + kPrefix - sizeof(DWORD), &vt, sizeof vt);
    auto* array = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    array->cDims = static_cast<USHORT>(dims);
    array->fFeatures = FADF_HAVEVARTYPE;
    array->cbElements = size;
    // Bounds are stored as given, which is already the header's order, last dimension first.
    std::memcpy(array->rgsabound, rightmostFirst, dims * sizeof(SAFEARRAYBOUND));
    std::size_t total = 0;
    // A zero-element array still gets a one-byte data block, so pvData is non-null on success; on
    // failure the header block is freed too.
    if (!TotalBytes(array, &total) || !(array->pvData = std::calloc(1, total ? total : 1))) {
        std::free(block);
        return nullptr;
    }
    return array;
}

unsigned char* BlockOf(SAFEARRAY* array) { return reinterpret_cast<unsigned char*>(array) - kPrefix; }

}  // namespace

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
    if (!bounds || dims == 0 || dims > 60) return nullptr;
    SAFEARRAYBOUND reversed[60];
    // Callers pass bounds first dimension first, but the header keeps them last dimension first,
    // so bounds {A,B} are stored as {B,A}.
    for (UINT i = 0; i < dims; ++i) reversed[i] = bounds[dims - 1 - i];
    return Allocate(vt, dims, reversed);
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND bound{elements, lowerBound};
    return Allocate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) return S_OK;
    // A locked array is left intact and DISP_E_ARRAYISLOCKED is returned.
    if (array->cLocks) return DISP_E_ARRAYISLOCKED;
    std::free(array->pvData);
    std::free(BlockOf(array));
    return S_OK;
}

HRESULT WINAPI SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!array) return S_OK;
    VARTYPE vt = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &vt))) return E_INVALIDARG;
    // rgsabound is already in header order, so it goes to Allocate without reversing.
    SAFEARRAY* made = Allocate(vt, array->cDims, array->rgsabound);
    if (!made) return E_OUTOFMEMORY;
    std::size_t total = 0;
    // The size comes from the source's bounds, which the copy shares, so the same byte count fits
    // both blocks.
    TotalBytes(array, &total);
    if (total) std::memcpy(made->pvData, array->pvData, total);
    *copy = made;
    return S_OK;
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* array) {
    if (!array) return E_INVALIDARG;
    // The lock count stops at 0xFFFF.
    if (array->cLocks == 0xFFFF) return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* array) {
    if (!array) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data) return E_INVALIDARG;
    // Access counts as a lock, so SafeArrayDestroy refuses the array until SafeArrayUnaccessData.
    HRESULT hr = SafeArrayLock(array);
    *data = SUCCEEDED(hr) ? array->pvData : nullptr;
    return hr;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

UINT WINAPI SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    *bound = array->rgsabound[array->cDims - dim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) return E_INVALIDARG;
    if (dim < 1 || dim > array->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dim];
    *bound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt) return E_INVALIDARG;
    // Only arrays marked FADF_HAVEVARTYPE have a type stored in the prefix.
    if (!(array->fFeatures & FADF_HAVEVARTYPE)) return E_INVALIDARG;
    std::memcpy(vt, BlockOf(array) + kPrefix - sizeof(DWORD), sizeof *vt);
    return S_OK;
}
