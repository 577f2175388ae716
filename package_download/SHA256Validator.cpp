/*
 * Computes SHA-256 digests for the "TYPE2" validator, raw from the hash helper's own buffer and as
 * hex text through the base class's digestText.
 */
#include "package_download/SHA256Validator.h"

#include "utility/CryptUtils.h"

#include <cstring>

SHA256Validator::SHA256Validator() : ValidatorBase(VALIDATOR_TYPE_SHA256) {
    algorithm_ = "TYPE2";
}

bool SHA256Validator::getSignatureOfData(const unsigned char* data, uint32_t length, unsigned char* digest,
                                         uint32_t* digestLength) {
    unsigned char* bytes = nullptr;
    uint32_t size = 0;
    TavixUtils::CryptUtils::getSHAHash(data, length, bytes, size);
    // The caller's digest buffer must hold size bytes, 32 for SHA-256.
    std::memcpy(digest, bytes, size);
    *digestLength = size;
    delete[] bytes;
    return true;
}

bool SHA256Validator::getSignatureStringOfData(const unsigned char* data, uint32_t length, std::string& out) {
    return digestText(data, length, out);
}
