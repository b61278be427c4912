// The web view's context menu keeps copying and the like, and loses every entry that would save
// or show the page's content outside the window, in submenus too.
#include <gtest/gtest.h>

#include <vector>

#include "framework/web_runtime.h"

namespace {

// The new item carries a floating reference, which the menu takes over when the item is appended.
WebKitContextMenuItem* stock(WebKitContextMenuAction action) { return webkit_context_menu_item_new_from_stock_action(action); }

// Lists the stock actions of one menu level in order. The GList belongs to the menu, so it is only
// walked and not freed; a submenu counts as one entry and its contents need a call of their own.
std::vector<WebKitContextMenuAction> actions(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> out;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)));
    }
    return out;
}

TEST(ContextMenu, DropsDownloadsNewWindowsAndTheInspector) {
    WebKitContextMenu* media = webkit_context_menu_new();
    webkit_context_menu_append(media, stock(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK));
    webkit_context_menu_append(media, stock(WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY));

    WebKitContextMenu* menu = webkit_context_menu_new();
    // Entries to be dropped stand next to each other, such as the first two, so a loop that skips
    // an entry after removing one would leave some behind.
    for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
                        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
                        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
        webkit_context_menu_append(menu, stock(action));
    }
    webkit_context_menu_append(menu, webkit_context_menu_item_new_with_submenu("Media", media));

    framework::strip_context_menu(menu);

    // Of the 11 entries 3 remain, in their old order. The last is the "Media" entry, which reports
    // CUSTOM because it has no stock action; it stays since its submenu still holds an entry.
    EXPECT_EQ(actions(menu), (std::vector{WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                          WEBKIT_CONTEXT_MENU_ACTION_CUSTOM}));
    // Read through the pointer made above, so the submenu has to be stripped in place, not
    // replaced by a filtered copy.
    EXPECT_EQ(actions(media), (std::vector{WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY}));
    g_object_unref(menu);
}

}  // namespace
