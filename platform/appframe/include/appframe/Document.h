// Base of the application's document: the windows its results are posted to
// (the main window and the views, set and cleared on the interface thread,
// posted to from any thread), and an end that can keep the document in memory
// when a thread it started could not be stopped.
#pragma once

#include <memory>
#include <vector>
#include <windows.h>

#include <winsupport/CriticalSection.h>

#include "appframe/PostTarget.h"

namespace appframe {

class Document {
public:
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // The application's main window; empty while there is none.
    PostTarget& MainWindow() noexcept { return mainWindow_; }
    const PostTarget& MainWindow() const noexcept { return mainWindow_; }

    // Views in the order they were attached; a view detaches before its
    // window is destroyed.
    void AttachView(HWND view);
    void DetachView(HWND view) noexcept;
    HWND FirstView() const noexcept;
    // Posts to every attached view; the number of posts that succeeded.
    int PostToViews(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept;

    // Ends the document: OnCloseDocument, then frees it, unless
    // OnCloseDocument answered that a thread still uses it; such a document
    // stays in memory until the process ends.
    static void Close(Document* document) noexcept;
    struct Closer {
        void operator()(Document* document) const noexcept { Close(document); }
    };

protected:
    Document() = default;
    virtual ~Document() = default;

    // Stops what the document runs; false when a thread that could not be
    // stopped may still touch the document.
    virtual bool OnCloseDocument() noexcept { return true; }

private:
    PostTarget mainWindow_;
    mutable winsupport::CriticalSection viewsLock_;
    std::vector<HWND> views_;
};

// A document owned by a scope: closed (not plainly deleted) at its end.
template <typename T> using DocumentPtr = std::unique_ptr<T, Document::Closer>;

} // namespace appframe
