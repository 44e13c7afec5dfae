// The string containers written to the framework's dump context (the
// debugger output); apart from the rest, which also builds natively.
#include "StringUtilities.h"

#include <appframe/DumpContext.h>

namespace {

template <class Items>
appframe::DumpContext& DumpItems(appframe::DumpContext& dump, const Items& items)
{
    for (const auto& item : items)
        dump << item << " ";
    return dump;
}

} // namespace

appframe::DumpContext& operator<<(appframe::DumpContext& dump, const StringVector& items)
{
    return DumpItems(dump, items);
}

appframe::DumpContext& operator<<(appframe::DumpContext& dump, const StringList& items)
{
    return DumpItems(dump, items);
}
