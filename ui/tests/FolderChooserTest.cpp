// The install-folder chooser in a real dialog under Xvfb, answered by the test as a user would.
#include "ui/InstallFolderChooser.h"

#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

using testing_support::TempDir;

namespace {

// Returns the last visible file-chooser dialog among the toplevel windows, or null while the
// dialog is not shown yet. The list is freed, but the windows in it belong to GTK.
GtkWidget* findChooser() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
}

// Starts getSelectedFolder on a worker thread as soon as the object is built. path holds the start
// folder and code the marker "before", so a test can see what the chooser wrote back. result, path
// and code are read only after done is set and the thread is joined.
struct ChooserRun {
    std::string path, code;
    bool result = false;
    std::atomic<bool> done{false};
    std::thread worker;
    ChooserRun(const std::string& start, const std::string& title) : path(start), code("before") {
        // The workflow thread asks; the dialog runs on the main thread.
        worker = std::thread([this, title] {
            result = getSelectedFolder(path, code, title, nullptr);
            done = true;
        });
    }
    // Joins a worker that answer did not join, because destroying a joinable std::thread
    // terminates the program.
    ~ChooserRun() {
        if (worker.joinable()) worker.join();
    }
};

// Waits for the dialog, lets the answer act on it, and waits for the chooser to return. The dialog
// runs its own modal loop on the main thread, so the answer comes from a timer inside that loop.
void answer(ChooserRun& run, const std::function<void(GtkWidget*)>& act) {
    // Lives on answer's stack; it stays valid for the timer because the source is removed before
    // answer returns.
    struct Pending {
        const std::function<void(GtkWidget*)>* act;
        bool acted = false;
    } pending{&act};
    // Every 20 ms the timer looks for the dialog and acts on it once. It keeps returning CONTINUE
    // so the source still exists when g_source_remove is called below.
    guint timer = g_timeout_add(20, +[](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        GtkWidget* dialog = findChooser();
        if (!dialog || p->acted) return G_SOURCE_CONTINUE;
        p->acted = true;
        (*p->act)(dialog);
        return G_SOURCE_CONTINUE;
    }, &pending);
    bool finished = ui_test::SpinUntil([&] { return run.done.load(); }, std::chrono::seconds(60));
    g_source_remove(timer);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(pending.acted);
    // Joining after done is set makes the worker's writes to path and code visible to the test.
    run.worker.join();
}

// Cancelling returns true and code "0" and leaves the path as given. The dialog opens in the start
// folder as a single-selection folder chooser that allows new folders.
TEST(FolderChooser, CancelKeepsTheStartPath) {
    TempDir dir("tavix-ui-chooser");
    ChooserRun run(dir.path(), "Choose a location");
    std::string title, folder;
    answer(run, [&](GtkWidget* dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog));
        // The current folder can read empty for a while after the dialog appears, so it is polled.
        ui_test::SpinUntil([&] {
            gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            folder = f ? f : "";
            g_free(f);
            return !folder.empty();
        });
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog)));
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(title, "Choose a location");
    EXPECT_EQ(folder, dir.path());
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.path, dir.path());
    EXPECT_EQ(run.code, "0");
}

// With the root setting pointed at a temp tree, a start folder that does not exist makes the
// dialog open at root/opt. The path handed back stays the missing one.
TEST(FolderChooser, AMissingStartFolderOpensTheApplicationsFolder) {
    TempDir root("tavix-ui-root");
    root.write("opt/.keep", "");
    tavix::platform::ScopedSetting setting("root", root.path());
    ChooserRun run(root.file("no/such/folder"), "Choose");
    std::string folder;
    answer(run, [&](GtkWidget* dialog) {
        ui_test::SpinUntil([&] {
            gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            folder = f ? f : "";
            g_free(f);
            return !folder.empty();
        });
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(folder, root.file("opt"));
    EXPECT_EQ(run.path, root.file("no/such/folder"));
}

// Whatever is chosen is written back to path, even when rejected. A plain folder gives true and
// "0", an .app bundle gives false and "7", and "/" gives false and "1".
TEST(FolderChooser, AChosenFolderIsValidated) {
    TempDir dir("tavix-ui-chooser");
    dir.write("Product Folder/.keep", "");
    dir.write("Tool.app/Contents/Info.plist", "<plist/>");
    struct Case {
        std::string chosen;
        bool result;
        std::string code;
    } cases[] = {{dir.file("Product Folder"), true, "0"}, {dir.file("Tool.app"), false, "7"}, {"/", false, "1"}};
    for (const auto& c : cases) {
        ChooserRun run(dir.path(), "Choose");
        answer(run, [&](GtkWidget* dialog) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            // The selection may not show at once, so the answer waits until the chooser reports
            // the chosen name before accepting.
            gtk_file_chooser_set_filename(chooser, c.chosen.c_str());
            ui_test::SpinUntil([&] {
                gchar* f = gtk_file_chooser_get_filename(chooser);
                bool same = f && c.chosen == f;
                g_free(f);
                return same;
            });
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        });
        EXPECT_EQ(run.result, c.result) << c.chosen;
        EXPECT_EQ(run.path, c.chosen);
        EXPECT_EQ(run.code, c.code) << c.chosen;
    }
}

} // namespace
