// The shell host program with a page, driven from outside through the signed page test library stand-in:
// script in the real page and its child frame, both directions of the bridge, a snapshot, the view's
// place in the window, the window's properties and its close button; an altered library is refused.
#include "platform/PlatformSettings.h"
#include "testing/BackgroundProcess.h"
#include "testing/TestSupport.h"
#include "utility/FileUtils.h"

#include <gtest/gtest.h>
#include <cairo.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

const char* const kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Host page</title>
<style>body { margin: 0; background: #fff; } #b { position: absolute; left: 10px; top: 10px; width: 300px;
height: 150px; background: #0000ff; }</style>
<script>
window.received = [];
function messageFromNative(name, data) { window.received.push([name, data]); }
document.addEventListener("DOMContentLoaded", function () { JSObject.messageFromHtml("documentReady", ""); });
</script></head><body><div id="b"></div></body></html>)";

class TesterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = dir_.write("platform.conf", "root=" + dir_.file("root") + "\ncodesign_anchor=" TAVIX_CODESIGN_ANCHOR "\n");
        // The setting lasts only until SetUp returns, which covers the lookup of the common folder
        // on the next line.
        tavix::platform::ScopedSetting root("root", dir_.file("root"));
        ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kOrlexCommon, common_));
        // The common folder must exist before installTester copies the library into it.
        ASSERT_EQ(system(("mkdir -p '" + common_ + "'").c_str()), 0);
        page_ = dir_.write("page/main.html", kPage);
        socket_ = dir_.file("tester.sock");
    }

    // Copies the built library into the common folder under the name the host loads; altered flips
    // the lowest bit of its middle byte, so the copy keeps its size but no longer matches the
    // signed bytes.
    void installTester(bool altered) {
        std::ifstream in(TAVIX_TESTER_LIBRARY, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(bytes.empty());
        if (altered) bytes[bytes.size() / 2] ^= 0x01;
        std::ofstream(common_ + "/HTMLViewTester.dylib", std::ios::binary) << bytes;
    }

    // Extra arguments are appended after the fixed ones; the host writes its output to host.out in
    // the temporary folder.
    void startHost(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {TAVIX_SHELL_HOST, TAVIX_UI_SOURCE_DIR "/resources/Application.ui",
                                         "--settings=" + settings_, "--page=file://" + page_, "--testerSocket=" + socket_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host_.start(argv, dir_.file("host.out")));
        // The page sends documentReady on DOMContentLoaded, so every test starts with the page
        // loaded and the bridge working.
        ASSERT_TRUE(host_.waitForOutput("message documentReady", 60s)) << host_.output();
    }

    // Each request uses a fresh connection and is one tab-separated line; the answer is read byte
    // by byte up to the first newline, end of stream or the 40 second timeout, without the
    // newline. Returns "no connection" when nothing listens on the socket path.
    std::string ask(const std::string& request) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and at most size minus one bytes are copied, so the path stays
        // terminated.
        strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return "no connection";
        }
        timeval timeout{40, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string line = request + "\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        close(fd);
        return answer;
    }

    TempDir dir_{"tavix-ui-e2e"};
    std::string settings_, common_, page_, socket_;
    testing_support::BackgroundProcess host_;
};

TEST_F(TesterEndToEnd, TheTesterDrivesTheRealWindow) {
    installTester(false);
    startHost();
    ASSERT_NE(host_.output().find("tester loaded"), std::string::npos) << host_.output();

    // Requests are command, view name, then the command's arguments, all separated by tabs;
    // answers start with ok or error.
    EXPECT_EQ(ask("eval\tmain\tdocument.title"), "ok\tHost page");
    // Native to page: the host answered documentReady with data holding quotes, a line break and a
    // closing script tag.
    std::string expected = "ok\t[[\"initialize\",\"{\\\"text\\\":\\\"say \\\\\\\"hi\\\\\\\"\\\",\\\"html\\\":\\\"</script>\\\"}\\nline two\"]]";
    std::string got;
    // The initialize message arrives after documentReady without a signal to wait on, so the
    // page's log is polled up to 100 times at 50 ms intervals, about five seconds.
    for (int i = 0; i < 100 && got != expected; ++i) {
        got = ask("eval\tmain\tJSON.stringify(window.received)");
        if (got != expected) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, expected);
    // Page to native.
    EXPECT_EQ(ask("eval\tmain\tString(JSObject.messageFromHtml('ping', 'a \"quoted\" </script> text'))"), "ok\tundefined");
    EXPECT_TRUE(host_.waitForOutput("message ping a \"quoted\" </script> text\n", 20s)) << host_.output();

    // The window: shown with the host's title, closable; its close button asks the mediator.
    EXPECT_EQ(ask("window\tmain"), "ok\tHost Window\t1\t1");
    // Closing does not remove the window: the host prints cancel and the window answers as before.
    EXPECT_EQ(ask("close\tmain"), "ok");
    EXPECT_TRUE(host_.waitForOutput("cancel\n", 20s)) << host_.output();
    EXPECT_EQ(ask("window\tmain"), "ok\tHost Window\t1\t1");

    // A snapshot of the page shows its blue block on white.
    std::string png = dir_.file("main.png");
    ASSERT_EQ(ask("snapshot\tmain\t" + png), "ok");
    // Setting TAVIX_UI_SNAPSHOT saves a second copy of the snapshot at that path.
    if (const char* keep = getenv("TAVIX_UI_SNAPSHOT")) ask("snapshot\tmain\t" + std::string(keep));
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    // Image surfaces keep each pixel as a native 32-bit word; the mask drops alpha, leaving
    // 0xRRGGBB. Point (100, 50) lies inside the block's 10 to 310 by 10 to 160 area, and (500,
    // 300) lies on the white body.
    auto pixel = [&](int x, int y) { return *reinterpret_cast<uint32_t*>(data + y * stride + x * 4) & 0xffffff; };
    EXPECT_EQ(pixel(100, 50), 0x0000ffu);
    EXPECT_EQ(pixel(500, 300), 0xffffffu);
    cairo_surface_destroy(image);
    EXPECT_EQ(ask("eval\tnone\t1"), "error\tno such view");

    // Script in the page's first child frame, and the view placed in its parent by the tester.
    EXPECT_EQ(ask("evalframe\tmain\tname"), "error\tthe page has no child frame");
    EXPECT_EQ(ask("eval\tmain\tvar f = document.createElement('iframe'); f.name = 'inner'; "
                  "document.body.appendChild(f); frames.length"), "ok\t1");
    // The frame's own name and a parent different from itself show the script ran inside the child
    // frame.
    EXPECT_EQ(ask("evalframe\tmain\tname + ' ' + (parent !== window)"), "ok\tinner true");
    EXPECT_EQ(ask("resize\tmain\t20\t30\t400\t250"), "ok");
    std::string geometry;
    // Placement applies asynchronously, so geometry is polled, sleeping only between attempts.
    for (int i = 0; i < 100 && geometry != "ok\t20\t30\t400\t250"; ++i) {
        if (i) std::this_thread::sleep_for(50ms);
        geometry = ask("geometry\tmain");
    }
    EXPECT_EQ(geometry, "ok\t20\t30\t400\t250");
}

TEST_F(TesterEndToEnd, TheTesterAnswersTheFolderChooser) {
    installTester(false);
    // The chooser starts in a folder holding a plain Product folder and a Tool.app bundle with an
    // Info.plist.
    dir_.write("choice/Product/.keep", "");
    dir_.write("choice/Tool.app/Contents/Info.plist", "<plist/>");
    startHost({"--choose=" + dir_.file("choice")});
    EXPECT_EQ(ask("chooser\taccept\t" + dir_.file("choice/Tool.app")), "ok");
    // The host prints the chosen path followed by two numbers it reports for the choice.
    EXPECT_TRUE(host_.waitForOutput("chosen " + dir_.file("choice/Tool.app") + " 7 0\n", 30s)) << host_.output();
}

TEST_F(TesterEndToEnd, AnAlteredTesterIsNotLoaded) {
    installTester(true);
    startHost();
    // The host runs without the altered library and says so on its output.
    EXPECT_NE(host_.output().find("no tester"), std::string::npos) << host_.output();
    struct stat st {};
    // No socket file exists, so nothing answers tester requests.
    EXPECT_NE(stat(socket_.c_str(), &st), 0);
}

} // namespace
