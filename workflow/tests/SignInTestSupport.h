// Shared pieces of the sign-in tests: a scripted broker installed for the test's life, short waits, and
// the profile JSON a broker hands over.
#pragma once

#include "core/tests/CoreTestSupport.h"
#include "outside/zorvik/FakeZorvikBroker.h"
#include "platform/PlatformSettings.h"
#include "workflow/ZorvikWrapper.h"

#include <string>

namespace signin_test {

using Fake = orlex::zorvik::FakeZorvikBroker;

// Waits of a few hundred milliseconds instead of the built-in ones.
struct ShortWaits {
    tavix::platform::ScopedSetting init{"signin_wait_init_ms", "3000"};
    tavix::platform::ScopedSetting login{"signin_wait_login_url_ms", "300"};
    tavix::platform::ScopedSetting cont{"signin_wait_continue_ms", "300"};
    tavix::platform::ScopedSetting profile{"signin_wait_profile_ms", "300"};
};

// The fake broker is the one the wrapper uses while this lives.
struct UseBroker {
    explicit UseBroker(orlex::zorvik::ZorvikBroker* broker) { orlex::ZorvikWrapper::setBrokerForTesting(broker); }
    ~UseBroker() { orlex::ZorvikWrapper::setBrokerForTesting(nullptr); }
};

inline const char* kWorkflowJson =
    R"({"id":"wf-1","entryUrl":"https://signin.example.test/entry?wf=1","version":"3","instanceId":"inst-1",)"
    R"("type":"signin","interceptUrl":"https://signin.example.test/intercept"})";

inline std::string ProfileJson(const std::string& accessToken, bool withAccounts = true) {
    std::string json = R"({"authId":"auth-7","userId":"USER-GUID-7","email":"u@example.test","access_token":")" +
                       accessToken + R"(","countryCode":"DE","account_type":"type3")";
    if (withAccounts)
        json += R"(,"serviceAccounts":[{"serviceLevel":"L2","serviceStatus":"ACTIVE","serviceCode":"SC1"},)"
                R"({"serviceLevel":"other","serviceStatus":"other","serviceCode":"other"}])";
    return json + "}";
}

} // namespace signin_test
