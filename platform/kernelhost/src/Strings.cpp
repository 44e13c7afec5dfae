// Counted strings, GUID text and memory comparison.
#include <cwchar>

#include "HostState.h"
#include "LockRules.h"

using namespace kernelhost::detail;

namespace {

// Accepts both letter cases, so 'b' and 'B' give 11. The result -1 marks any other character and
// cannot be mistaken for a digit.
int HexDigit(WCHAR c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

// Reads digits hexadecimal digits at text[at]; false when one is not.
bool ReadHex(const WCHAR* text, std::size_t at, int digits, std::uint64_t& value)
{
    // There is no bounds check, so the caller must know that all the digits lie within the text.
    // After a failure, value holds only the digits read so far.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[at + i]);
        if (digit < 0) {
            return false;
        }
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

} // namespace

// Returns how many leading bytes agree, not an order as memcmp does. "abcd" against "abXd" gives
// 2, and the blocks are equal only when the result is length.
SIZE_T RtlCompareMemory(const void* source1, const void* source2, SIZE_T length)
{
    const auto* a = static_cast<const unsigned char*>(source1);
    const auto* b = static_cast<const unsigned char*>(source2);
    SIZE_T same = 0;
    while (same < length && a[same] == b[same]) {
        ++same;
    }
    return same;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    // The text is not copied, so source must outlive the string. Lengths are in bytes: L"abc"
    // gives a Length of three WCHARs and a MaximumLength of four, counting the terminator. A null
    // source gives an empty string with no buffer.
    const std::size_t length = source ? std::wcslen(source) * sizeof(WCHAR) : 0;
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = static_cast<USHORT>(length);
    destination->MaximumLength = static_cast<USHORT>(source ? length + sizeof(WCHAR) : 0);
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source)
{
    if (!source) {
        destination->Length = 0;
        return;
    }
    // A source that is too long is cut to the destination's capacity without any sign to the
    // caller.
    const USHORT bytes = std::min(source->Length, destination->MaximumLength);
    std::memcpy(destination->Buffer, source->Buffer, bytes);
    destination->Length = bytes;
    // The terminator is added only when a whole WCHAR still fits; a text that fills the buffer
    // exactly stays unterminated, so readers must go by Length.
    if (bytes + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

void RtlFreeUnicodeString(PUNICODE_STRING string, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("RtlFreeUnicodeString", place);
    if (string->Buffer) {
        ExFreePool(string->Buffer);
    }
    // With the buffer cleared, a second call on the same string frees nothing.
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", braces required.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING text, GUID* guid, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("RtlGUIDFromString", place);
    constexpr std::size_t kLength = 38;
    // The exact length is checked before any character is read, which keeps every fixed index
    // below inside the text. A terminator counted in Length is refused.
    if (!text || text->Length != kLength * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* c = text->Buffer;
    if (c[0] != L'{' || c[9] != L'-' || c[14] != L'-' || c[19] != L'-' || c[24] != L'-' ||
        c[37] != L'}') {
        return STATUS_INVALID_PARAMETER;
    }
    std::uint64_t value = 0;
    // Fields gather in a local copy, so the caller's guid is left untouched when any part is
    // malformed.
    GUID parsed{};
    if (!ReadHex(c, 1, 8, value)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data1 = static_cast<ULONG>(value);
    if (!ReadHex(c, 10, 4, value)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data2 = static_cast<USHORT>(value);
    if (!ReadHex(c, 15, 4, value)) {
        return STATUS_INVALID_PARAMETER;
    }
    parsed.Data3 = static_cast<USHORT>(value);
    // Where each byte's two digits start; the step from 22 to 25 passes over the dash at 24.
    constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(c, kByteAt[i], 2, value)) {
            return STATUS_INVALID_PARAMETER;
        }
        parsed.Data4[i] = static_cast<UCHAR>(value);
    }
    *guid = parsed;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocateDestination, std::source_location place)
{
    kernelhost::core::NoteLastPlace(place);
    RequirePassive("RtlUnicodeStringToAnsiString", place);
    const USHORT characters = source->Length / sizeof(WCHAR);
    if (allocateDestination) {
        // One byte per character plus the terminator. The caller owns this buffer and must free
        // it.
        destination->Buffer =
            static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, characters + 1u, 0x72744E48));
        if (!destination->Buffer) {
            return STATUS_NO_MEMORY;
        }
        destination->MaximumLength = static_cast<USHORT>(characters + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    USHORT count = characters;
    // One byte is kept for the terminator: five characters into a MaximumLength of 4 leave three
    // and STATUS_BUFFER_OVERFLOW. With a MaximumLength of 0 nothing is written at all.
    if (count >= destination->MaximumLength) {
        count =
            destination->MaximumLength ? static_cast<USHORT>(destination->MaximumLength - 1) : 0;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < count; ++i) {
        const WCHAR c = source->Buffer[i];
        // Anything outside ASCII becomes one '?', so the count of bytes stays equal to the count
        // of characters.
        destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
    }
    if (destination->MaximumLength) {
        destination->Buffer[count] = 0;
    }
    destination->Length = count;
    return status;
}
