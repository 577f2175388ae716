// Command-line driver of the download engine (fault tests and benchmarks). Downloads one URL into a
// folder through the engine's public interface and prints every event as one line on standard output:
//
//   STARTED
//   ETAG <text>
//   PROGRESS <bytes> <state>
//   COMPLETE <path>
//   ERROR <errorType> <extendedCode> <action> <message>
//   RESULT <errorType>
//
// It ends after the download completes or after an error that stops or pauses it (a pause for the user
// ends the run; a later run resumes from the resume file). The exit status is the engine's last error
// type (0 on success; negative types appear modulo 256), or 2 for a usage error. SIGINT or SIGTERM
// before the download completed stops it (a later run resumes) and ends with 128 plus the signal's
// number, also in the RESULT line, unless the engine reported an error of its own.
//
//   download_driver --url URL --folder DIR [--name FILE] [--threads N] [--segment-size BYTES]
//                   [--adaptive on|off] [--resume-file on|off] [--single-stream]
//                   [--proxy-user NAME] [--proxy-password-file FILE] [--log-folder DIR] [--quiet]
//
// The proxy password is read from a file (first line) so that it never appears in a process listing.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "download_engine/DownloadEngine.h"
#include "download_engine/dleLogger.h"

namespace {

std::mutex gMutex;
std::condition_variable gDone;
bool gFinished = false;
bool gCompleted = false;
volatile sig_atomic_t gStop = 0;

void onSignal(int signal) { gStop = signal; }

class Printer : public IDleIntercept {
public:
    bool quiet = false;
    int execute(InterceptType type, const void* data, unsigned int size) override {
        switch (type) {
        case DOWNLOAD_STARTED: print("STARTED\n"); break;
        case ETAG_RECEIVED: print("ETAG %.*s\n", static_cast<int>(size), static_cast<const char*>(data)); break;
        case DOWNLOAD_PROGRESS:
            if (!quiet && size == sizeof(ProgressInterceptRecord)) {
                auto* p = static_cast<const ProgressInterceptRecord*>(data);
                print("PROGRESS %llu %d\n", static_cast<unsigned long long>(p->bytesDownloaded), p->downloadState);
            }
            break;
        case DOWNLOAD_COMPLETE:
            print("COMPLETE %.*s\n", static_cast<int>(size), static_cast<const char*>(data));
            {
                std::lock_guard<std::mutex> guard(gMutex);
                gCompleted = true;
            }
            finish();
            break;
        case DOWNLOAD_ERROR:
            if (size == sizeof(ErrorStruct)) {
                auto* e = static_cast<const ErrorStruct*>(data);
                print("ERROR %d %lld %d %s\n", e->errorType, static_cast<long long>(e->extendedErrorCode), e->errorAction,
                      e->errorMessage.c_str());
                // A retry goes on by itself; a wait, pause or end stops this run.
                if (e->errorAction != DLE_ACTION_RETRY) finish();
            }
            break;
        default: break;
        }
        return 0;
    }

private:
    static void finish() {
        std::lock_guard<std::mutex> guard(gMutex);
        gFinished = true;
        gDone.notify_all();
    }
    static void print(const char* format, ...) __attribute__((format(printf, 1, 2))) {
        va_list args;
        va_start(args, format);
        vprintf(format, args);
        va_end(args);
        fflush(stdout);
    }
};

int usage(const char* why) {
    fprintf(stderr,
            "%s\nusage: download_driver --url URL --folder DIR [--name FILE] [--threads N] [--segment-size BYTES]\n"
            "       [--adaptive on|off] [--resume-file on|off] [--single-stream] [--proxy-user NAME]\n"
            "       [--proxy-password-file FILE] [--log-folder DIR] [--quiet]\n",
            why);
    return 2;
}

bool onOff(const char* value, bool& out) {
    if (!strcmp(value, "on")) out = true;
    else if (!strcmp(value, "off")) out = false;
    else return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    DLEInputStruct input;
    input.preferences.threadCount = 8;
    std::string logFolder;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&]() {
            if (!v) return false;
            ++i;
            return true;
        };
        if (a == "--url" && need()) input.serverfullpath = v;
        else if (a == "--folder" && need()) input.targetDirectory = v;
        else if (a == "--name" && need()) input.targetFileName = v;
        else if (a == "--threads" && need()) input.preferences.threadCount = strtoull(v, nullptr, 10);
        else if (a == "--segment-size" && need()) input.preferences.segmentSize = strtoull(v, nullptr, 10);
        else if (a == "--adaptive" && need()) {
            if (!onOff(v, input.isAdaptiveThreadControl)) return usage("--adaptive takes on or off");
        } else if (a == "--resume-file" && need()) {
            if (!onOff(v, input.isResumeFileEnabled)) return usage("--resume-file takes on or off");
        } else if (a == "--single-stream") input.preferences.isSingleStreamFileDownload = true;
        else if (a == "--proxy-user" && need()) input.preferences.proxyUserName = v;
        else if (a == "--proxy-password-file" && need()) {
            std::ifstream in(v);
            if (!in || !std::getline(in, input.preferences.proxyPassword)) return usage("cannot read the password file");
        } else if (a == "--log-folder" && need()) logFolder = v;
        else if (a == "--quiet") quiet = true;
        else return usage(("unknown or incomplete option " + a).c_str());
    }
    if (input.serverfullpath.empty() || input.targetDirectory.empty()) return usage("--url and --folder are required");

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (!logFolder.empty()) dleLogger::setLogFolderOverride(logFolder);
    DLELibraryStruct* lib = nullptr;
    DLEFileDownloadHandle* handle = nullptr;
    Printer printer;
    printer.quiet = quiet;
    createDLELibRef(lib);
    if (createFileDownloader(lib, handle) != 0) {
        printf("RESULT %d\n", -1);
        closeDLELibRef(lib);
        return 1;
    }
    for (auto type : {IDleIntercept::DOWNLOAD_STARTED, IDleIntercept::ETAG_RECEIVED, IDleIntercept::DOWNLOAD_PROGRESS,
                      IDleIntercept::DOWNLOAD_COMPLETE, IDleIntercept::DOWNLOAD_ERROR})
        handle->registerIntercept(type, &printer);

    dle_status status = handle->initFileDownloader(input);
    if (status == 0) status = handle->startDownload();
    if (status == 0) {
        std::unique_lock<std::mutex> lock(gMutex);
        while (!gFinished && !gStop) gDone.wait_for(lock, std::chrono::milliseconds(100));
    }
    ErrorStruct error;
    handle->getLastError(error);
    int result = error.errorType;
    bool completed = false;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        completed = gCompleted;
    }
    if (completed) result = 0;
    if (status != 0 && result == 0) result = -1;
    // Interrupted before the end: never a success.
    if (!completed && gStop != 0 && result == 0) result = 128 + static_cast<int>(gStop);
    closeFileDownloader(handle);
    closeDLELibRef(lib);
    printf("RESULT %d\n", result);
    fflush(stdout);
    return result & 0xff;
}
