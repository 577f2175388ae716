/*
 * Checks whether a folder can take an installation and runs the folder dialog that picks one.
 * `getSelectedFolder` stores the select text in `selectString`, then hops to the main thread,
 * where `browseCall` reads that text, runs a modal GTK folder dialog and passes the confirmed
 * folder to `checkIfFolderInstallable`. That function validates through the on-demand `gShared`
 * delegate and deletes it again with `finalize`. Every volume question goes through a copy of
 * `gProbe`, which tests replace under `gProbeMutex`.
 */
#include "ui/InstallFolderChooser.h"

#include "platform/Folders.h"
#include "ui/MainThread.h"
#include "utility/FileSystemPath.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <sys/stat.h>

using TavixUtils::UIUtils::InstallFolderProbe;

namespace {

std::mutex gProbeMutex;
InstallFolderProbe gProbe;
LVMOpenPanelDelegate* gShared = nullptr;
std::mutex gSelectMutex;
std::string selectString;

// Returns a copy taken under the lock, so one validation uses the same probe throughout even if a
// test swaps it meanwhile.
InstallFolderProbe probe() {
    std::lock_guard<std::mutex> lock(gProbeMutex);
    return gProbe;
}

// Keeps a lone "/": "/home/al//" becomes "/home/al", and "/" stays "/".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Compares whole path components: for "/home/alice2" in "/home/al" the prefix matches but the
// character after it is 'i', not '/', so the result is false. An empty folder contains nothing,
// and "/" contains everything.
bool insideFolder(const std::string& path, const std::string& folder) {
    std::string p = withoutTrailingSlash(path), f = withoutTrailingSlash(folder);
    if (f.empty()) return false;
    if (f == "/") return true;
    return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// "//server/share" or "host:/export": a source that names another machine.
bool remoteSource(const std::string& source) {
    // "host:/export": the colon is at 4 and the first '/' at 5, so it counts as remote.
    // "/dev/sda1" has no colon, and "/x:y" has a '/' before its colon, so neither counts.
    if (source.rfind("//", 0) == 0) return true;
    auto colon = source.find(':');
    return colon != std::string::npos && colon > 0 && source.find('/') > colon;
}

} // namespace

namespace TavixUtils::UIUtils {

void SetInstallFolderProbeForTesting(const InstallFolderProbe& p) {
    std::lock_guard<std::mutex> lock(gProbeMutex);
    gProbe = p;
}

} // namespace TavixUtils::UIUtils

LVMOpenPanelDelegate* LVMOpenPanelDelegate::sharedDelegate() {
    if (!gShared) gShared = new LVMOpenPanelDelegate();
    return gShared;
}

void LVMOpenPanelDelegate::finalize() {
    delete gShared;
    gShared = nullptr;
}

bool LVMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a link to a folder counts as a folder.
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return !MacUtils::IsFilePackageAtPath(path);
}

bool LVMOpenPanelDelegate::isInstallableFile(const std::string& path, std::string& errorNumStr) {
    InstallFolderProbe p = probe();
    auto fail = [&](const char* code) {
        errorNumStr = code;
        return false;
    };
    // 1-2: a usable folder.
    if (path.empty() || path[0] != '/') return fail("7");
    if (!restrictFileOrPackage(path)) return fail("7");
    // 3: network volumes.
    tavix::platform::VolumeFacts facts;
    // When the facts cannot be read, haveFacts is false and the network rule is skipped.
    bool haveFacts = p.volume(path, facts);
    if (haveFacts && (facts.network || remoteSource(facts.source))) return fail("4");
    // 4: removable or read-only volumes only inside the home folder.
    if (!(haveFacts && !facts.removable && !facts.readOnly)) {
        std::string home;
        if (p.homeFolder) home = p.homeFolder();
        else tavix::platform::FolderPath(tavix::platform::Domain::User, tavix::platform::Folder::Home, home);
        if (!insideFolder(path, home)) return fail("3");
    }
    // 5: the folder's own flags.
    bool immutable = false, folded = false;
    if (!p.itemFlags(path, immutable, folded)) return fail("7");
    if (immutable) return fail("6");
    // 6: the volume's read-only state.
    tavix::platform::VolumeFacts again;
    // The volume is asked a second time: here a failed query ends the check with "7", while the
    // first query's failure was tolerated.
    if (!p.volume(path, again)) return fail("7");
    if (again.readOnly) return fail("6");
    // 7: case sensitivity.
    bool sensitive = false;
    if (!p.caseSensitive(path, sensitive)) return fail("7");
    if (sensitive && p.caseSensitiveUnsupported()) return fail("5");
    // 8: the root of a volume.
    std::string mountPoint;
    std::string probePath = withoutTrailingSlash(path);
    // Walks up the ancestors only while the query reports ENOENT or ENAMETOOLONG. For example
    // "/a/b" goes to "/a" and then to "/" (a slash at 0 gives "/"). Any other error leaves
    // mountPoint empty, so the root rule passes.
    while (!probePath.empty()) {
        int err = p.mountPointOf(probePath, mountPoint);
        if (err == 0) break;
        mountPoint.clear();
        if (err != ENOENT && err != ENAMETOOLONG) break;
        if (probePath == "/") break;
        auto slash = probePath.find_last_of('/');
        probePath = slash == 0 ? "/" : probePath.substr(0, slash);
    }
    if (!mountPoint.empty() && withoutTrailingSlash(mountPoint) == withoutTrailingSlash(path)) return fail("1");
    return true;
}

bool checkIfFolderInstallable(const std::string& path, std::string& errorNumStr) {
    // An empty path leaves errorNumStr untouched.
    if (path.empty()) return true;
    bool ok = LVMOpenPanelDelegate::sharedDelegate()->isInstallableFile(path, errorNumStr);
    // The shared delegate is deleted after each check, so the next call creates a new one.
    LVMOpenPanelDelegate::finalize();
    return ok;
}

void BrowseObject::browseCall(const std::string& startPath) {
    // Reset first so that a cancelled dialog reports success with the start path and "0".
    succeeded_ = true;
    outErrNumStr_ = "0";
    outDisplayPath_ = outInstallPath_ = startPath;
    std::string title;
    {
        std::lock_guard<std::mutex> lock(gSelectMutex);
        title = selectString;
    }
    // An empty select text gives an untitled dialog whose accept button reads "_Select".
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL,
                                                    title.empty() ? "_Select" : title.c_str(), GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    struct stat st {};
    std::string start = startPath;
    if (start.empty() || stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        start = tavix::platform::MapSystemPath("/Applications");
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    LVMOpenPanelDelegate::sharedDelegate();
    // Runs a nested main loop until the user answers.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* chosen = gtk_file_chooser_get_filename(chooser);
        if (chosen) {
            outInstallPath_ = chosen;
            // The display path is NFC-normalised, while the install path keeps the raw bytes. When
            // normalisation returns null, the raw name is shown.
            gchar* nfc = g_utf8_normalize(chosen, -1, G_NORMALIZE_NFC);
            outDisplayPath_ = nfc ? nfc : chosen;
            g_free(nfc);
            g_free(chosen);
            // The validation writes a code only on failure, so a valid folder keeps "0".
            if (!checkIfFolderInstallable(outInstallPath_, outErrNumStr_)) succeeded_ = false;
        }
    }
    gtk_widget_destroy(dialog);
    LVMOpenPanelDelegate::finalize();
}

bool getSelectedFolder(std::string& path, std::string& errorNumStr, const std::string& selectText, void*) {
    {
        std::lock_guard<std::mutex> lock(gSelectMutex);
        // Stored before the hop because browseCall reads it on the main thread.
        selectString = selectText;
    }
    BrowseObject browse;
    // Blocks until the dialog closes; inline when already on the main thread.
    TavixUtils::UIUtils::RunOnMainThreadAndWait([&] { browse.browseCall(path); });
    path = browse.outInstallPath();
    errorNumStr = browse.outErrNumStr();
    return browse.succeeded();
}
