// The page views' web-process extension (see WebProcessExtension.h). It runs inside the engine's web
// process: it keeps weak references to the frames of each page as their windows appear (in the page's
// world or ours), and answers the program's request to run script in a page's first child frame.
#include "ui/WebProcessExtension.h"

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <list>
#include <map>
#include <string>

using namespace TavixUtils::UIUtils;

namespace {

// The frames seen per page (the engine owns them; a reference empties when its frame goes).
std::map<guint64, std::list<GWeakRef>> gFrames;
// A world of our own, where the page's script cannot have replaced what the frame check reads.
WebKitScriptWorld* gCheckWorld = nullptr;

void forgetPage(gpointer pageId, GObject*) {
    auto it = gFrames.find(*static_cast<guint64*>(pageId));
    if (it != gFrames.end()) {
        for (GWeakRef& ref : it->second) g_weak_ref_clear(&ref);
        gFrames.erase(it);
    }
    delete static_cast<guint64*>(pageId);
}

void onWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (webkit_frame_is_main_frame(frame)) return;
    auto& frames = gFrames[webkit_web_page_get_id(page)];
    for (auto it = frames.begin(); it != frames.end();) {
        GObject* known = static_cast<GObject*>(g_weak_ref_get(&*it));
        if (known) g_object_unref(known);
        if (known == G_OBJECT(frame)) return;
        if (!known) {
            g_weak_ref_clear(&*it);
            it = frames.erase(it);
        } else {
            ++it;
        }
    }
    frames.emplace_back();
    g_weak_ref_init(&frames.back(), frame);
}

// Whether the frame is window.frames[0] of its page's main frame. Asked in the frame's own window in
// our world: indexed access to another origin's window is allowed, so this holds for any origin.
bool isFirstChildFrame(WebKitFrame* frame) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, gCheckWorld);
    if (!context) return false;
    static const char check[] =
        "(function () { try { return window.top !== window && window.parent === window.top &&"
        " window.top.frames[0] === window; } catch (e) { return false; } })()";
    JSCValue* value = jsc_context_evaluate(context, check, -1);
    bool first = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    jsc_context_clear_exception(context);
    g_object_unref(context);
    return first;
}

// The first child frame of the page (a new reference), or null.
WebKitFrame* firstChildFrame(WebKitWebPage* page) {
    auto found = gFrames.find(webkit_web_page_get_id(page));
    if (found == gFrames.end()) return nullptr;
    for (GWeakRef& ref : found->second) {
        auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref));
        if (!frame) continue;
        if (isFirstChildFrame(frame)) return frame;
        g_object_unref(frame);
    }
    return nullptr;
}

void reply(WebKitUserMessage* request, bool ok, const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    webkit_user_message_send_reply(request, webkit_user_message_new(kRunInFirstChildFrameMessage,
                                                                    g_variant_new("(bs)", ok, valid)));
    g_free(valid);
}

gboolean onUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (strcmp(webkit_user_message_get_name(message), kRunInFirstChildFrameMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        reply(message, false, "the request carries no script");
        return TRUE;
    }
    WebKitFrame* frame = firstChildFrame(page);
    if (!frame) {
        reply(message, false, "the page has no child frame");
        return TRUE;
    }
    JSCContext* context = webkit_frame_get_js_context(frame);
    g_object_unref(frame);
    if (!context) {
        reply(message, false, "the child frame has no script context");
        return TRUE;
    }
    JSCValue* value = jsc_context_evaluate(context, g_variant_get_string(parameters, nullptr), -1);
    JSCException* exception = jsc_context_get_exception(context);
    if (exception) {
        char* text = jsc_exception_to_string(exception);
        reply(message, false, text ? text : "the script failed");
        g_free(text);
        jsc_context_clear_exception(context);
    } else {
        char* text = value ? jsc_value_to_string(value) : nullptr;
        reply(message, true, text ? text : "");
        g_free(text);
    }
    if (value) g_object_unref(value);
    g_object_unref(context);
    return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
    g_object_weak_ref(G_OBJECT(page), forgetPage, new guint64(webkit_web_page_get_id(page)));
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    gCheckWorld = webkit_script_world_new_with_name("tavix-frame-check");
    for (WebKitScriptWorld* world : {webkit_script_world_get_default(), gCheckWorld})
        g_signal_connect(world, "window-object-cleared", G_CALLBACK(onWindowObjectCleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
}
