/*
 * Records each finished request as one compact JSON line in an append-only file, and separately
 * turns a request into a JSON description. open leaves the log off for an empty path, and write
 * does nothing until a file is open. write builds the whole line before taking the mutex and holds
 * the mutex only for the print and flush, so lines from concurrent handler threads never
 * interleave.
 */
#include "outside/services/RequestLog.h"

#include <json/json.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavix::services {

RequestLog::~RequestLog() {
    if (file_) fclose(file_);
}

bool RequestLog::open(const std::string& path) {
    if (path.empty()) return true;
    // O_APPEND puts every line at the current end of the file; 0644 applies only when the file is
    // created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    file_ = fdopen(fd, "a");
    return file_ != nullptr;
}

void RequestLog::write(const httplib::Request& req, const httplib::Response& res) {
    if (!file_) return;
    Json::Value line;
    timeval tv {};
    gettimeofday(&tv, nullptr);
    line["time_ms"] = Json::Int64(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    line["client"] = req.remote_addr;
    line["client_port"] = req.remote_port;
    line["method"] = req.method;
    line["path"] = req.path;
    std::string query;
    // Rebuilt from the parsed parameters, so the query appears decoded and in key order rather
    // than as the client sent it.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    line["query"] = query;
    Json::Value headers(Json::objectValue);
    for (const auto& [k, v] : req.headers) {
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        // A repeated header overwrites the earlier one here, so the last value wins;
        // DescribeRequest joins repeats instead.
        headers[k] = v;
    }
    line["headers"] = headers;
    line["body_size"] = Json::UInt64(req.body.size());
    line["status"] = res.status;
    for (const char* h : {"Content-Length", "Content-Range", "ETag", "Retry-After", "X-Fault"})
        if (res.has_header(h)) line[h] = res.get_header_value(h);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, line);
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(file_, "%s\n", text.c_str());
    fflush(file_);
}

Json::Value DescribeRequest(const httplib::Request& req) {
    Json::Value entry;
    entry["method"] = req.method;
    entry["path"] = req.path;
    Json::Value query(Json::objectValue);
    for (const auto& [k, v] : req.params) query[k] = v;
    entry["query"] = query;
    Json::Value headers(Json::objectValue);
    for (const auto& [k, v] : req.headers) {
        if (k.rfind("REMOTE_", 0) == 0 || k.rfind("LOCAL_", 0) == 0) continue;
        // Repeated headers are kept in order, joined by a line feed.
        headers[k] = headers.isMember(k) ? headers[k].asString() + "\n" + v : v;
    }
    entry["headers"] = headers;
    entry["body"] = req.body;
    return entry;
}

} // namespace tavix::services
