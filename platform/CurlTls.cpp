/*
 * Turns on peer and host-name checks for a libcurl easy handle. When the `ca_bundle` setting is
 * set, it also installs an SSL-context callback that loads that file into the handle's OpenSSL
 * certificate store, on top of the default roots.
 */
#include "platform/CurlTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/PlatformSettings.h"

namespace tavix::platform {

namespace {

// libcurl calls this with the handle's SSL_CTX before the handshake. `file` is the
// CURLOPT_SSL_CTX_DATA pointer, the caller's caBundle string. It returns CURLE_OK in every case,
// so the transfer goes on.
CURLcode AddExtraCa(CURL*, void* sslCtx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    // A bundle that cannot be read adds nothing: verification stays on with the system's roots.
    if (store && X509_STORE_load_file(store, static_cast<const char*>(file)) != 1) ERR_clear_error();
    return CURLE_OK;
}

} // namespace

void ApplyTlsVerification(CURL* easy, std::string& caBundle) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 requires the certificate's names to match the host being contacted.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    caBundle = PlatformSettings::instance().get("ca_bundle");
    if (!caBundle.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, caBundle.c_str());
    }
}

} // namespace tavix::platform
