#include "outside/services/ServiceContext.h"

namespace tavix::services {

// Services are tried in this order; the static files come last because they answer every path.
void RegisterServices(httplib::Server& server, ServiceContext& ctx) {
    RegisterControlService(server, ctx);
    RegisterAnalyticsService(server, ctx);
    RegisterProbeService(server, ctx);
    RegisterIdentityService(server, ctx);
    RegisterFeatureService(server, ctx);
    RegisterStaticFiles(server, ctx);
}

} // namespace tavix::services
