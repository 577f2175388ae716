// Stand-in for the page test library "HTMLViewTester.dylib". The program loads it (after its signature
// check) and hands it the page views; it listens on the Unix socket named by the program argument
// "--testerSocket=PATH" and drives the real windows for a test, one request line per connection,
// fields separated by tabs, one answer line ("ok" or "error", then tab-separated values):
//   eval VIEW SCRIPT        runs SCRIPT in the view's page; answers its value as text
//   evalframe VIEW SCRIPT   the same in the page's first child frame
//   resize VIEW X Y W H     places the view at X, Y (top left of its parent) with width W and height H
//   geometry VIEW           answers the view's place in its parent: X, Y, width, height
//   snapshot VIEW PNG       writes the visible page to the PNG file
//   window VIEW             answers the title, deletable (1/0) and visible (1/0) of the view's window
//   close VIEW              sends the close request (delete event) to the view's window
//   chooser accept PATH     answers the open folder dialog with the folder PATH (waits for the dialog,
//                           then until the dialog is in that folder)
//   chooser cancel          cancels it
// Work on the windows runs on the program's main thread; the socket thread waits for it (30 s at most).
#include "ui/HtmlView.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using TavixUtils::UIUtils::HtmlView;

namespace {

struct Request {
    std::vector<std::string> fields;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string answer;
    bool acted = false;
    void finish(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = text;
        finished = true;
        done.notify_all();
    }
};

std::mutex gViewsMutex;
std::map<std::string, HtmlView*> gViews;

TavixUtils::UIUtils::WebViewDelegate* delegateOf(const std::string& name) {
    std::lock_guard<std::mutex> lock(gViewsMutex);
    auto it = gViews.find(name);
    return it == gViews.end() ? nullptr : it->second->delegate();
}

WebKitWebView* webViewOf(const std::string& name) {
    auto* delegate = delegateOf(name);
    return delegate ? delegate->getWebView() : nullptr;
}

GtkWidget* findChooser() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(tops);
    return found;
}

// Runs on the main thread; returns G_SOURCE_CONTINUE to be called again (waiting for a dialog).
gboolean serve(gpointer data) {
    auto* r = static_cast<Request*>(data);
    const auto& f = r->fields;
    const std::string cmd = f.empty() ? "" : f[0];
    if (cmd == "chooser") {
        GtkWidget* dialog = findChooser();
        if (!dialog) return G_SOURCE_CONTINUE;
        if (f.size() > 2 && f[1] == "accept") {
            // The dialog is moved into the folder once; it answers only when it is there (its current
            // folder, which changes after the folder has been looked up) with nothing selected inside,
            // so the answer is that folder. A row selected in the parent could still be undone by the
            // parent's listing arriving late.
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            if (!r->acted) {
                r->acted = true;
                if (!gtk_file_chooser_set_current_folder(chooser, f[2].c_str())) {
                    r->finish("error	not a folder");
                    return G_SOURCE_REMOVE;
                }
            }
            GFile* wanted = g_file_new_for_path(f[2].c_str());
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            gchar* chosen = gtk_file_chooser_get_filename(chooser);
            GFile* currentFile = current ? g_file_new_for_path(current) : nullptr;
            GFile* chosenFile = chosen ? g_file_new_for_path(chosen) : nullptr;
            const bool ready = currentFile && chosenFile && g_file_equal(currentFile, wanted) &&
                               g_file_equal(chosenFile, wanted);
            for (GFile* file : {wanted, currentFile, chosenFile})
                if (file) g_object_unref(file);
            g_free(current);
            g_free(chosen);
            if (!ready) return G_SOURCE_CONTINUE;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        }
        r->finish("ok");
        return G_SOURCE_REMOVE;
    }
    WebKitWebView* view = f.size() > 1 ? webViewOf(f[1]) : nullptr;
    if (!view) {
        r->finish("error\tno such view");
        return G_SOURCE_REMOVE;
    }
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if ((cmd == "eval" || cmd == "evalframe") && f.size() > 2) {
        // The view's own hook: script in the page (or its first child frame) with the result.
        TavixUtils::UIUtils::ScriptDictionary dictionary{{"script", f[2]}, {"index", cmd == "eval" ? "0" : "1"}};
        bool ok = delegateOf(f[1])->executeScript(dictionary);
        std::string value = dictionary[ok ? "retVal" : "error"];
        for (char& c : value)  // one answer line
            if (c == '\n' || c == '\t') c = ' ';
        r->finish((ok ? "ok\t" : "error\t") + value);
    } else if (cmd == "resize" && f.size() > 5) {
        TavixUtils::UIUtils::ViewRect rect;
        rect.x = atoi(f[2].c_str());
        rect.y = atoi(f[3].c_str());
        rect.width = atoi(f[4].c_str());
        rect.height = atoi(f[5].c_str());
        r->finish(delegateOf(f[1])->ResizeView(rect) ? "ok" : "error\tnot placed");
    } else if (cmd == "geometry") {
        GtkWidget* widget = GTK_WIDGET(view);
        GtkWidget* parent = gtk_widget_get_parent(widget);
        int x = 0, y = 0;
        if (parent) gtk_widget_translate_coordinates(widget, parent, 0, 0, &x, &y);
        std::ostringstream out;
        out << "ok\t" << x << "\t" << y << "\t" << gtk_widget_get_allocated_width(widget) << "\t"
            << gtk_widget_get_allocated_height(widget);
        r->finish(out.str());
    } else if (cmd == "snapshot" && f.size() > 2) {
        auto* path = new std::pair<Request*, std::string>(r, f[2]);
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* o, GAsyncResult* res, gpointer d) {
                std::unique_ptr<std::pair<Request*, std::string>> p(static_cast<std::pair<Request*, std::string>*>(d));
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
                bool ok = surface && cairo_surface_write_to_png(surface, p->second.c_str()) == CAIRO_STATUS_SUCCESS;
                if (surface) cairo_surface_destroy(surface);
                p->first->finish(ok ? "ok" : "error\tno snapshot");
            },
            path);
    } else if (cmd == "window" && GTK_IS_WINDOW(top)) {
        const char* title = gtk_window_get_title(GTK_WINDOW(top));
        std::ostringstream out;
        out << "ok\t" << (title ? title : "") << "\t" << (gtk_window_get_deletable(GTK_WINDOW(top)) ? 1 : 0) << "\t"
            << (gtk_widget_get_visible(top) ? 1 : 0);
        r->finish(out.str());
    } else if (cmd == "close" && GTK_IS_WINDOW(top) && gtk_widget_get_window(top)) {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
        gtk_main_do_event(event);
        gdk_event_free(event);
        r->finish("ok");
    } else {
        r->finish("error\tunknown request");
    }
    return G_SOURCE_REMOVE;
}

// The answer to a request the program's end leaves unserved.
constexpr const char* kEnding = "error\tthe program is ending";

class Server {
public:
    ~Server() { stop(); }
    bool start(const std::string& path) {
        if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size());
        unlink(path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0)
            return false;
        path_ = path;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        if (thread_.joinable()) {
            if (write(stop_[1], "x", 1) < 0) {}
            // A request still waiting for the main loop (which has ended when the program exits) is
            // answered now, so the program's exit does not wait out the request's time-out.
            {
                std::lock_guard<std::mutex> lock(currentMutex_);
                stopping_ = true;
                if (current_) current_->finish(kEnding);
            }
            thread_.join();
            // Requests that were still waiting to be taken are answered too, not dropped unanswered.
            for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
                int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                readLine(client);
                answerEnding(client);
                close(client);
            }
        }
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        for (int& p : stop_)
            if (p >= 0) close(p), p = -1;
        if (!path_.empty()) unlink(path_.c_str());
    }

private:
    void run() {
        while (true) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            close(client);
        }
    }
    // The request line (read for at most 5 s).
    static std::string readLine(int client) {
        std::string line;
        char c;
        for (pollfd p{client, POLLIN, 0}; poll(&p, 1, 5000) > 0 && read(client, &c, 1) == 1 && c != '\n';) line += c;
        return line;
    }
    static void answerEnding(int client) {
        const std::string answer = std::string(kEnding) + "\n";
        if (write(client, answer.data(), answer.size()) < 0) {}
    }
    void handle(int client) {
        const std::string line = readLine(client);
        auto request = std::make_shared<Request>();
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            if (stopping_) return answerEnding(client);
            current_ = request;
        }
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t')) request->fields.push_back(field);
        // Kept alive by the main-thread source until it finishes, and by this thread.
        auto* held = new std::shared_ptr<Request>(request);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 20, +[](gpointer d) { return serve(static_cast<std::shared_ptr<Request>*>(d)->get()); },
                           held, +[](gpointer d) { delete static_cast<std::shared_ptr<Request>*>(d); });
        std::unique_lock<std::mutex> lock(request->mutex);
        bool finished = request->done.wait_for(lock, std::chrono::seconds(30), [&] { return request->finished; });
        std::string answer = finished ? request->answer : "error\ttimed out";
        lock.unlock();
        {
            std::lock_guard<std::mutex> hold(currentMutex_);
            current_.reset();
        }
        answer += "\n";
        if (write(client, answer.data(), answer.size()) < 0) {}
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex currentMutex_;
    std::shared_ptr<Request> current_;  // the request being served, if any
    bool stopping_ = false;
    std::string path_;
    std::thread thread_;
};

Server gServer;

} // namespace

extern "C" __attribute__((visibility("default"))) void initializeTester(int argc, char** argv) {
    const std::string option = "--testerSocket=";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (a.rfind(option, 0) == 0) gServer.start(a.substr(option.size()));
    }
}

extern "C" __attribute__((visibility("default"))) void registerHTMLView(const char* name, HtmlView* view) {
    std::lock_guard<std::mutex> lock(gViewsMutex);
    gViews[name ? name : ""] = view;
}
