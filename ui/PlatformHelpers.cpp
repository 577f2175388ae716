/*
 * Shows error messages as a modal GTK alert and reports the screen's scale factor and new UUID
 * text. presentDialog runs the alert inline on the main thread, or before any display is open
 * after starting the toolkit itself. From any other thread it hands the alert to the main thread
 * and waits for it to close.
 */
#include "ui/PlatformHelpers.h"

#include "ui/MainThread.h"
#include "utility/StringUtils.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace {

void runDialog(const std::string& message) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "Error");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// The second argument is ignored; every alert carries the fixed primary text "Error" with the
// message as its secondary text.
void presentDialog(const std::string& message, const std::string&) {
    if (TavixUtils::UIUtils::IsMainThread() || gdk_display_get_default() == nullptr) {
        // Fatal start-up errors come before the window exists: start the toolkit for the alert.
        if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr)) {
            fprintf(stderr, "Error: %s\n", message.c_str());
            return;
        }
        runDialog(message);
        return;
    }
    // The lambda captures message by reference; this holds because RunOnMainThreadAndWait returns
    // only after runDialog has finished.
    TavixUtils::UIUtils::RunOnMainThreadAndWait([&] { runDialog(message); });
}

} // namespace

void InstallNativeDialog() { orlex::core::SetNativeDialogPresenter(presentDialog); }

float utilGetDpiRatio() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 1.0f;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // With no primary monitor, the first monitor's scale factor is used; with neither, the ratio
    // is 1.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? static_cast<float>(gdk_monitor_get_scale_factor(monitor)) : 1.0f;
}

namespace zrmOSUtilities {

bool utilGetUUIDString(std::string& out) {
    StringUtils::GUIDString(out);
    return true;
}

} // namespace zrmOSUtilities
