// Splitting, joining and the other string and container helpers.
#include "StringUtilities.h"

namespace {

// The one field-cutting rule behind every Split.
template <class Fields, class Text>
void SplitInto(Fields& fields, const Text& text, char separator)
{
    // `text` must not be an item of this same container, since clearing destroys it before it is
    // read.
    fields.clear();
    size_t i = 0;
    while (i < text.size()) {
        // With ',' the text ",a,,b," gives "a", "b" and "": the last separator is skipped here,
        // leaving an empty field at the end. Empty text gives no field.
        while (i < text.size() && text[i] == separator)
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != separator)
            ++j;
        size_t end = j;
        // Without `end > i`, an empty last field after a '\n' separator would move `end` below
        // `i`, and the length would wrap. Only one line feed is dropped.
        if (end > i && text[end - 1] == '\n')
            --end;
        fields.emplace_back(text, i, end - i);
        i = j;
    }
}

template <class Result, class Items>
Result JoinItems(const Items& items, std::string_view separator)
{
    Result joined;
    bool first = true;
    for (const auto& item : items) {
        // A flag, not a test for empty `joined`, so that an empty first item still gets its
        // separator: "" and "a" give ",a".
        if (!first)
            joined += separator;
        joined += item;
        first = false;
    }
    return joined;
}

} // namespace

void StringVector::Split(const std::string& text, char separator)
{
    SplitInto(*this, text, separator);
}

std::string StringVector::Join(std::string_view separator) const
{
    return JoinItems<std::string>(*this, separator);
}

void StringList::Split(const std::string& text, char separator)
{
    SplitInto(*this, text, separator);
}

std::string StringList::Join(std::string_view separator) const
{
    return JoinItems<std::string>(*this, separator);
}

void TextList::Split(const appframe::String& text, char separator)
{
    SplitInto(*this, text, separator);
}

appframe::String TextList::Join(std::string_view separator) const
{
    return JoinItems<appframe::String>(*this, separator);
}

StringVector SplitToVector(const std::string& text, char separator)
{
    StringVector fields;
    fields.Split(text, separator);
    return fields;
}

std::string JoinVector(StringVector items, std::string_view separator)
{
    return items.Join(separator);
}

void AppendList(StringList& target, const StringList& source)
{
    // Copy first: inserting a list's own range into itself is undefined.
    StringList copy(source);
    // Splicing moves the copy's nodes without copying strings again.
    target.splice(target.end(), copy);
}

void MergeMap(StringMap& target, const StringMap& source)
{
    // Merging {a:2, b:3} into {a:1} gives {a:1, b:3}.
    target.insert(source.begin(), source.end());
}

std::string FormatString(const char* format, va_list args)
{
    appframe::String text;
    // This uses up `args`; a caller that needs the arguments again must va_copy them first.
    text.FormatV(format, args);
    return text;
}

std::string ToStdString(const appframe::String& text)
{
    return std::string(text);
}
