/*
 * Resolves each sign-in value by asking the platform settings singleton for a key, falling back to
 * a built-in value when the key is missing. Per-environment values add the environment's suffix to
 * the key, so one name reads two different keys. The timings start from the defaults in
 * SignInTimings, and each one is replaced only when the settings give a value for it.
 */
#include "workflow/SignInSettings.h"

#include "core/DeploymentSettings.h"
#include "platform/PlatformSettings.h"

namespace orlex::workflow {

namespace {

// Every value in this file goes through here, so a key that is absent returns builtIn unchanged.
std::string Setting(const std::string& key, const std::string& builtIn) {
    return tavix::platform::PlatformSettings::instance().get(key, builtIn);
}

// The key is key + "_" + suffix, and the built-in is chosen by the same environment. For example,
// "identity_url" in Production reads "identity_url_PROD" and falls back to the production origin.
std::string PerEnvironment(const char* key, SignInEnvironment environment, const char* production,
                           const char* stage) {
    return Setting(std::string(key) + "_" + SignInEnvironmentKey(environment),
                   environment == SignInEnvironment::Production ? production : stage);
}

} // namespace

SignInEnvironment SignInEnvironmentFor(const std::string& environment) {
    // Only the exact strings "PROD" and "PRODUCTION" give Production. Empty text, lower-case
    // "prod" and any other name give Stage.
    return environment == "PROD" || environment == "PRODUCTION" ? SignInEnvironment::Production
                                                                 : SignInEnvironment::Stage;
}

const char* SignInEnvironmentKey(SignInEnvironment environment) {
    return environment == SignInEnvironment::Production ? "PROD" : "STAGE";
}

std::string IdentityServiceOrigin(SignInEnvironment environment) {
    return PerEnvironment("identity_url", environment, "https://aurid.orlex.com", "https://aurid-stage.orlex.com");
}

std::string DelegationServiceOrigin(SignInEnvironment environment) {
    return PerEnvironment("delegation_url", environment, "https://vorn.orlex.com", "https://vorn-stage.orlex.com");
}

std::string BrokerServiceOrigin(SignInEnvironment environment) {
    // Both built-ins are empty, so without a setting the broker origin is empty in either
    // environment.
    return PerEnvironment("signin_broker_url", environment, "", "");
}

std::string SignInClientSecret(SignInEnvironment environment) {
    return PerEnvironment("signin_client_secret", environment, "5f0c8a2e-93d1-4b7e-a6c4-1d2e9f03b871",
                          "c41e7b09-2a6f-4d83-9e15-7b0a3c6d2f94");
}

std::string SignInWebClientSecret(SignInEnvironment environment) {
    return PerEnvironment("signin_web_client_secret", environment, "p8x-Qm3vT7kLz2Rw9Yc4Nh6Bd1Fs5Gj0Xa_e",
                          "s2k-Hv8pW1nQd6Tz3Lc9Mr4Ya7Ke0Jb5Ux-o");
}

std::string SignInAppId() { return Setting("signin_app_id", "OrlexInstaller1"); }
std::string SignInClientId() { return Setting("signin_client_id", "OrlexInstallerMac1"); }
std::string SignInWebClientId() { return Setting("signin_web_client_id", "OrlexInstallerWeb1"); }
std::string SignInScope() { return Setting("signin_scope", "openid,profile,email,orlex_installer"); }
std::string SignInRedirectUrl() { return Setting("signin_redirect_url", orlex::core::SignInInterceptPrefix()); }

SignInTimings CurrentSignInTimings() {
    auto& settings = tavix::platform::PlatformSettings::instance();
    SignInTimings t;
    // Each getInt call passes the field's current default as its fallback, so a missing key keeps
    // the struct's initial value.
    t.initWaitMs = settings.getInt("signin_wait_init_ms", t.initWaitMs);
    t.loginUrlWaitMs = settings.getInt("signin_wait_login_url_ms", t.loginUrlWaitMs);
    t.continueWaitMs = settings.getInt("signin_wait_continue_ms", t.continueWaitMs);
    t.profileWaitMs = settings.getInt("signin_wait_profile_ms", t.profileWaitMs);
    // The two second-based fields are int, so the value read is narrowed by the cast. A setting
    // outside the int range does not arrive intact.
    t.webUrlsTimeoutS = static_cast<int>(settings.getInt("signin_web_urls_timeout_s", t.webUrlsTimeoutS));
    t.tokenTimeoutS = static_cast<int>(settings.getInt("signin_token_timeout_s", t.tokenTimeoutS));
    return t;
}

} // namespace orlex::workflow
