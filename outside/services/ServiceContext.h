// What every endpoint of the local web services shares: the served data folder, the request log, the
// switchable faults and the throttle. Each service lives in its own source file with one
// registration function (see ServiceRegistry.cpp), so new endpoints are added without touching the
// others.
#pragma once

#include "outside/services/FaultSwitch.h"
#include "outside/services/RequestLog.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace tavix::services {

struct ServiceContext {
    std::string dataFolder;            // canonical path of the served folder
    RequestLog log;
    FaultSwitch faults;
    std::atomic<uint64_t> bytesPerSecond{0};  // per response stream; 0 = unlimited
    std::atomic<bool> stopping{false};        // set when the server shuts down: stalls and throttles end
    bool https = false;                       // served over TLS (for absolute addresses in answers)

    // Records the fault applied to a response (logged with the request).
    static void markFault(httplib::Response& res, const std::string& name) { res.set_header("X-Fault", name); }
};

// Sends body bytes [offset, offset + length) of a file through the sink, honouring the throttle and
// the faults "drop" and "stall" (counted in body bytes); false ends the connection.
bool StreamFileRange(ServiceContext& ctx, const std::string& path, uint64_t offset, uint64_t length,
                     const Fault& fault, httplib::DataSink& sink);

// Registers every service's endpoints on the server.
void RegisterServices(httplib::Server& server, ServiceContext& ctx);

// One registration function per service.
void RegisterControlService(httplib::Server& server, ServiceContext& ctx);
void RegisterStaticFiles(httplib::Server& server, ServiceContext& ctx);
void RegisterAnalyticsService(httplib::Server& server, ServiceContext& ctx);
void RegisterProbeService(httplib::Server& server, ServiceContext& ctx);
void RegisterIdentityService(httplib::Server& server, ServiceContext& ctx);
void RegisterFeatureService(httplib::Server& server, ServiceContext& ctx);

} // namespace tavix::services
