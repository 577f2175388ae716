// TLS for every libcurl transfer of this system: the peer and its host name are always verified, against
// the system's roots plus the extra certificates of the `ca_bundle` platform setting (how tests trust
// their own CA). Verification is never switched off.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tavix::platform {

// Sets the verification options on an easy handle. `caBundle` receives the setting's value and must
// outlive the transfer (curl keeps a pointer to it).
void ApplyTlsVerification(CURL* easy, std::string& caBundle);

} // namespace tavix::platform
