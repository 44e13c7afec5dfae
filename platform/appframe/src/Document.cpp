// The document base: its windows and its end.
#include "appframe/Document.h"

#include <algorithm>

namespace appframe {

// Keeps the windows that show a document, free of nulls and duplicates, and guards the list with
// one lock, as each access takes it. Messages are posted, not sent, so no view handles one inside
// PostToViews. Close deletes the document only when OnCloseDocument agrees, so it must come from
// new.
void Document::AttachView(HWND view)
{
    winsupport::CriticalSectionLock lock(viewsLock_);
    if (view && std::find(views_.begin(), views_.end(), view) == views_.end()) {
        views_.push_back(view);
    }
}

void Document::DetachView(HWND view) noexcept
{
    winsupport::CriticalSectionLock lock(viewsLock_);
    std::erase(views_, view);
}

HWND Document::FirstView() const noexcept
{
    winsupport::CriticalSectionLock lock(viewsLock_);
    return views_.empty() ? nullptr : views_.front();
}

int Document::PostToViews(UINT message, WPARAM wParam, LPARAM lParam) const noexcept
{
    // Posting works from a copy, so the lock is not held meanwhile.
    std::vector<HWND> views;
    {
        winsupport::CriticalSectionLock lock(viewsLock_);
        try {
            views = views_;
        } catch (...) {
            return 0;
        }
    }
    int posted = 0;
    for (HWND view : views) {
        posted += ::PostMessageA(view, message, wParam, lParam) ? 1 : 0;
    }
    return posted;
}

void Document::Close(Document* document) noexcept
{
    if (document && document->OnCloseDocument()) {
        delete document;
    }
}

} // namespace appframe
