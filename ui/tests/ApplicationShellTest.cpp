// The application shell: the interface file, close and quit requests, menu localisation, the
// window-icon progress bar, and the page resource and dictionary helpers.
#include "ui/ApplicationShell.h"

#include "testing/TestSupport.h"
#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <thread>

using namespace TavixUtils::UIUtils;
using testing_support::TempDir;

namespace {

// Counts each ShellMediator call so tests can check how the shell routed launch, close and quit;
// the dictionary returns an empty string for a missing key, which the shell treats as keeping the
// original label.
struct FakeMediator : ShellMediator {
    int initialized = 0, cancels = 0, type3Closes = 0, terminated = 0;
    bool quitting = false;
    std::map<std::string, std::string> dictionary;
    void initializeMainWindow() override { ++initialized; }
    void handleCancelClick() override { ++cancels; }
    void handleAuridType3WindowClose() override { ++type3Closes; }
    // Decides whether Quit becomes a cancel click or ends the application.
    bool isViewInQuittingState() override { return quitting; }
    std::string getLocalizationStringForKey(const std::string& key) override {
        auto it = dictionary.find(key);
        return it == dictionary.end() ? "" : it->second;
    }
    void applicationWillTerminate() override { ++terminated; }
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Loads the real interface file from the source tree; if that fails, ASSERT stops the test
        // and prints the loader's error.
        controller_ = AppController::load(TAVIX_UI_SOURCE_DIR "/resources/Application.ui", &mediator_, error);
        ASSERT_TRUE(controller_) << error;
        // Replaces the process exit with a recorder, so the quit path can run without ending the
        // test runner.
        controller_->setExitFunctionForTesting([this](int code) { exitCodes_.push_back(code); });
    }

    // Sends a synthetic delete event, as the close button would, and returns whether a handler
    // claimed it; true means the window is kept.
    bool deleteEvent(GtkWindow* window) {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // The event holds a reference to the GdkWindow that gdk_event_free releases, hence the
        // extra g_object_ref.
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
        gboolean handled = gtk_widget_event(GTK_WIDGET(window), event);
        gdk_event_free(event);
        return handled;
    }

    std::string label(const char* id) {
        return gtk_menu_item_get_label(GTK_MENU_ITEM(findItem(GTK_WIDGET(controller_->mainMenu()), id)));
    }
    // Depth-first search by buildable id that looks into submenus, which are not container
    // children of their menu items, as well as into container children; it returns the first match
    // or null.
    static GtkWidget* findItem(GtkWidget* root, const char* id) {
        if (GTK_IS_BUILDABLE(root) && g_strcmp0(gtk_buildable_get_name(GTK_BUILDABLE(root)), id) == 0) return root;
        GtkWidget* found = nullptr;
        if (GTK_IS_MENU_ITEM(root) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
            found = findItem(gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)), id);
        if (!found && GTK_IS_CONTAINER(root)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(root));
            for (GList* l = children; l && !found; l = l->next) found = findItem(GTK_WIDGET(l->data), id);
            g_list_free(children);
        }
        return found;
    }

    FakeMediator mediator_;
    std::unique_ptr<AppController> controller_;
    std::vector<int> exitCodes_;
};

TEST_F(ShellTest, CloseAndQuitRequestsGoToTheMediatorUntilItQuits) {
    controller_->applicationDidFinishLaunching();
    EXPECT_EQ(mediator_.initialized, 1);
    controller_->bringApplicationToFront();
    // Lets the main loop process the show before the visibility checks.
    ui_test::SpinFor(std::chrono::milliseconds(100));

    // The close button asks the mediator and the window stays.
    EXPECT_TRUE(deleteEvent(controller_->window()));
    EXPECT_EQ(mediator_.cancels, 1);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(controller_->window())));

    // Quit while not quitting: a cancel click, no termination.
    gtk_menu_item_activate(GTK_MENU_ITEM(findItem(GTK_WIDGET(controller_->mainMenu()), "quitItem")));
    EXPECT_EQ(mediator_.cancels, 2);
    EXPECT_EQ(mediator_.terminated, 0);
    EXPECT_TRUE(exitCodes_.empty());

    // The sign-in window's close goes to its own handler and it stays.
    controller_->showAuridType3Window();
    ui_test::SpinFor(std::chrono::milliseconds(100));
    // Showing the sign-in window hides the main window.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(controller_->window())));
    EXPECT_TRUE(deleteEvent(controller_->auridType3Window()));
    EXPECT_EQ(mediator_.type3Closes, 1);
    EXPECT_EQ(mediator_.cancels, 2);
    // Hiding the sign-in window brings the main window back.
    controller_->hideAuridType3Window();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(controller_->auridType3Window())));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(controller_->window())));

    // Quitting: the will-terminate hook runs once, then the process ends with 0.
    mediator_.quitting = true;
    // The same Quit item now reaches termination instead of a cancel click.
    gtk_menu_item_activate(GTK_MENU_ITEM(findItem(GTK_WIDGET(controller_->mainMenu()), "quitItem")));
    EXPECT_EQ(mediator_.terminated, 1);
    EXPECT_EQ(exitCodes_, std::vector<int>{0});
}

TEST_F(ShellTest, CloseButtonFollowsTheMediator) {
    UpdateWindowCloseButton(controller_->window(), false);
    EXPECT_FALSE(gtk_window_get_deletable(controller_->window()));
    UpdateWindowCloseButton(controller_->window(), true);
    EXPECT_TRUE(gtk_window_get_deletable(controller_->window()));
}

TEST_F(ShellTest, MenusAreLocalisedFromTheDictionary) {
    // Keys are "Menu" followed by the item's label, so the label "Quit Installer" is looked up as
    // "MenuQuit Installer".
    mediator_.dictionary = {{"MenuInstaller", "Installateur"},
                            {"MenuQuit Installer", "Quitter"},
                            {"MenuCopy", "Copier"}};
    controller_->showMainWindow("Main title");
    EXPECT_STREQ(gtk_window_get_title(controller_->window()), "Main title");
    EXPECT_EQ(label("installerMenuItem"), "Installateur");
    EXPECT_EQ(label("quitItem"), "Quitter");
    EXPECT_EQ(label("aboutItem"), "About Installer");  // no entry: the title stays
    // "Edit" has no entry, but its submenu is still localised.
    EXPECT_EQ(label("editMenuItem"), "Edit");
    EXPECT_EQ(label("copyItem"), "Copier");
    EXPECT_EQ(label("pasteItem"), "Paste");
}

TEST_F(ShellTest, ProgressIsDrawnIntoTheWindowIcon) {
    OSBarProgressControl progress(100, controller_->window());
    const int size = OSBarProgressControl::kIconSize;
    // Reads the pixel five rows above the icon's bottom edge at column x, packed as 0xRRGGBB, and
    // checks that the window shows the control's current icon.
    auto barPixel = [&](int x) {
        GdkPixbuf* icon = gtk_window_get_icon(controller_->window());
        EXPECT_EQ(icon, progress.currentIcon());
        const guchar* p = gdk_pixbuf_get_pixels(icon) + (size - 5) * gdk_pixbuf_get_rowstride(icon) +
                          x * gdk_pixbuf_get_n_channels(icon);
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    };
    // The colour of the icon at that row before any progress is drawn serves as the reference for
    // no bar.
    const uint32_t tile = barPixel(0);
    // Each case sets a value and samples one column; 0x00cc00 marks filled bar pixels and black
    // marks the unfilled track.
    struct Case {
        uint64_t value;
        int x;
        uint32_t expected;
    } cases[] = {
        {0, 0, tile}, {0, size - 1, tile},                          // 0 hides the bar
        {50, 0, 0x00cc00}, {50, size / 2 - 1, 0x00cc00}, {50, size / 2, 0x000000}, {50, size - 1, 0x000000},
        {100, size - 1, 0x00cc00},                                  // full: all green
        {250, size - 1, 0x00cc00},                                  // beyond the maximum: full
        {1, 0, 0x00cc00}, {1, 1, 0x000000},                         // 1 % of 128 pixels: floor(1.28) = 1
    };
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        std::thread worker([&] {  // the workflow thread's call waits for the main thread
            progress.setProgress(c.value);
            done = true;
        });
        // Spins the main loop until the worker's call returns, because setProgress waits for the
        // main thread; joining first would deadlock.
        EXPECT_TRUE(ui_test::SpinUntil([&] { return done.load(); }));
        worker.join();
        EXPECT_EQ(barPixel(c.x), c.expected) << "value " << c.value << " at x " << c.x;
    }
    // Setting 0 again restores the tile even after the bar has been drawn.
    progress.setProgress(0);
    EXPECT_EQ(barPixel(size / 2), tile);
}

TEST(ShellResources, PageResourcesFollowTheScreenResolution) {
    auto normal = MapHtmlResources("/tmp/ui", false);
    auto high = MapHtmlResources("/tmp/ui", true);
    // Sixteen resources in all; at high resolution the image names take their 2x form, except
    // transparent.gif, which has a single version.
    ASSERT_EQ(normal.size(), 16u);
    std::map<std::string, std::string> n(normal.begin(), normal.end()), h(high.begin(), high.end());
    EXPECT_EQ(n["mainhtml"], "/tmp/ui/main.html");
    EXPECT_EQ(n["appIcon"], "/tmp/ui/images/appIcon.png");
    EXPECT_EQ(h["appIcon"], "/tmp/ui/images/appIcon2x.png");
    EXPECT_EQ(h["spinner"], "/tmp/ui/images/spinner2x.gif");
    EXPECT_EQ(n["transparent"], "/tmp/ui/images/transparent.gif");
    EXPECT_EQ(h["transparent"], "/tmp/ui/images/transparent.gif");
}

TEST(ShellResources, DictionaryFallsBackToEnglishForMissingOrUnsafeLocales) {
    TempDir dir("tavix-ui-dict");
    dir.write("Dictionary/en_US.json", "{}");
    dir.write("Dictionary/fr_FR.json", "{}");
    // secret.json lies outside Dictionary, so "../secret" would reach it if the locale could leave
    // that folder.
    dir.write("secret.json", "{}");
    ui_test::LogCapture log;
    struct Case {
        std::string locale;
        std::string file;
        bool fellBack;
    } cases[] = {{"fr_FR", "fr_FR.json", false}, {"de_DE", "en_US.json", true}, {"../secret", "en_US.json", true},
                 {"/etc/passwd", "en_US.json", true}, {"", "en_US.json", true}};
    for (const auto& c : cases) {
        bool fellBack = false;
        EXPECT_EQ(LocaleDictionaryPath(dir.path(), c.locale, fellBack), dir.path() + "/Dictionary/" + c.file) << c.locale;
        EXPECT_EQ(fellBack, c.fellBack) << c.locale;
    }
    // Only the de_DE case is checked for the fallback log line.
    EXPECT_TRUE(log.contains("", "Dictionary for de_DE locale doesn't exist. Using en_US as fallback."));
}

TEST(ShellResources, DictionaryTextIsReadAsUtf16) {
    TempDir dir("tavix-ui-dict");
    const std::string text = "{\"MenuEdit\":\"\xc3\x89" "dition \xf0\x9f\x98\x80\"}";
    // UTF-16 of the text, both byte orders, built by hand.
    gunichar2* units = g_utf8_to_utf16(text.c_str(), -1, nullptr, nullptr, nullptr);
    std::string le, be;
    for (gunichar2* u = units; *u; ++u) {
        // Splits each 16-bit unit into low then high bytes for little-endian, and high then low
        // for big-endian.
        le += char(*u & 0xff), le += char(*u >> 8);
        be += char(*u >> 8), be += char(*u & 0xff);
    }
    g_free(units);
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"\xff\xfe" + le, text},          // byte-order mark, little-endian
        {"\xfe\xff" + be, text},          // byte-order mark, big-endian
        {le, text},                       // no mark: little-endian
        {"\xff\xfe" + le + "x", ""},      // odd length
        {text, ""},                       // UTF-8 read as UTF-16 is not the text
        {"\xff\xfe\x00\xd8", ""},         // a lone surrogate
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string path = dir.write("d" + std::to_string(i) + ".json", cases[i].bytes);
        std::string got = getLocalizationFileContent(path);
        // UTF-8 bytes decoded as UTF-16 give some other text, so this case only checks that the
        // result differs.
        if (i == 4) EXPECT_NE(got, text);
        else EXPECT_EQ(got, cases[i].expected) << "case " << i;
    }
    // A missing file yields an empty string rather than an error.
    EXPECT_EQ(getLocalizationFileContent(dir.file("missing.json")), "");
}

TEST(ShellLoad, ABrokenInterfaceFileIsAnError) {
    TempDir dir("tavix-ui-shell");
    FakeMediator mediator;
    std::string error;
    EXPECT_FALSE(AppController::load(dir.file("missing.ui"), &mediator, error));
    EXPECT_FALSE(error.empty());
    // A file holding only the window lacks the other objects the controller needs, and the error
    // then names a missing outlet.
    std::string partial = dir.write("partial.ui", "<interface><object class=\"GtkWindow\" id=\"window\"/></interface>");
    EXPECT_FALSE(AppController::load(partial, &mediator, error));
    EXPECT_NE(error.find("outlet"), std::string::npos);
}

TEST(ShellHost, WithoutADisplayTheShellEndsWithAClearErrorAndCode1) {
    // DISPLAY is saved and restored so later tests still have a display; an unset DISPLAY comes
    // back as an empty string.
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    auto result = testing_support::RunChild({TAVIX_SHELL_HOST, TAVIX_UI_SOURCE_DIR "/resources/Application.ui"},
                                            std::chrono::seconds(30));
    setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("no display"), std::string::npos) << result.output;
    // The mediator's "initialized" line must be absent, showing that the shell stopped before
    // launching.
    EXPECT_EQ(result.output.find("initialized"), std::string::npos);
}

TEST(ShellHost, TheRunningShellEndsWithCode0AfterItsTerminationHook) {
    // The host quits through the Quit path once its mediator says it is quitting.
    auto result = testing_support::RunChild({TAVIX_SHELL_HOST, TAVIX_UI_SOURCE_DIR "/resources/Application.ui", "--quit"},
                                            std::chrono::seconds(60));
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The three lines must appear together and in this order, so the hook runs before the process
    // ends with 0.
    EXPECT_NE(result.output.find("initialized\ncancel\nwillTerminate\n"), std::string::npos) << result.output;
}

} // namespace
