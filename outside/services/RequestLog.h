// The request log of the local web services: one JSON object per line and request, written when the
// answer is done: time, client address and port, method, path, query, request headers, body size,
// status, response headers that matter to clients (Content-Length, Content-Range, ETag, Retry-After),
// and the fault applied, if any.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace tavix::services {

class RequestLog {
public:
    ~RequestLog();
    // Appends to this file (empty: no log). False when it cannot be opened.
    bool open(const std::string& path);
    void write(const httplib::Request& req, const httplib::Response& res);

private:
    std::mutex mutex_;
    FILE* file_ = nullptr;
};

// A request as the services' "received" controls show it: method, path, query (object), request
// headers (without the connection's own address entries) and body.
Json::Value DescribeRequest(const httplib::Request& req);

} // namespace tavix::services
