// The single-document template: one document at a time, shown in one frame
// with one form view. The frame and view are made once per document; asking
// again (the shell's New, an automation client's request for a window) keeps
// them, so the view's initial update never runs twice for one document.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <windows.h>

#include "appframe/Application.h"
#include "appframe/Command.h"
#include "appframe/FormView.h"
#include "appframe/FrameWindow.h"

namespace appframe {

template <typename Doc>
class SingleDocTemplate {
public:
    using FrameFactory = std::function<std::unique_ptr<FrameWindow>()>;
    // Makes the view of a document as a child of the frame's window.
    using ViewFactory = std::function<std::unique_ptr<FormView>(Doc& document, HWND frame)>;

    // `resourceId` names the frame's menu, accelerators, icon and the
    // template string ("title\n...").
    SingleDocTemplate(UINT resourceId, FrameFactory makeFrame, ViewFactory makeView)
        : resourceId_(resourceId), makeFrame_(std::move(makeFrame)), makeView_(std::move(makeView))
    {
    }

    // Shows `document` in the frame, building frame and view when there are
    // none yet for it; the frame becomes the application's main frame.
    bool OpenFrame(Doc& document, Application& app)
    {
        if (document_ == &document && frame_ && frame_->Exists()) {
            return true;
        }
        CloseFrame();
        auto frame = makeFrame_();
        const std::string title = TemplatePart(0);
        if (!frame || !frame->Create(title.c_str(), resourceId_, resourceId_, resourceId_)) {
            return false;
        }
        auto view = makeView_(document, frame->Hwnd());
        if (!view || !view->Exists()) {
            return false;
        }
        frame_ = std::move(frame);
        view_ = std::move(view);
        document_ = &document;
        frame_->SetView(view_.get());
        app.SetMainFrame(frame_.get());
        view_->OnInitialUpdate();
        return true;
    }

    // Destroys the frame and its view (the document stays).
    void CloseFrame()
    {
        view_.reset();
        frame_.reset();
        document_ = nullptr;
    }

    Doc* GetDocument() const noexcept { return document_; }
    FrameWindow* Frame() const noexcept { return frame_.get(); }
    FormView* View() const noexcept { return view_.get(); }

    // One "\n"-separated part of the template string.
    std::string TemplatePart(int index) const
    {
        const std::string text = LoadResourceString(resourceId_);
        size_t start = 0;
        for (int i = 0; i < index; ++i) {
            start = text.find('\n', start);
            if (start == std::string::npos) {
                return {};
            }
            ++start;
        }
        return text.substr(start, text.find('\n', start) - start);
    }

private:
    UINT resourceId_;
    FrameFactory makeFrame_;
    ViewFactory makeView_;
    Doc* document_ = nullptr;
    // The view first: its window is a child of the frame's.
    std::unique_ptr<FrameWindow> frame_;
    std::unique_ptr<FormView> view_;
};

} // namespace appframe
