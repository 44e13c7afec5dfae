// The document base: its views and an end that may keep it in memory.
#include <gtest/gtest.h>

#include <appframe/Document.h>

namespace {

// Both counts outlive the calls they measure: destroyed refers to an int in the test, so it can
// still be read after the object is gone. canFree becomes the answer of OnCloseDocument, which
// lets one class play both endings.
class TestDocument : public appframe::Document {
public:
    TestDocument(bool canFree, int& destroyed) : canFree(canFree), destroyed(destroyed) {}
    ~TestDocument() override { ++destroyed; }
    int closes = 0;

protected:
    bool OnCloseDocument() noexcept override
    {
        ++closes;
        return canFree;
    }

private:
    bool canFree;
    int& destroyed;
};

HWND MessageWindow()
{
    // A message-only window belongs to the thread that creates it, so what is posted to it lands
    // in the test thread's own queue.
    return ::CreateWindowA("STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

TEST(Document, ViewsKeepTheirOrderAndReceivePosts)
{
    int destroyed = 0;
    appframe::DocumentPtr<TestDocument> document(new TestDocument(true, destroyed));
    HWND first = MessageWindow();
    HWND second = MessageWindow();
    document->AttachView(first);
    document->AttachView(second);
    document->AttachView(first); // once only
    EXPECT_EQ(first, document->FirstView());
    // Two posts, not three, because the repeated attach of first added no entry.
    EXPECT_EQ(2, document->PostToViews(WM_USER + 9));
    document->DetachView(first);
    EXPECT_EQ(second, document->FirstView());
    document->DetachView(second);
    EXPECT_EQ(nullptr, document->FirstView());
    EXPECT_EQ(0, document->PostToViews(WM_USER + 9));
    ::DestroyWindow(first);
    ::DestroyWindow(second);
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST(Document, CloseFreesTheDocumentUnlessAThreadStillUsesIt)
{
    int destroyed = 0;
    {
        appframe::DocumentPtr<TestDocument> document(new TestDocument(true, destroyed));
    }
    EXPECT_EQ(1, destroyed);

    // Kept for good: this test leaks it on purpose, as the process would.
    auto* kept = new TestDocument(false, destroyed);
    appframe::Document::Close(kept);
    // Still 1 from the scoped document above. Reading kept afterwards is valid only because its
    // hook returned false.
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(1, kept->closes);
}

} // namespace
