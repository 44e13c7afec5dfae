// What the document needs of the view that shows the results list: its
// window, which worker rows are posted to, and a request row added at once on
// the interface thread.
#pragma once

#include <windows.h>

#include <appframe/String.h>

class ResultsView {
public:
    virtual ~ResultsView() = default;
    virtual HWND ResultsWindow() const = 0;
    // A time-stamped row at the top of the list: the request in the action
    // column, the answer (empty, or why it was refused) in the result column.
    virtual void AddRequestRow(const appframe::String& action, const appframe::String& result) = 0;
};
