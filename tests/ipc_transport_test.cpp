// The transport holds the views it carries calls for only as long as they live: a lock puts a new
// view in service for every fresh page, and every event sent walks the list of views.
#include "framework/ipc_transport.h"

#include <gtest/gtest.h>

namespace {

class IpcTransportTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "a display is needed for web views"; }

    // A view as the window holds one; it ends with the last reference.
    static WebKitWebView* new_view() { return WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())); }
};

TEST_F(IpcTransportTest, ForgetsEachViewThatEnds) {
    framework::IpcTransport transport({});
    WebKitWebView* page = new_view();
    transport.attach(page, "main");
    for (int lock = 0; lock < 50; ++lock) {
        WebKitWebView* ended = new_view();
        transport.attach(ended, "main");
        g_object_unref(ended);
    }
    EXPECT_EQ(transport.attached_views(), 1u);
    g_object_unref(page);
    EXPECT_EQ(transport.attached_views(), 0u);
}

TEST_F(IpcTransportTest, AViewMayOutliveTheTransport) {
    WebKitWebView* view = new_view();
    {
        framework::IpcTransport transport({});
        transport.attach(view, "main");
        EXPECT_EQ(transport.attached_views(), 1u);
    }
    // Ending the view afterwards touches nothing of the transport that is gone.
    g_object_unref(view);
}

}  // namespace
