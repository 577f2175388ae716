/*
 * Drives the GTK side of the HTML installer's shell: AppController builds its windows from a
 * GtkBuilder file, routes their delete events and the Quit item to the ShellMediator, and runs
 * gtk_main until terminate ends the process. A file-level pointer holds the running controller, so
 * the wrappers that hop to the main thread can reach it when their task runs; they do nothing when
 * no controller is current. OSBarProgressControl rebuilds the window icon, with a bar along its
 * bottom edge, on every setProgress. The free functions at the end map page files, choose a locale
 * dictionary and decode UTF-16 dictionary files to UTF-8.
 */
#include "ui/ApplicationShell.h"

#include "ui/MainThread.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace TavixUtils::UIUtils {

namespace {

const char* const kComponent = "AppController";
// Set by initializeAndRunMessageLoop or by tests, and cleared by the destructor of the same
// controller; read by the main-thread wrappers below.
AppController* gCurrent = nullptr;

// Returning TRUE stops GTK's default handling, which would destroy the window, and leaves the
// decision to the mediator.
gboolean onMainWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<AppController*>(data);
    if (self->viewMediator()) self->viewMediator()->handleCancelClick();
    return TRUE;  // the window never closes on its own
}

gboolean onType3WindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<AppController*>(data);
    if (self->viewMediator()) self->viewMediator()->handleAuridType3WindowClose();
    return TRUE;
}

// A refused request has already reached handleCancelClick inside applicationShouldTerminate, so
// nothing more is done here.
void onQuitActivate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<AppController*>(data);
    if (self->applicationShouldTerminate()) self->terminate();
}

} // namespace

bool AppController::initializeToolkit() {
    // The calling thread is marked as the main thread before GTK starts on it. gtk_init_check
    // returns false when no display can be opened, instead of aborting.
    MarkMainThread();
    return gtk_init_check(nullptr, nullptr);
}

int AppController::initializeAndRunMessageLoop(const std::string& interfaceFile, ShellMediator* mediator) {
    if (!initializeToolkit()) {
        fprintf(stderr, "Error: the installer cannot open its window because no display is available.\n");
        LibLog(nullptr, 50, kComponent, "No display available for the installer's window");
        return 1;
    }
    std::string error;
    std::unique_ptr<AppController> controller = load(interfaceFile, mediator, error);
    if (!controller) {
        LibLog(nullptr, 50, kComponent, "Cannot load the interface file %s: %s", interfaceFile.c_str(), error.c_str());
        return 1;
    }
    // Set before the launch hook, so calls that the mediator makes through the wrappers during
    // initializeMainWindow find this controller.
    gCurrent = controller.get();
    controller->applicationDidFinishLaunching();
    gtk_main();
    // The loop ends only through terminate(), which exits; a loop ended by someone else ends the same way.
    controller->terminate();
    return 0;
}

std::unique_ptr<AppController> AppController::load(const std::string& interfaceFile, ShellMediator* mediator,
                                                   std::string& error) {
    std::unique_ptr<AppController> c(new AppController());
    c->builder_ = gtk_builder_new();
    GError* err = nullptr;
    if (!gtk_builder_add_from_file(c->builder_, interfaceFile.c_str(), &err)) {
        // The GError may be null; its message is copied into error before the GError is freed.
        error = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return nullptr;
    }
    c->window_ = GTK_WINDOW(gtk_builder_get_object(c->builder_, "window"));
    c->mainView_ = GTK_WIDGET(gtk_builder_get_object(c->builder_, "mainView"));
    c->auridType3MainView_ = GTK_WIDGET(gtk_builder_get_object(c->builder_, "auridType3MainView"));
    c->auridType3Window_ = GTK_WINDOW(gtk_builder_get_object(c->builder_, "auridType3Window"));
    GObject* menu = gtk_builder_get_object(c->builder_, "mainMenu");
    // The menu is optional: one that is missing or not a menu shell stays null, and localizeMenu
    // ignores null.
    c->mainMenu_ = menu && GTK_IS_MENU_SHELL(menu) ? GTK_MENU_SHELL(menu) : nullptr;
    // Returning null destroys the partly filled controller through its destructor, which releases
    // whichever windows and builder were set.
    if (!c->window_ || !c->mainView_ || !c->auridType3MainView_ || !c->auridType3Window_) {
        error = "an outlet (window, mainView, auridType3MainView, auridType3Window) is missing";
        return nullptr;
    }
    c->mediator_ = mediator;
    // The default ending is std::exit; tests substitute their own through
    // setExitFunctionForTesting.
    c->exit_ = [](int code) { std::exit(code); };
    g_signal_connect(c->window_, "delete-event", G_CALLBACK(onMainWindowDelete), c.get());
    g_signal_connect(c->auridType3Window_, "delete-event", G_CALLBACK(onType3WindowDelete), c.get());
    GObject* quit = gtk_builder_get_object(c->builder_, "quitItem");
    if (quit && GTK_IS_MENU_ITEM(quit)) {
        g_signal_connect(quit, "activate", G_CALLBACK(onQuitActivate), c.get());
        // The window takes its own reference to the accelerator group, so the local reference is
        // dropped once the Ctrl+Q binding is added.
        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(c->window_, accel);
        gtk_widget_add_accelerator(GTK_WIDGET(quit), "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
        g_object_unref(accel);
    }
    return c;
}

AppController* AppController::current() { return gCurrent; }

void AppController::setCurrentForTesting(AppController* controller) { gCurrent = controller; }

// Clears the global only when it points at this controller, so destroying another controller
// leaves the running one reachable.
AppController::~AppController() {
    if (gCurrent == this) gCurrent = nullptr;
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
    if (auridType3Window_) gtk_widget_destroy(GTK_WIDGET(auridType3Window_));
    if (builder_) g_object_unref(builder_);
}

void AppController::applicationDidFinishLaunching() {
    if (mediator_) mediator_->initializeMainWindow();
}

bool AppController::applicationShouldTerminate() {
    if (mediator_ && mediator_->isViewInQuittingState()) return true;
    if (mediator_) mediator_->handleCancelClick();
    return false;
}

// mediator_ is cleared before the hook runs, because the hook deletes the mediator; a close or
// quit arriving during the hook then finds no mediator to call.
void AppController::terminate() {
    if (mediator_) {
        ShellMediator* mediator = mediator_;
        mediator_ = nullptr;
        mediator->applicationWillTerminate();
    }
    exit_(0);
}

// Only one of the two windows is visible at a time: the main window is hidden before the sign-in
// window is presented, and the reverse below.
void AppController::showAuridType3Window() {
    gtk_widget_hide(GTK_WIDGET(window_));
    gtk_window_present(auridType3Window_);
}

void AppController::hideAuridType3Window() {
    gtk_widget_hide(GTK_WIDGET(auridType3Window_));
    gtk_window_present(window_);
}

// Looks up each item's label with a "Menu" prefix (label "File" becomes key "MenuFile") and
// recurses into submenus. An empty translation keeps the label, and separators are skipped.
void AppController::localizeMenu(GtkMenuShell* menu) {
    if (!menu || !mediator_) return;
    // The list belongs to the caller and is freed at the end; the children it points to are not.
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = items; l; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
        GtkMenuItem* item = GTK_MENU_ITEM(l->data);
        const char* label = gtk_menu_item_get_label(item);
        std::string value = mediator_->getLocalizationStringForKey(std::string("Menu") + (label ? label : ""));
        // GTK menus show no title of their own: the item's label is the submenu's title.
        if (!value.empty()) gtk_menu_item_set_label(item, value.c_str());
        GtkWidget* submenu = gtk_menu_item_get_submenu(item);
        if (submenu && GTK_IS_MENU_SHELL(submenu)) localizeMenu(GTK_MENU_SHELL(submenu));
    }
    g_list_free(items);
}

void AppController::bringApplicationToFront() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void AppController::showMainWindow(const std::string& title) {
    gtk_window_set_title(window_, title.c_str());
    localizeMenu(mainMenu_);
    bringApplicationToFront();
}

// PostToMainThread does not wait, and the controller is looked up only when the task runs, so a
// posted show with no current controller does nothing.
void ShowAuridType3WindowAsync() {
    PostToMainThread([] {
        if (AppController* c = AppController::current()) c->showAuridType3Window();
    });
}

void HideAuridType3WindowAsync() {
    PostToMainThread([] {
        if (AppController* c = AppController::current()) c->hideAuridType3Window();
    });
}

// title is captured by reference, which relies on this call waiting until the task has run.
void ShowMainWindowAndWait(const std::string& title) {
    RunOnMainThreadAndWait([&] {
        if (AppController* c = AppController::current()) c->showMainWindow(title);
    });
}

void BringApplicationToFrontAndWait() {
    RunOnMainThreadAndWait([] {
        if (AppController* c = AppController::current()) c->bringApplicationToFront();
    });
}

void QuitApplication() {
    PostToMainThread([] {
        AppController* c = AppController::current();
        if (c && c->applicationShouldTerminate()) c->terminate();
    });
}

// A null window returns before any hop to the main thread.
void UpdateWindowCloseButton(GtkWindow* window, bool enable) {
    if (!window) return;
    RunOnMainThreadAndWait([&] { gtk_window_set_deletable(window, enable); });
}

// ---- window-icon progress ----

OSBarProgressControl::OSBarProgressControl(uint64_t maximum, GtkWindow* window) : maximum_(maximum) {
    // Without an explicit window, the current controller's main window is used; when there is
    // none, window_ stays null and the icon is drawn but never set on a window.
    if (!window && AppController::current()) window = AppController::current()->window();
    window_ = window;
    RunOnMainThreadAndWait([&] {
        GdkPixbuf* icon = window_ ? gtk_window_get_icon(window_) : nullptr;
        if (icon) {
            // The window's icon is scaled to a kIconSize square (128 × 128) and kept as the
            // unchanging background of each redraw.
            base_ = gdk_pixbuf_scale_simple(icon, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
        } else {
            base_ = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
            gdk_pixbuf_fill(base_, 0x2f5f9fff);  // a plain tile when the window has no icon
        }
        // value_ is still 0 here, so the first icon shows the background without a bar.
        redraw();
    });
}

OSBarProgressControl::~OSBarProgressControl() {
    RunOnMainThreadAndWait([&] {
        if (icon_) g_object_unref(icon_);
        if (base_) g_object_unref(base_);
    });
}

// The progress type is ignored; value_ is written on the main thread, so redraw always reads it
// there.
void OSBarProgressControl::setProgress(uint64_t value, int) {
    RunOnMainThreadAndWait([&] {
        value_ = value;
        redraw();
    });
}

// Example: maximum 200 and value 50 give floor(0.25 × 128) = 32 pixels of green from x 0, then
// black from 32 to 128, in the 10-pixel strip starting at y 118. A maximum of 0 with any nonzero
// value fills the full width.
void OSBarProgressControl::redraw() {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
    cairo_t* cr = cairo_create(surface);
    gdk_cairo_set_source_pixbuf(cr, base_, 0, 0);
    cairo_paint(cr);
    if (value_ != 0) {
        double filled = maximum_ == 0 ? kIconSize
                                      : std::floor(std::min<double>(1.0, double(value_) / double(maximum_)) * kIconSize);
        double y = kIconSize - kBarHeight;  // the bar lies along the bottom edge
        cairo_set_source_rgb(cr, 0, 0.8, 0);
        cairo_rectangle(cr, 0, y, filled, kBarHeight);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, filled, y, kIconSize - filled, kBarHeight);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    // The new pixbuf is a copy of the surface, so the surface can be destroyed; the previous icon
    // is released only after the new one exists.
    GdkPixbuf* drawn = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconSize, kIconSize);
    cairo_surface_destroy(surface);
    if (icon_) g_object_unref(icon_);
    icon_ = drawn;
    if (window_) gtk_window_set_icon(window_, icon_);
}

// ---- page resources and dictionary ----

std::vector<std::pair<std::string, std::string>> MapHtmlResources(const std::string& uiFolder, bool highDpi) {
    // Each row gives a key, a subfolder (empty for the UI folder itself), and the file names for
    // normal and high-DPI displays.
    static const struct {
        const char* key;
        const char* folder;
        const char* normal;
        const char* high;
    } table[] = {
        {"mainhtml", "", "main.html", "main.html"},
        {"contenthtml", "", "content.html", "content.html"},
        {"dropdownsvg", "images", "dropdown.svg", "dropdown.svg"},
        {"folderopen", "images", "folder-open.svg", "folder-open.svg"},
        {"orlexlogo", "images", "orlexlogo.svg", "orlexlogo.svg"},
        {"alert", "images", "alert.svg", "alert.svg"},
        {"appIcon", "images", "appIcon.png", "appIcon2x.png"},
        {"productIcon", "images", "productIcon.png", "productIcon2x.png"},
        {"lvIcon", "images", "lvIcon.png", "lvIcon2x.png"},
        {"cancelButton", "images", "cancelButton.png", "cancelButton2x.png"},
        {"errorIcon", "images", "errorIcon.png", "errorIcon2x.png"},
        {"checkEmpty", "images", "checkEmpty.png", "checkEmpty2x.png"},
        {"checkFull", "images", "checkFull.png", "checkFull2x.png"},
        {"dropdown", "images", "dropdown.png", "dropdown2x.png"},
        {"spinner", "images", "spinner.gif", "spinner2x.gif"},
        {"transparent", "images", "transparent.gif", "transparent.gif"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : table) {
        std::string path = uiFolder;
        // Example: uiFolder "/tmp/ui" gives "/tmp/ui/main.html" for mainhtml, and
        // "/tmp/ui/images/appIcon2x.png" for appIcon on high DPI; results keep the table's order.
        if (*row.folder) path += std::string("/") + row.folder;
        path += std::string("/") + (highDpi ? row.high : row.normal);
        out.emplace_back(row.key, path);
    }
    return out;
}

std::string LocaleDictionaryPath(const std::string& uiFolder, const std::string& locale, bool& fellBack) {
    fellBack = false;
    // With no "/" or ".." allowed, the built path stays a direct child of the Dictionary folder;
    // the check runs before the file lookup.
    bool plain = !locale.empty() && locale.find('/') == std::string::npos && locale.find("..") == std::string::npos;
    std::string path = uiFolder + "/Dictionary/" + locale + ".json";
    if (plain && FileUtils::PathExists(path)) return path;
    // The en_US file itself is not checked for existence.
    LibLog(nullptr, 10, "", "Dictionary for %s locale doesn't exist. Using en_US as fallback.", locale.c_str());
    fellBack = true;
    return uiFolder + "/Dictionary/en_US.json";
}

std::string getLocalizationFileContent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    bool bigEndian = false;
    size_t start = 0;
    // FF FE marks little-endian and FE FF big-endian, and either is skipped; with no mark,
    // decoding starts at byte 0 as little-endian.
    if (bytes.size() >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFF && b1 == 0xFE) start = 2;
        else if (b0 == 0xFE && b1 == 0xFF) {
            start = 2;
            bigEndian = true;
        }
    }
    // An odd number of bytes after the mark, an empty file, or a file holding only the mark all
    // yield the empty text.
    if ((bytes.size() - start) % 2 != 0) return {};
    if (bytes.size() == start) return {};
    std::vector<gunichar2> units;
    units.reserve((bytes.size() - start) / 2);
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        auto lo = static_cast<unsigned char>(bytes[i]), hi = static_cast<unsigned char>(bytes[i + 1]);
        // Example: the little-endian pair 41 00 becomes the unit 0x0041 ('A'); read big-endian,
        // the same pair becomes 0x4100.
        units.push_back(bigEndian ? gunichar2((lo << 8) | hi) : gunichar2((hi << 8) | lo));
    }
    glong written = 0;
    // g_utf16_to_utf8 returns null for input that is not valid UTF-16, such as an unpaired
    // surrogate; written receives the length of the UTF-8 result in bytes.
    gchar* text = g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, nullptr);
    if (!text) return {};
    std::string out(text, static_cast<size_t>(written));
    g_free(text);
    return out;
}

} // namespace TavixUtils::UIUtils
