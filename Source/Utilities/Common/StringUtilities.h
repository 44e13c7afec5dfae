// Containers of strings that split a line at a separator and join their items,
// keyed maps of them with insert-or-replace, and a few text conversions.
#pragma once

#include <cstdarg>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <appframe/String.h>

namespace appframe {
class DumpContext;
}

class StringVector : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;

    // Replaces the contents with the fields of `text`: runs of separators
    // before and between fields give no field, a trailing run gives one empty
    // field, and a line feed ending a field is dropped.
    void Split(const std::string& text, char separator);
    std::string Join(std::string_view separator) const;
};

class StringList : public std::list<std::string> {
public:
    using std::list<std::string>::list;

    // Fields cut as by StringVector::Split.
    void Split(const std::string& text, char separator);
    std::string Join(std::string_view separator) const;
};

class TextList : public std::list<appframe::String> {
public:
    using std::list<appframe::String>::list;

    // Fields cut as by StringVector::Split.
    void Split(const appframe::String& text, char separator);
    appframe::String Join(std::string_view separator) const;
};

// An ordered map keyed by a standard string, with insert-or-replace.
template <class Value>
class StringKeyedMap : public std::map<std::string, Value> {
public:
    using Base = std::map<std::string, Value>;
    using Base::Base;

    // Inserts the entry; an existing key gets a copy of the given value.
    void Put(const typename Base::value_type& entry) { this->insert_or_assign(entry.first, entry.second); }
};

using StringMap = StringKeyedMap<std::string>;
using StringVectorMap = StringKeyedMap<StringVector>;
using StringListMap = StringKeyedMap<StringList>;

StringVector SplitToVector(const std::string& text, char separator);
std::string JoinVector(StringVector items, std::string_view separator);

// Appends a copy of every source item, in order; the source may be the target.
void AppendList(StringList& target, const StringList& source);

// Adds the source entries whose keys the target lacks; existing values stay.
void MergeMap(StringMap& target, const StringMap& source);

// Each item followed by one blank. (A standard string goes to a dump context
// through the context's own operator.)
appframe::DumpContext& operator<<(appframe::DumpContext& dump, const StringVector& items);
appframe::DumpContext& operator<<(appframe::DumpContext& dump, const StringList& items);

// printf-style formatting through the framework string.
std::string FormatString(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string ToStdString(const appframe::String& text);
