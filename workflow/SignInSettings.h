// The installer's registration with the identity services and the timings of the sign-in, as deployment
// settings. Each value comes from the platform settings file under the key below; a missing key gives
// the built-in value. None of them is ever logged.
//
//   identity_url_<PROD|STAGE>            identity service origin ("https://host[:port]")
//   delegation_url_<PROD|STAGE>          delegated browser sign-in service origin
//   signin_app_id                        the installer's application id at the sign-in broker
//   signin_client_id                     the broker client's id
//   signin_client_secret_<PROD|STAGE>    the broker client's secret
//   signin_web_client_id                 the web (browser sign-in) client's id
//   signin_web_client_secret_<PROD|STAGE> the web client's secret
//   signin_scope                         comma-separated scope list of both clients
//   signin_broker_url_<PROD|STAGE>      origin of the sign-in broker's own service (empty: the broker's)
//   signin_redirect_url                  the fixed redirect address of the browser sign-in (default:
//                                        the sign-in views' intercept prefix, signin_intercept_prefix)
//   signin_wait_init_ms                  broker start-up wait (60000: without a bound a broker that
//                                        never notifies would hang the installer's start)
//   signin_wait_login_url_ms             sign-in address wait (60000)
//   signin_wait_continue_ms              wait after the authorisation (30000)
//   signin_wait_profile_ms               profile and access-token wait (20000)
//   signin_web_urls_timeout_s            browser sign-in address request time-out (60)
//   signin_token_timeout_s               code exchange time-out (20)
//
// The sign-in classes know two environments: "PROD" and "PRODUCTION" (exact letter case) are
// production, every other name ("QE" included) is stage.
#pragma once

#include <string>

namespace orlex::workflow {

enum class SignInEnvironment { Production, Stage };

SignInEnvironment SignInEnvironmentFor(const std::string& environment);
// "PROD" or "STAGE": the suffix of the per-environment keys.
const char* SignInEnvironmentKey(SignInEnvironment environment);

std::string IdentityServiceOrigin(SignInEnvironment environment);
std::string DelegationServiceOrigin(SignInEnvironment environment);
std::string BrokerServiceOrigin(SignInEnvironment environment);
std::string SignInClientSecret(SignInEnvironment environment);
std::string SignInWebClientSecret(SignInEnvironment environment);
std::string SignInAppId();
std::string SignInClientId();
std::string SignInWebClientId();
std::string SignInScope();
std::string SignInRedirectUrl();

struct SignInTimings {
    long long initWaitMs = 60000;
    long long loginUrlWaitMs = 60000;
    long long continueWaitMs = 30000;
    long long profileWaitMs = 20000;
    int webUrlsTimeoutS = 60;
    int tokenTimeoutS = 20;
};

// The timings with every value the settings give in place of the default.
SignInTimings CurrentSignInTimings();

} // namespace orlex::workflow
