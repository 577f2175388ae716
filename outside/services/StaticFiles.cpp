// Static files of the data folder: GET and HEAD with byte ranges (one range; several ranges get the
// whole file), strong entity tags (If-None-Match, If-Range), per-stream throttling and the faults.
// A file NAME may have a companion "NAME.headers" with extra answer headers ("Name: value" lines); a
// "Status: CODE" line there sets the status, so a fixture can be a redirect, a 401 challenge or a
// gzip-encoded body.
#include "outside/services/ServiceContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavix::services {
namespace {

// The file for a request path, only inside the data folder; empty when there is none.
std::string resolve(const ServiceContext& ctx, const std::string& urlPath) {
    // Every segment between slashes is checked before the file system is touched: "/files/../x"
    // yields "files" then ".." and is refused. Letting start reach size() also checks the empty
    // segment after a trailing slash.
    if (urlPath.empty() || urlPath[0] != '/') return {};
    size_t start = 1;
    while (start <= urlPath.size()) {
        size_t slash = urlPath.find('/', start);
        if (slash == std::string::npos) slash = urlPath.size();
        std::string part = urlPath.substr(start, slash - start);
        if (part == "..") return {};
        start = slash + 1;
    }
    char real[PATH_MAX];
    std::string joined = ctx.dataFolder + urlPath;
    if (!realpath(joined.c_str(), real)) return {};
    std::string r(real);
    // realpath resolves symbolic links, so a link leading out of the folder fails here; comparing
    // with the folder plus a slash also keeps out a sibling folder whose name merely begins the
    // same way.
    if (r.compare(0, ctx.dataFolder.size() + 1, ctx.dataFolder + "/") != 0) return {};
    struct stat st {};
    if (stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return r;
}

void trim(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
}

// Applies NAME.headers; returns the status it sets, or 0.
int applyCompanionHeaders(const std::string& file, httplib::Response& res) {
    std::ifstream in(file + ".headers");
    int status = 0;
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        trim(name);
        trim(value);
        if (name == "Status")
            status = std::atoi(value.c_str());
        else if (!name.empty())
            res.set_header(name, value);
    }
    return status;
}

// One "bytes=" range against a file of size bytes. 0: no usable range (serve whole); 1: range set;
// -1: not satisfiable.
int parseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last) {
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) return 0;
    std::string spec = header.substr(unit.size());
    if (spec.find(',') != std::string::npos) return 0;
    size_t dash = spec.find('-');
    if (dash == std::string::npos) return 0;
    std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    trim(a);
    trim(b);
    auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
    if (a.empty()) {
        if (!digits(b)) return 0;
        uint64_t n = std::strtoull(b.c_str(), nullptr, 10);
        // "bytes=-0" and any suffix on an empty file are unsatisfiable. A suffix longer than the
        // file starts at 0: with size 1000, "-5" gives 995-999 and "-5000" gives 0-999.
        if (n == 0 || size == 0) return -1;
        first = n >= size ? 0 : size - n;
        last = size - 1;
        return 1;
    }
    if (!digits(a) || (!b.empty() && !digits(b))) return 0;
    first = std::strtoull(a.c_str(), nullptr, 10);
    last = b.empty() ? size - 1 : std::strtoull(b.c_str(), nullptr, 10);
    if (first >= size) return -1;
    // An inverted range such as "20-10" is ignored and the whole file is sent, not a 416.
    if (last < first) return 0;
    // An end past the file is clamped: "998-5000" on 1000 bytes becomes 998-999.
    if (last >= size) last = size - 1;
    return 1;
}

void serveFile(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The server's own range handling is off: ranges are answered here, faults included.
    const_cast<httplib::Request&>(req).ranges.clear();

    std::string file = resolve(ctx, req.path);
    if (file.empty()) {
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
    }
    // A missing file has already answered 404 here, so a fault is only taken for paths that exist.
    Fault fault = ctx.faults.take(req.path);
    if (fault.kind == Fault::Kind::Status) {
        res.status = static_cast<int>(fault.value);
        if (fault.retryAfter >= 0) res.set_header("Retry-After", std::to_string(fault.retryAfter));
        ServiceContext::markFault(res, fault.text);
        res.set_content("fault\n", "text/plain");
        return;
    }
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        res.status = 404;
        return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    char tag[96];
    // The tag is the size and the modification time in nanoseconds, both in hex, so rewriting the
    // file changes it; the etag_changed fault adds a suffix so tags a client stored stop matching
    // If-Range.
    snprintf(tag, sizeof(tag), "\"%llx-%llx%s\"", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec,
             fault.kind == Fault::Kind::EtagChanged ? "-changed" : "");
    std::string etag = tag;
    if (fault.active()) ServiceContext::markFault(res, fault.text);

    // Companion headers go in first, so a Content-Type from NAME.headers is used for the body;
    // otherwise application/octet-stream.
    int companionStatus = applyCompanionHeaders(file, res);
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");
    std::string contentType = res.has_header("Content-Type") ? res.get_header_value("Content-Type")
                                                               : "application/octet-stream";
    // A companion status turns off If-None-Match and Range: the whole body is sent with that
    // status.
    if (companionStatus) {
        res.status = companionStatus;
    } else if (req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }

    uint64_t first = 0, last = size ? size - 1 : 0;
    bool partial = false;
    if (!companionStatus && req.has_header("Range") && fault.kind != Fault::Kind::IgnoreRange) {
        // A mismatched If-Range leaves partial false, giving a full 200 as in the "stale If-Range"
        // test.
        bool ifRangeOk = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
        if (ifRangeOk) {
            int r = parseRange(req.get_header_value("Range"), size, first, last);
            if (r < 0) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            partial = r == 1;
        }
    }
    if (!partial) {
        first = 0;
        last = size ? size - 1 : 0;
    } else if (fault.kind == Fault::Kind::Short206 && last - first + 1 > fault.value) {
        last = first + fault.value - 1;
    }
    uint64_t length = size == 0 ? 0 : last - first + 1;
    if (partial) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size));
    } else if (!companionStatus) {
        res.status = 200;
    }
    if (length == 0) {
        res.set_content("", contentType.c_str());
        return;
    }
    ServiceContext* c = &ctx;
    // A provider with a known length lets the answer announce the full Content-Length before any
    // byte is read, so a drop or stall leaves the client short of what was promised.
    res.set_content_provider(
        length, contentType.c_str(),
        [c, file, first, length, fault](size_t offset, size_t, httplib::DataSink& sink) {
            // Called once; StreamFileRange sends everything from offset on.
            return StreamFileRange(*c, file, first + offset, length - offset, fault, sink);
        });
}

} // namespace

// Reads with pread at offset + sent, at most 16 KiB at a time. Fault values count bytes of this
// body, not file offsets: corrupt=5 on a range starting at file byte 100 flips file byte 105.
bool StreamFileRange(ServiceContext& ctx, const std::string& path, uint64_t offset, uint64_t length,
                     const Fault& fault, httplib::DataSink& sink) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    using Clock = std::chrono::steady_clock;
    auto started = Clock::now();
    uint64_t sent = 0;
    bool ok = true;
    char buf[16384];
    while (sent < length) {
        uint64_t limit = length - sent;
        // Once value body bytes are out, stall first waits stall_ms (checked every 10 ms so
        // shutdown cuts it short), then drop and stall both return false to end the connection.
        if ((fault.kind == Fault::Kind::Drop || fault.kind == Fault::Kind::Stall) && sent >= fault.value) {
            if (fault.kind == Fault::Kind::Stall) {
                auto until = Clock::now() + std::chrono::milliseconds(fault.stallMs);
                while (Clock::now() < until && !ctx.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ok = false;
            break;
        }
        if (fault.kind == Fault::Kind::Drop || fault.kind == Fault::Kind::Stall)
            limit = std::min<uint64_t>(limit, fault.value - sent);
        uint64_t bps = ctx.bytesPerSecond;
        if (bps > 0) {
            // Chunks are a twentieth of the rate, at least 1 byte, and each waits until sent / bps
            // seconds after the start: 40,000 bytes at 100,000 B/s go as eight 5,000-byte chunks,
            // the last due at 0.35 s. The rate is reread for every chunk.
            limit = std::min<uint64_t>(limit, std::max<uint64_t>(1, bps / 20));
            // Wait until the stream is allowed to have sent sent + limit bytes.
            auto due = started + std::chrono::microseconds((sent * 1000000ull) / bps);
            while (Clock::now() < due && !ctx.stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ctx.stopping) {
            ok = false;
            break;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(limit, sizeof(buf)));
        ssize_t n = pread(fd, buf, want, static_cast<off_t>(offset + sent));
        // The byte at body offset value is flipped only if it lies in this chunk; the length is
        // unchanged.
        if (n > 0 && fault.kind == Fault::Kind::Corrupt && fault.value >= sent &&
            fault.value < sent + static_cast<uint64_t>(n))
            buf[fault.value - sent] = static_cast<char>(buf[fault.value - sent] ^ 0x5A);
        // Zero bytes read (the file shrank) or a failed sink write (the client went away) ends the
        // stream with false.
        if (n <= 0 || !sink.write(buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        sent += static_cast<uint64_t>(n);
    }
    close(fd);
    return ok;
}

void RegisterStaticFiles(httplib::Server& server, ServiceContext& ctx) {
    server.Get(R"(/.*)", [&ctx](const httplib::Request& req, httplib::Response& res) { serveFile(ctx, req, res); });
}

} // namespace tavix::services
