// BSTRs, VARIANTs and SAFEARRAYs.

#include "Win32/OleAuto.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace
{
// The BSTR block: its byte length, then the characters.
DWORD* Header(BSTR text)
{
    // The length sits in the four bytes just before the characters. This is also the address that
    // malloc returned, so SysFreeString frees exactly this pointer and never the BSTR itself.
    return reinterpret_cast<DWORD*>(text) - 1;
}

// A size of 0 means the type is not supported: SafeArrayCreate refuses such an element type, and
// VariantChangeType will not read one through a reference.
size_t ElementSize(VARTYPE type)
{
    switch (type)
    {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// The array with the element type kept in front of it.
struct ArrayBlock
{
    // SafeArrayGetVartype reads the type from here, as callers hold only a pointer to the member
    // that follows.
    VARTYPE type;
    SAFEARRAY array;
};

// Steps back from the member to the block around it. This holds only for arrays made by
// SafeArrayCreate; for any other SAFEARRAY it would point at foreign memory.
ArrayBlock* BlockOf(SAFEARRAY* array)
{
    return reinterpret_cast<ArrayBlock*>(reinterpret_cast<BYTE*>(array) - offsetof(ArrayBlock, array));
}

// Multiplies the lengths of all dimensions: bounds of 3 and 4 elements give 12, and one empty
// dimension makes the whole array empty.
ULONG ElementCount(const SAFEARRAY* array)
{
    ULONG count = 1;
    for (USHORT d = 0; d < array->cDims; ++d)
        count *= array->rgsabound[d].cElements;
    return count;
}

// VT_BOOL is left out, so callers that accept it as a number name it separately.
bool IsInteger(VARTYPE type)
{
    return type == VT_I1 || type == VT_UI1 || type == VT_I2 || type == VT_UI2 || type == VT_I4 || type == VT_UI4 ||
           type == VT_I8 || type == VT_UI8 || type == VT_INT || type == VT_UINT;
}

bool IsSigned(VARTYPE type)
{
    return type == VT_I1 || type == VT_I2 || type == VT_I4 || type == VT_I8 || type == VT_INT;
}

// Integer values travel as a wide signed value with a flag for unsigned 64-bit values above its range.
struct Number
{
    // When set, only real holds the value and the integer fields keep their zeros.
    bool isDouble = false;
    double real = 0;
    LONGLONG integer = 0;
    ULONGLONG unsignedValue = 0;
    // When set, integer holds the wrapped bits and is negative, so this flag has to be tested
    // before integer is used.
    bool isUnsignedLarge = false;
};

// Sets only the fields its type needs, so the caller passes a fresh Number; VT_EMPTY relies on
// this to read as 0. Strings, arrays and references return false.
bool ReadNumber(const VARIANT& v, Number& n)
{
    switch (v.vt)
    {
    case VT_EMPTY:
        return true;
    case VT_I1:
        n.integer = v.cVal;
        return true;
    case VT_UI1:
        n.integer = v.bVal;
        return true;
    case VT_I2:
        n.integer = v.iVal;
        return true;
    case VT_UI2:
        n.integer = v.uiVal;
        return true;
    case VT_BOOL:
        // Any nonzero boolean becomes -1, the numeric value of VARIANT_TRUE, so true converted to
        // VT_I4 gives -1 and not 1.
        n.integer = v.boolVal != 0 ? -1 : 0;
        return true;
    case VT_I4:
    case VT_INT:
        n.integer = v.lVal;
        return true;
    case VT_UI4:
    case VT_UINT:
        n.integer = v.ulVal;
        return true;
    case VT_I8:
        n.integer = v.llVal;
        return true;
    case VT_UI8:
        n.unsignedValue = v.ullVal;
        // Only values above 9223372036854775807 need the flag. 18446744073709551615, for example,
        // leaves -1 in integer and its true value in unsignedValue.
        n.isUnsignedLarge = v.ullVal > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max());
        n.integer = static_cast<LONGLONG>(v.ullVal);
        return true;
    case VT_R4:
        n.isDouble = true;
        n.real = v.fltVal;
        return true;
    case VT_R8:
        n.isDouble = true;
        n.real = v.dblVal;
        return true;
    default:
        return false;
    }
}

// Tries the boolean words, then a decimal integer, then a floating-point number. The integer comes
// first because a double cannot hold every 64-bit value exactly. Like ReadNumber, it expects a
// fresh Number: "False" simply leaves the zero in place.
bool ParseNumber(BSTR text, Number& n)
{
    const std::string utf8 = Utf16ToUtf8(text != nullptr ? std::u16string_view(text, SysStringLen(text)) : u"");
    size_t start = utf8.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    size_t end = utf8.find_last_not_of(" \t");
    const std::string trimmed = utf8.substr(start, end - start + 1);
    if (trimmed == "True" || trimmed == "true")
    {
        n.integer = -1;
        return true;
    }
    if (trimmed == "False" || trimmed == "false")
        return true;
    // strtoll reports an out-of-range value only through errno, which it never resets, so an old
    // error must be cleared first. 9223372036854775808 sets ERANGE here and goes on to strtod.
    errno = 0;
    char* stop = nullptr;
    const long long integer = std::strtoll(trimmed.c_str(), &stop, 10);
    if (stop != nullptr && *stop == 0 && errno == 0)
    {
        n.integer = integer;
        return true;
    }
    errno = 0;
    const double real = std::strtod(trimmed.c_str(), &stop);
    // The whole text must be consumed, so "12abc" is rejected, and errno turns away values beyond
    // a double's range, such as 1e999.
    if (stop == nullptr || *stop != 0 || errno != 0)
        return false;
    n.isDouble = true;
    n.real = real;
    return true;
}

// Writes the number as the requested type, or fails when it does not fit. The type tag is set
// before the range checks, so out is meaningful only on S_OK; VariantChangeType passes a local for
// this reason.
HRESULT StoreNumber(const Number& n, VARTYPE type, VARIANT& out)
{
    if (type == VT_R8 || type == VT_R4)
    {
        // The order matters: a double leaves integer at 0, and a large unsigned value leaves it
        // negative, so the plain integer is taken last.
        const double value = n.isDouble ? n.real : n.isUnsignedLarge ? static_cast<double>(n.unsignedValue)
                                                                      : static_cast<double>(n.integer);
        out.vt = type;
        if (type == VT_R8)
            out.dblVal = value;
        else
            out.fltVal = static_cast<float>(value);
        return S_OK;
    }
    if (type == VT_BOOL)
    {
        out.vt = VT_BOOL;
        // Doubles are compared without rounding, so 0.5 is true, although it would become 0 as an
        // integer.
        out.boolVal = (n.isDouble ? n.real != 0 : (n.integer != 0 || n.isUnsignedLarge)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    LONGLONG value = 0;
    if (n.isDouble)
    {
        // In the default rounding mode ties go to the even neighbour: 2.5 becomes 2 and 3.5
        // becomes 4.
        const double rounded = std::nearbyint(n.real);
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // refused too. The limits lie a little inside the 64-bit range, which keeps the cast below
        // defined.
        if (!(rounded >= -9.2e18 && rounded <= 9.2e18))
            return DISP_E_OVERFLOW;
        value = static_cast<LONGLONG>(rounded);
    }
    else if (n.isUnsignedLarge)
    {
        // Such a value is above the signed 64-bit maximum, so no other integer type can hold it.
        if (type != VT_UI8)
            return DISP_E_OVERFLOW;
        out.vt = VT_UI8;
        out.ullVal = n.unsignedValue;
        return S_OK;
    }
    else
        value = n.integer;
    auto fits = [&](LONGLONG low, LONGLONG high) { return value >= low && value <= high; };
    // Clears all eight bytes of the value, since the narrower members below write only some of
    // them.
    out.ullVal = 0;
    out.vt = type;
    switch (type)
    {
    case VT_I1:
        if (!fits(-128, 127))
            return DISP_E_OVERFLOW;
        out.cVal = static_cast<CHAR>(value);
        return S_OK;
    case VT_UI1:
        if (!fits(0, 255))
            return DISP_E_OVERFLOW;
        out.bVal = static_cast<BYTE>(value);
        return S_OK;
    case VT_I2:
        if (!fits(-32768, 32767))
            return DISP_E_OVERFLOW;
        out.iVal = static_cast<SHORT>(value);
        return S_OK;
    case VT_UI2:
        if (!fits(0, 65535))
            return DISP_E_OVERFLOW;
        out.uiVal = static_cast<USHORT>(value);
        return S_OK;
    case VT_I4:
    case VT_INT:
        if (!fits(std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()))
            return DISP_E_OVERFLOW;
        out.lVal = static_cast<LONG>(value);
        return S_OK;
    case VT_UI4:
    case VT_UINT:
        if (!fits(0, std::numeric_limits<ULONG>::max()))
            return DISP_E_OVERFLOW;
        out.ulVal = static_cast<ULONG>(value);
        return S_OK;
    case VT_I8:
        out.llVal = value;
        return S_OK;
    case VT_UI8:
        if (value < 0)
            return DISP_E_OVERFLOW;
        out.ullVal = static_cast<ULONGLONG>(value);
        return S_OK;
    default:
        // Takes back the tag set above, as no value was stored for this type.
        out.vt = VT_EMPTY;
        return DISP_E_TYPEMISMATCH;
    }
}

// The caller has already checked that the type is numeric, so ReadNumber's result is not tested.
// Without VARIANT_ALPHABOOL a true boolean goes through the integer path and gives "-1".
std::u16string NumberText(const VARIANT& v, USHORT flags)
{
    if (v.vt == VT_BOOL && (flags & VARIANT_ALPHABOOL) != 0)
        return v.boolVal != 0 ? u"True" : u"False";
    Number n;
    ReadNumber(v, n);
    std::string text;
    if (n.isDouble)
    {
        char buffer[64];
        // Fifteen significant digits hide the binary rounding of a double: 0.1 prints as "0.1",
        // where seventeen digits would print 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.15g", n.real);
        text = buffer;
    }
    else if (n.isUnsignedLarge)
        text = std::to_string(n.unsignedValue);
    else
        text = std::to_string(n.integer);
    return Utf8ToUtf16(text);
}
}

BSTR SysAllocString(const WCHAR* text)
{
    return text != nullptr ? SysAllocStringLen(text, static_cast<UINT>(lstrlenW(text))) : nullptr;
}

// The count excludes the terminator. With a null text the characters are zeroed, so a caller can
// allocate first and fill in later. Because the length is stored, embedded zero characters
// survive.
BSTR SysAllocStringLen(const WCHAR* text, UINT characters)
{
    // Room for the length, the characters and a terminator: with two-byte characters, a string of
    // three takes 4 + 8 = 12 bytes and stores a length of 6.
    auto* block = static_cast<DWORD*>(std::malloc(sizeof(DWORD) + (static_cast<size_t>(characters) + 1) * sizeof(WCHAR)));
    if (block == nullptr)
        return nullptr;
    *block = characters * static_cast<DWORD>(sizeof(WCHAR));
    auto* chars = reinterpret_cast<WCHAR*>(block + 1);
    if (text != nullptr)
        std::memcpy(chars, text, characters * sizeof(WCHAR));
    else
        std::memset(chars, 0, characters * sizeof(WCHAR));
    // The terminator is not part of the stored length; it lets the BSTR be read as an ordinary
    // zero-terminated string.
    chars[characters] = 0;
    return chars;
}

void SysFreeString(BSTR text)
{
    if (text != nullptr)
        std::free(Header(text));
}

UINT SysStringLen(BSTR text)
{
    // The prefix counts bytes, hence the division. A null BSTR has length 0, just like an empty
    // one.
    return text != nullptr ? *Header(text) / sizeof(WCHAR) : 0;
}

// Overwrites without releasing, so it is meant for raw memory; a variant that owns a string or an
// array goes through VariantClear.
void VariantInit(VARIANTARG* variant)
{
    std::memset(variant, 0, sizeof *variant);
    variant->vt = VT_EMPTY;
}

// Frees a string or an array that the variant owns. One held by reference belongs to someone else,
// and only the variant's pointer to it is dropped.
HRESULT VariantClear(VARIANTARG* variant)
{
    if (variant == nullptr)
        return E_INVALIDARG;
    if (variant->vt == VT_BSTR)
        SysFreeString(variant->bstrVal);
    else if ((variant->vt & VT_ARRAY) != 0 && (variant->vt & VT_BYREF) == 0 && variant->parray != nullptr)
    {
        // A locked array is not destroyed, and the variant then keeps it unchanged, so the caller
        // can unlock it and try again.
        const HRESULT hr = SafeArrayDestroy(variant->parray);
        if (FAILED(hr))
            return hr;
    }
    VariantInit(variant);
    return S_OK;
}

// Strings and arrays are duplicated, so each variant can be cleared on its own; by-reference
// variants go on pointing at the same data. The destination must already be initialised, since its
// old content is released first.
HRESULT VariantCopy(VARIANTARG* destination, const VARIANTARG* source)
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    if (destination == source)
        return S_OK;
    VariantClear(destination);
    if (source->vt == VT_BSTR)
    {
        destination->vt = VT_BSTR;
        destination->bstrVal = source->bstrVal != nullptr ? SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal))
                                                          : nullptr;
        return S_OK;
    }
    if ((source->vt & VT_ARRAY) != 0 && (source->vt & VT_BYREF) == 0)
    {
        SAFEARRAY* from = source->parray;
        VARTYPE type = VT_EMPTY;
        // Only arrays of one dimension are copied. The destination has been cleared by this point,
        // so a refusal does not bring back its former value.
        if (from == nullptr || FAILED(SafeArrayGetVartype(from, &type)) || from->cDims != 1)
            return E_INVALIDARG;
        SAFEARRAY* copy = SafeArrayCreateVector(type, from->rgsabound[0].lLbound, from->rgsabound[0].cElements);
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        for (ULONG i = 0; i < from->rgsabound[0].cElements; ++i)
        {
            // SafeArrayPutElement takes indexes in the array's own numbering: with a lower bound
            // of 1, the first element has index 1.
            LONG index = from->rgsabound[0].lLbound + static_cast<LONG>(i);
            void* element = static_cast<BYTE*>(from->pvData) + i * from->cbElements;
            // A BSTR array takes the string itself, every other array a pointer to the element.
            SafeArrayPutElement(copy, &index, type == VT_BSTR ? *static_cast<BSTR*>(element) : element);
        }
        destination->vt = source->vt;
        destination->parray = copy;
        return S_OK;
    }
    *destination = *source;
    return S_OK;
}

// Reduces the source to a plain value, builds the converted value in a local and replaces the
// destination last, so a failed conversion leaves the destination as it was.
HRESULT VariantChangeType(VARIANTARG* destination, const VARIANTARG* source, USHORT flags, VARTYPE type)
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    // A borrowed view of the source: a string in it still belongs to the source, so from is never
    // cleared. Clearing it would free the source's string.
    VARIANT from;
    VariantInit(&from);
    if ((source->vt & VT_BYREF) != 0)
    {
        const VARTYPE base = source->vt & ~VT_BYREF;
        // A reference to a whole variant is followed by converting the variant it points at, which
        // may itself be a reference.
        if (base == VT_VARIANT)
            return VariantChangeType(destination, source->pvarVal, flags, type);
        if (base == VT_BSTR)
        {
            from.vt = VT_BSTR;
            from.bstrVal = *source->pbstrVal;
        }
        else if (ElementSize(base) != 0 && base != VT_VARIANT)
        {
            from.vt = base;
            // Copies just the bytes of the referenced type to the start of the value union, where
            // all its members begin.
            std::memcpy(&from.llVal, source->byref, ElementSize(base));
        }
        else
            return DISP_E_TYPEMISMATCH;
    }
    else
        from = *source;
    VARIANT result;
    VariantInit(&result);
    if (type == VT_BSTR)
    {
        // A null source string becomes an allocated string of length 0, because SysAllocStringLen
        // accepts a null text.
        if (from.vt == VT_BSTR)
            result.bstrVal = SysAllocStringLen(from.bstrVal, SysStringLen(from.bstrVal));
        else if (from.vt == VT_EMPTY)
            result.bstrVal = SysAllocString(u"");
        else if (IsInteger(from.vt) || from.vt == VT_R4 || from.vt == VT_R8 || from.vt == VT_BOOL)
        {
            const std::u16string text = NumberText(from, flags);
            result.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        }
        else
            return DISP_E_TYPEMISMATCH;
        if (result.bstrVal == nullptr && from.vt != VT_BSTR)
            return E_OUTOFMEMORY;
        result.vt = VT_BSTR;
    }
    else if (IsInteger(type) || type == VT_R4 || type == VT_R8 || type == VT_BOOL)
    {
        Number n;
        if (from.vt == VT_BSTR)
        {
            if (!ParseNumber(from.bstrVal, n))
                return DISP_E_TYPEMISMATCH;
        }
        else if (!ReadNumber(from, n))
            return DISP_E_TYPEMISMATCH;
        // A negative integer has no unsigned form. Doubles are left to StoreNumber, which rounds
        // first, so -0.4 becomes 0 and passes; large unsigned values are exempt because their
        // integer field is negative only through wrapping.
        if (type != VT_R8 && type != VT_R4 && type != VT_BOOL && !IsSigned(type) && !n.isDouble && n.integer < 0 &&
            !n.isUnsignedLarge)
            return DISP_E_OVERFLOW;
        const HRESULT hr = StoreNumber(n, type, result);
        if (FAILED(hr))
            return hr;
    }
    else if (type == VT_EMPTY)
        result.vt = VT_EMPTY;
    else
        return DISP_E_BADVARTYPE;
    // The source may be the destination itself: it is cleared only now.
    VariantClear(destination);
    *destination = result;
    return S_OK;
}

// Makes two allocations, the block with its bounds and the zeroed element data; SafeArrayDestroy
// frees both. Returns null for an unsupported type, bad dimensions or lack of memory.
SAFEARRAY* SafeArrayCreate(VARTYPE type, UINT dimensions, SAFEARRAYBOUND* bounds)
{
    const size_t size = ElementSize(type);
    if (size == 0 || dimensions == 0 || bounds == nullptr || dimensions > 64)
        return nullptr;
    // The bounds end the structure, so the size is counted up to them and one bound is added per
    // dimension.
    const size_t header = offsetof(ArrayBlock, array) + offsetof(SAFEARRAY, rgsabound) + sizeof(SAFEARRAYBOUND) * dimensions;
    auto* block = static_cast<ArrayBlock*>(std::calloc(1, header));
    if (block == nullptr)
        return nullptr;
    block->type = type;
    SAFEARRAY* array = &block->array;
    array->cDims = static_cast<USHORT>(dimensions);
    array->cbElements = static_cast<ULONG>(size);
    // These flags, not the stored type, later decide whether elements are freed, duplicated or
    // copied as raw bytes.
    array->fFeatures = FADF_HAVEVARTYPE | (type == VT_BSTR ? FADF_BSTR : 0) | (type == VT_VARIANT ? FADF_VARIANT : 0);
    // Windows keeps the bounds with the last dimension first.
    for (UINT d = 0; d < dimensions; ++d)
        array->rgsabound[d] = bounds[dimensions - 1 - d];
    const ULONG count = ElementCount(array);
    // An empty array still gets room for one element, so a null pointer here can only mean that
    // memory ran out. Zeroed memory makes every BSTR slot null, which SafeArrayPutElement may then
    // free without harm.
    array->pvData = std::calloc(count != 0 ? count : 1, size);
    if (array->pvData == nullptr)
    {
        std::free(block);
        return nullptr;
    }
    if (type == VT_VARIANT)
        for (ULONG i = 0; i < count; ++i)
            VariantInit(static_cast<VARIANT*>(array->pvData) + i);
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, LONG lowerBound, ULONG elements)
{
    // The element count comes first in the bound, the reverse of this function's parameter order.
    SAFEARRAYBOUND bound {elements, lowerBound};
    return SafeArrayCreate(type, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array)
{
    if (array == nullptr)
        return S_OK;
    // Checked before anything is released, so a refused call leaves the array whole.
    if (array->cLocks != 0)
        return DISP_E_ARRAYISLOCKED;
    const ULONG count = ElementCount(array);
    // The array owns its strings, and they must go before the memory that holds their pointers.
    if ((array->fFeatures & FADF_BSTR) != 0)
        for (ULONG i = 0; i < count; ++i)
            SysFreeString(static_cast<BSTR*>(array->pvData)[i]);
    if ((array->fFeatures & FADF_VARIANT) != 0)
        for (ULONG i = 0; i < count; ++i)
            VariantClear(static_cast<VARIANT*>(array->pvData) + i);
    std::free(array->pvData);
    // The allocation starts at the block, not at the SAFEARRAY inside it, so freeing array itself
    // would corrupt the heap.
    std::free(BlockOf(array));
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data)
{
    if (array == nullptr || data == nullptr)
        return E_INVALIDARG;
    // Each successful call needs a matching SafeArrayUnaccessData, or SafeArrayDestroy keeps
    // refusing the array.
    ++array->cLocks;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array)
{
    if (array == nullptr)
        return E_INVALIDARG;
    // An unmatched call is refused, since the count must not drop below zero.
    if (array->cLocks == 0)
        return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array)
{
    return array != nullptr ? array->cDims : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dimension, LONG* bound)
{
    if (array == nullptr || bound == nullptr)
        return E_INVALIDARG;
    // Dimensions are numbered from 1 while the bounds are stored in reverse: of three dimensions,
    // number 1 is found at index 2 and number 3 at index 0.
    if (dimension == 0 || dimension > array->cDims)
        return DISP_E_BADINDEX;
    *bound = array->rgsabound[array->cDims - dimension].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dimension, LONG* bound)
{
    if (array == nullptr || bound == nullptr)
        return E_INVALIDARG;
    if (dimension == 0 || dimension > array->cDims)
        return DISP_E_BADINDEX;
    // The upper bound is inclusive: a lower bound of 1 with 5 elements gives 5, and an empty
    // dimension starting at 0 gives -1.
    const SAFEARRAYBOUND& b = array->rgsabound[array->cDims - dimension];
    *bound = b.lLbound + static_cast<LONG>(b.cElements) - 1;
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type)
{
    if (array == nullptr || type == nullptr)
        return E_INVALIDARG;
    *type = BlockOf(array)->type;
    return S_OK;
}

namespace
{
// Shared by the element functions: turns an index into the address of its slot, for arrays of one
// dimension only. The address is set only on success.
HRESULT ElementAt(SAFEARRAY* array, LONG* indexes, BYTE*& element)
{
    if (array == nullptr || indexes == nullptr)
        return E_INVALIDARG;
    if (array->cDims != 1)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = array->rgsabound[0];
    // Widened before subtracting, because an index of 2147483647 with a lower bound of -1 would
    // overflow 32 bits.
    const LONGLONG offset = static_cast<LONGLONG>(indexes[0]) - b.lLbound;
    // With a lower bound of 1 and 3 elements, index 3 gives offset 2 and is accepted, while index
    // 4 gives offset 3 and is refused.
    if (offset < 0 || offset >= static_cast<LONGLONG>(b.cElements))
        return DISP_E_BADINDEX;
    element = static_cast<BYTE*>(array->pvData) + offset * array->cbElements;
    return S_OK;
}
}

// Stores a copy of the element, so the caller keeps ownership of what it passed in.
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indexes, void* element)
{
    BYTE* slot = nullptr;
    if (const HRESULT hr = ElementAt(array, indexes, slot); FAILED(hr))
        return hr;
    if ((array->fFeatures & FADF_BSTR) != 0)
    {
        BSTR& target = *reinterpret_cast<BSTR*>(slot);
        // The slot owned its former string, which would leak if it were merely overwritten.
        SysFreeString(target);
        const BSTR source = static_cast<BSTR>(element);
        target = source != nullptr ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        return S_OK;
    }
    if ((array->fFeatures & FADF_VARIANT) != 0)
        return VariantCopy(reinterpret_cast<VARIANT*>(slot), static_cast<const VARIANT*>(element));
    std::memcpy(slot, element, array->cbElements);
    return S_OK;
}

// Hands out a copy that the caller owns and must release, with SysFreeString for a string or
// VariantClear for a variant.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indexes, void* element)
{
    BYTE* slot = nullptr;
    if (const HRESULT hr = ElementAt(array, indexes, slot); FAILED(hr))
        return hr;
    if ((array->fFeatures & FADF_BSTR) != 0)
    {
        const BSTR source = *reinterpret_cast<BSTR*>(slot);
        *static_cast<BSTR*>(element) = source != nullptr ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        return S_OK;
    }
    if ((array->fFeatures & FADF_VARIANT) != 0)
    {
        // VariantCopy clears its destination first, and the caller's memory may hold garbage that
        // would be taken for an owned string or array.
        VariantInit(static_cast<VARIANT*>(element));
        return VariantCopy(static_cast<VARIANT*>(element), reinterpret_cast<const VARIANT*>(slot));
    }
    // The caller's buffer must have room for one whole element of the array's type.
    std::memcpy(element, slot, array->cbElements);
    return S_OK;
}
