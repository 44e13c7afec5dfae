// Byte blocks to and from VARIANTs.
#include "ByteArrayVariant.h"

#include <cstring>

#include <winsupport/SafeArray.h>

#include "VariantArrays.h"

// Copies byte blocks between C++ memory and a VARIANT that holds a VT_UI1 SAFEARRAY. The
// constructors here set valid_ only once the array is in place, and ToVector refuses to read
// before that.
ByteArrayVariant::ByteArrayVariant(const std::vector<unsigned char>& bytes)
{
    if (!bytes.empty()) {
        Store(bytes.data(), bytes.size());
    }
}

ByteArrayVariant::ByteArrayVariant(const unsigned char* bytes, long length)
{
    if (bytes && length >= 1) {
        Store(bytes, static_cast<size_t>(length));
    }
}

ByteArrayVariant::ByteArrayVariant(const VARIANT* in)
{
    SAFEARRAY* array = in ? OneDimensionalArray(*in, VT_UI1, 1) : nullptr;
    SAFEARRAY* copy = nullptr;
    if (array && SUCCEEDED(::SafeArrayCopy(array, &copy))) {
        variant_->vt = VT_ARRAY | VT_UI1;
        variant_->parray = copy;
        valid_ = true;
    }
}

void ByteArrayVariant::Store(const unsigned char* bytes, size_t count)
{
    winsupport::SafeArray array(::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(count)));
    winsupport::SafeArrayDataLock lock(array.Get());
    // Without the lock there is nowhere to copy to, so the VARIANT stays empty and callers learn
    // of it through IsValid.
    if (!lock.Locked()) {
        return;
    }
    std::memcpy(lock.Data(), bytes, count);
    variant_->vt = VT_ARRAY | VT_UI1;
    variant_->parray = array.Detach();
    valid_ = true;
}

HRESULT ByteArrayVariant::ToVector(std::vector<unsigned char>& bytes) const
{
    if (!valid_) {
        return E_FAIL;
    }
    // An object from ForOutput is valid before a call has filled it, so the content still has to
    // be checked.
    if (!ReadByteElements(*variant_.Get(), bytes)) {
        bytes.clear();
        return E_FAIL;
    }
    return S_OK;
}
