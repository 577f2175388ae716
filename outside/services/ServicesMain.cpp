// The local web services: one program that serves a data folder and the service endpoints on
// loopback, for tests and the demo.
//
//   services --data DIR [--host 127.0.0.1|::1] [--port N] [--port-file FILE] [--log FILE]
//            [--tls-cert PEM --tls-key PEM] [--throttle BYTES_PER_SECOND] [--fault SPEC]...
//
// --port 0 (the default) takes a free port; the port is printed as "PORT <n>" on standard output
// and written to --port-file (atomically) once the server accepts connections. Only loopback
// addresses are accepted for --host. SIGTERM or SIGINT stops the server. Fault specs: FaultSwitch.h.
#include "outside/services/ServiceContext.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using namespace tavix::services;

namespace {

int usage(const char* why) {
    fprintf(stderr, "services: %s\n", why);
    fprintf(stderr,
            "Usage: services --data DIR [--host 127.0.0.1|::1] [--port N] [--port-file FILE] [--log FILE]\n"
            "                [--tls-cert PEM --tls-key PEM] [--throttle BYTES_PER_SECOND] [--fault SPEC]...\n");
    return 2;
}

bool writePortFile(const std::string& path, int port) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << "\n";
        if (!out) return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string data, host = "127.0.0.1", portFile, logFile, cert, key;
    int port = 0;
    auto ctx = std::make_unique<ServiceContext>();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--data" && next(data)) {
        } else if (a == "--host" && next(host)) {
        } else if (a == "--port" && next(v)) {
            port = std::atoi(v.c_str());
        } else if (a == "--port-file" && next(portFile)) {
        } else if (a == "--log" && next(logFile)) {
        } else if (a == "--tls-cert" && next(cert)) {
        } else if (a == "--tls-key" && next(key)) {
        } else if (a == "--throttle" && next(v)) {
            ctx->bytesPerSecond = std::strtoull(v.c_str(), nullptr, 10);
        } else if (a == "--fault" && next(v)) {
            Fault f;
            std::string error;
            if (!ParseFault(v, f, error)) return usage(error.c_str());
            ctx->faults.add(f);
        } else {
            return usage(("unknown or incomplete option " + a).c_str());
        }
    }
    if (data.empty()) return usage("--data is required");
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") return usage("only loopback addresses are served");
    if (cert.empty() != key.empty()) return usage("--tls-cert and --tls-key go together");
    char real[PATH_MAX];
    if (!realpath(data.c_str(), real)) return usage("the data folder does not exist");
    ctx->dataFolder = real;
    ctx->https = !cert.empty();
    if (!ctx->log.open(logFile)) return usage("cannot open the log file");

    // Signals are taken by one thread that stops the server.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> server;
    if (!cert.empty())
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    else
        server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) {
        fprintf(stderr, "services: cannot set up the server (TLS certificate or key unreadable?)\n");
        return 1;
    }
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server->set_keep_alive_max_count(100);
    ServiceContext* c = ctx.get();
    server->set_logger([c](const httplib::Request& req, const httplib::Response& res) { c->log.write(req, res); });
    RegisterServices(*server, *ctx);

    int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        fprintf(stderr, "services: cannot listen on %s:%d\n", host.c_str(), port);
        return 1;
    }
    httplib::Server* s = server.get();
    std::thread signals([s, c, set] {
        int sig = 0;
        sigwait(&set, &sig);
        c->stopping = true;
        s->stop();
    });
    if (!portFile.empty() && !writePortFile(portFile, bound)) {
        fprintf(stderr, "services: cannot write the port file\n");
        kill(getpid(), SIGTERM);
    }
    printf("PORT %d\n", bound);
    fflush(stdout);
    server->listen_after_bind();
    // listen ended by a signal (or a failure): make sure the signal thread ends too.
    c->stopping = true;
    kill(getpid(), SIGTERM);
    signals.join();
    return 0;
}
