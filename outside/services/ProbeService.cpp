// The maker's public web site home page, fetched by the installer's network probe:
//   GET /   answers 200 with a small HTML page
// Honours the switchable fault "status" (an answer with that code).
#include "outside/services/ServiceContext.h"

namespace tavix::services {

void RegisterProbeService(httplib::Server& server, ServiceContext& ctx) {
    server.Get("/", [&ctx](const httplib::Request& req, httplib::Response& res) {
        Fault fault = ctx.faults.take(req.path);
        if (fault.kind == Fault::Kind::Status) {
            ServiceContext::markFault(res, fault.text);
            res.status = static_cast<int>(fault.value);
            if (fault.retryAfter >= 0) res.set_header("Retry-After", std::to_string(fault.retryAfter));
            res.set_content("fault\n", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content("<html><head><title>Orlex</title></head><body>Orlex</body></html>\n", "text/html");
    });
}

} // namespace tavix::services
