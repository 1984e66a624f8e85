/*
 * Implements a one-dimensional subset of the OLE SAFEARRAY API: creation, copy, destruction,
 * bounds queries, per-element get and put, data locking and resizing. Each array is allocated
 * inside an ArrayBlock, so its VARTYPE sits just before the SAFEARRAY header, and BlockOf recovers
 * that type from the array pointer; this works only for arrays built by SafeArrayCreate. Element
 * storage is a separate calloc'd buffer of cElements times cbElements bytes. Its zero bytes
 * already form valid null-string, null-interface and VT_EMPTY slots, so ClearElement and
 * CopyElement can treat every slot alike. SafeArrayAccessData raises cLocks, and Destroy and Redim
 * refuse to run until SafeArrayUnaccessData brings it back to zero.
 */
#include "com/safearray.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "com/bstr.h"
#include "com/variant.h"
#include "safearray_internal.h"

namespace com {

namespace detail {

// Maps an element type to its byte width. A result of 0 marks a type arrays cannot hold, and
// SafeArrayCreate turns that into a null result. Pointer-based types take the platform pointer
// size, e.g. 8 bytes for VT_BSTR on a 64-bit build.
ULONG ElementSize(VARTYPE type) {
    switch (type) {
        case VT_UI1:
        case VT_I1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
        case VT_ERROR:
        case VT_INT:
        case VT_UINT:
            return 4;
        case VT_R8:
        case VT_DATE:
        case VT_I8:
        case VT_UI8:
        case VT_CY:
            return 8;
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(IUnknown*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

}  // namespace detail

namespace {

using detail::ElementSize;

// The array header with its element type kept in front of it, as OLE keeps it.
struct ArrayBlock {
    // Set once by SafeArrayCreate and read through BlockOf by every function that must know how to
    // copy or free elements.
    VARTYPE type;
    // Callers only ever receive a pointer to this member; BlockOf steps back from it to the
    // enclosing block.
    SAFEARRAY array;
};

// Subtracts the member's offset to reach the enclosing ArrayBlock. The pointer must have come from
// SafeArrayCreate, since any other SAFEARRAY has no type stored in front of it.
ArrayBlock* BlockOf(SAFEARRAY* array) {
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(array) -
                                         offsetof(ArrayBlock, array));
}

// Every array advertises a stored VARTYPE, and the four owning types also get the flag naming what
// their elements hold.
USHORT FeaturesOf(VARTYPE type) {
    switch (type) {
        case VT_BSTR:
            return FADF_BSTR | FADF_HAVEVARTYPE;
        case VT_UNKNOWN:
            return FADF_UNKNOWN | FADF_HAVEVARTYPE;
        case VT_DISPATCH:
            return FADF_DISPATCH | FADF_HAVEVARTYPE;
        case VT_VARIANT:
            return FADF_VARIANT | FADF_HAVEVARTYPE;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// Returns the address of zero-based element `offset`. The multiply is done in size_t so a large
// offset times cbElements does not wrap in ULONG. Example: offset 3 with 4-byte I4 slots gives
// pvData + 12.
char* ElementAt(SAFEARRAY* array, ULONG offset) {
    return static_cast<char*>(array->pvData) + static_cast<size_t>(offset) * array->cbElements;
}

// Frees what element `data` owns and zeroes it.
void ClearElement(VARTYPE type, void* data) {
    switch (type) {
        case VT_BSTR:
            // std::exchange nulls the slot before the string is freed, so clearing the same slot
            // again finds null and does nothing.
            SysFreeString(std::exchange(*static_cast<BSTR*>(data), nullptr));
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            // The slot is nulled first, and Release is called only for a non-null pointer.
            if (auto* p = std::exchange(*static_cast<IUnknown**>(data), nullptr)) p->Release();
            break;
        case VT_VARIANT:
            // VariantClear frees what the nested variant owns and resets it to VT_EMPTY.
            VariantClear(static_cast<VARIANT*>(data));
            break;
        default:
            break;
    }
}

// Copies one element into cleared storage.
HRESULT CopyElement(VARTYPE type, void* target, const void* source, ULONG size) {
    switch (type) {
        case VT_BSTR: {
            // A null string copies as null. SysStringLen keeps the full length, so embedded null
            // characters survive the copy.
            BSTR text = *static_cast<const BSTR*>(source);
            *static_cast<BSTR*>(target) =
                text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
            // E_OUTOFMEMORY is returned only when a non-null string could not be duplicated.
            return text && !*static_cast<BSTR*>(target) ? E_OUTOFMEMORY : S_OK;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            IUnknown* p = *static_cast<IUnknown* const*>(source);
            // The target shares the source's object, so it takes its own reference.
            if (p) p->AddRef();
            *static_cast<IUnknown**>(target) = p;
            return S_OK;
        }
        case VT_VARIANT:
            // VariantCopy clears its destination before storing, so the target must first hold a
            // valid VT_EMPTY variant rather than stray bytes.
            VariantInit(static_cast<VARIANT*>(target));
            return VariantCopy(static_cast<VARIANT*>(target), static_cast<const VARIANT*>(source));
        default:
            // Value types are copied byte for byte, using the array's element size.
            std::memcpy(target, source, size);
            return S_OK;
    }
}

// Turns a one-element index list into a zero-based slot number, for dimension one only. The
// subtraction is done in 64 bits so extreme LONG values cannot overflow. With lLbound 5 and 3
// elements, index 7 gives slot 2, while 8 or 4 give DISP_E_BADINDEX.
HRESULT Offset(SAFEARRAY* array, const LONG* indices, ULONG* offset) {
    if (array == nullptr || indices == nullptr) return E_INVALIDARG;
    const SAFEARRAYBOUND& bound = array->rgsabound[0];
    std::int64_t relative = std::int64_t{indices[0]} - bound.lLbound;
    if (relative < 0 || relative >= bound.cElements) return DISP_E_BADINDEX;
    *offset = static_cast<ULONG>(relative);
    return S_OK;
}

}  // namespace

// Only one dimension and a type that ElementSize knows are accepted; anything else returns null.
SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dims, const SAFEARRAYBOUND* bounds) {
    ULONG size = ElementSize(type);
    if (dims != 1 || bounds == nullptr || size == 0) return nullptr;
    // calloc zeroes the header, so cLocks starts at 0 and pvData stays null when there are no
    // elements.
    void* memory = std::calloc(1, sizeof(ArrayBlock));
    if (memory == nullptr) return nullptr;
    // Placement new starts the ArrayBlock's lifetime in the calloc'd memory, so std::free can
    // later release it.
    auto* block = new (memory) ArrayBlock{};
    block->type = type;
    SAFEARRAY* array = &block->array;
    array->cDims = 1;
    array->fFeatures = FeaturesOf(type);
    array->cbElements = size;
    // The lower bound is kept as given, so an array can start at any index.
    array->rgsabound[0] = bounds[0];
    if (bounds[0].cElements > 0) {
        // Zero-filled storage means a freshly created array can be destroyed or copied at once.
        array->pvData = std::calloc(bounds[0].cElements, size);
        if (array->pvData == nullptr) {
            // The header is freed directly because no element exists yet to clear.
            std::free(block);
            return nullptr;
        }
    }
    return array;
}

// SAFEARRAYBOUND lists the count before the lower bound, so this builds `count` elements starting
// at lowerBound.
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG count) {
    SAFEARRAYBOUND bound{count, lowerBound};
    return SafeArrayCreate(type, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    // A null array counts as already destroyed.
    if (array == nullptr) return S_OK;
    // A locked array is left alive, because a caller of SafeArrayAccessData may still be using its
    // data pointer.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    VARTYPE type = BlockOf(array)->type;
    // Every slot is cleared before the buffer is freed, releasing the strings, interfaces and
    // nested variants the array owns.
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i)
        ClearElement(type, ElementAt(array, i));
    std::free(array->pvData);
    std::free(BlockOf(array));
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) {
    // *copy is set to null right after this check, so every later failure leaves the caller with
    // null. Copying a null array yields a null copy and succeeds.
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    if (source == nullptr) return S_OK;
    VARTYPE type = BlockOf(source)->type;
    // The new array takes the source's type, lower bound and count. Its zero-filled slots let a
    // partly copied result be destroyed safely if an element fails.
    SAFEARRAY* result = SafeArrayCreate(type, 1, source->rgsabound);
    if (result == nullptr) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < source->rgsabound[0].cElements; ++i) {
        HRESULT hr =
            CopyElement(type, ElementAt(result, i), ElementAt(source, i), source->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(result);
            return hr;
        }
    }
    *copy = result;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) {
    return array ? array->cDims : 0;
}
UINT SafeArrayGetElemsize(SAFEARRAY* array) {
    return array ? array->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) {
    if (array == nullptr || type == nullptr) return E_INVALIDARG;
    *type = BlockOf(array)->type;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

// Computed in 64 bits. An lLbound of 1 with 3 elements gives 3, and an empty array with lLbound 0
// gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = static_cast<LONG>(std::int64_t{array->rgsabound[0].lLbound} +
                               array->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) {
    ULONG offset = 0;
    HRESULT hr = Offset(array, indices, &offset);
    if (FAILED(hr)) return hr;
    // The index is checked before `value`, so a bad index reports DISP_E_BADINDEX even when
    // `value` is null.
    if (value == nullptr) return E_INVALIDARG;
    // The caller receives its own copy (a new string, an extra interface reference or a
    // deep-copied variant) and must free it. `value` is overwritten without being cleared first.
    return CopyElement(BlockOf(array)->type, value, ElementAt(array, offset), array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) {
    ULONG offset = 0;
    HRESULT hr = Offset(array, indices, &offset);
    if (FAILED(hr)) return hr;
    VARTYPE type = BlockOf(array)->type;
    // Null is accepted only for pointer-typed elements, where it means storing a null string or
    // interface.
    if (value == nullptr && type != VT_BSTR && type != VT_UNKNOWN && type != VT_DISPATCH)
        return E_INVALIDARG;
    void* target = ElementAt(array, offset);
    // The old element is freed before the new one is copied in, so replacing a slot does not leak.
    ClearElement(type, target);
    if (value == nullptr) return S_OK;  // a null string or interface
    // Interfaces and strings are passed by value (the pointer itself), as OLE does.
    if (type == VT_BSTR || type == VT_UNKNOWN || type == VT_DISPATCH)
        return CopyElement(type, target, &value, array->cbElements);
    // Other types pass a pointer to their data. The pointer types above instead hand CopyElement
    // the address of `value`, because `value` is itself the string or interface.
    return CopyElement(type, target, value, array->cbElements);
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (array == nullptr || data == nullptr) return E_INVALIDARG;
    // Each access adds a lock, which blocks SafeArrayDestroy and SafeArrayRedim until a matching
    // SafeArrayUnaccessData.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    if (array == nullptr) return E_INVALIDARG;
    // Unlocking an array that holds no lock is reported instead of wrapping the counter.
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound) {
    if (array == nullptr || bound == nullptr) return E_INVALIDARG;
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    VARTYPE type = BlockOf(array)->type;
    ULONG old = array->rgsabound[0].cElements;
    // Slots beyond the new count are cleared first, while the old buffer is still in place.
    for (ULONG i = bound->cElements; i < old; ++i)
        ClearElement(type, ElementAt(array, i));
    // Shrinking to zero frees the buffer instead of reallocating to zero bytes.
    void* data = bound->cElements == 0
                     ? nullptr
                     : std::realloc(array->pvData, size_t{bound->cElements} * array->cbElements);
    // On allocation failure the original buffer and the bounds are left as they were.
    if (bound->cElements > 0 && data == nullptr) return E_OUTOFMEMORY;
    if (bound->cElements == 0) std::free(array->pvData);
    array->pvData = data;
    // Growing zero-fills the new tail so the added slots are valid empty elements. Growing an I4
    // array from 2 to 5 clears bytes 8 through 19.
    if (bound->cElements > old)
        std::memset(static_cast<char*>(data) + size_t{old} * array->cbElements, 0,
                    size_t{bound->cElements - old} * array->cbElements);
    // The whole bound is replaced, so the lower bound may change as well.
    array->rgsabound[0] = *bound;
    return S_OK;
}

}  // namespace com
