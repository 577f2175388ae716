/*
 * Computes MD5 digests through CryptUtils; the text form comes from the base class's digestText.
 */
#include "package_download/MD5Validator.h"

#include "utility/CryptUtils.h"

#include <cstring>

MD5Validator::MD5Validator() : ValidatorBase(VALIDATOR_TYPE_MD5) {
    algorithm_ = "TYPE1";
}

bool MD5Validator::getSignatureOfData(const unsigned char* data, uint32_t length, unsigned char* digest,
                                      uint32_t* digestLength) {
    unsigned char* bytes = nullptr;
    uint32_t size = 0;
    // getHash hands back an allocated array. It is copied into the caller's digest, which must
    // hold size bytes, and then freed here.
    TavixUtils::CryptUtils::getHash(data, length, bytes, size);
    std::memcpy(digest, bytes, size);
    *digestLength = size;
    delete[] bytes;
    return true;
}

bool MD5Validator::getSignatureStringOfData(const unsigned char* data, uint32_t length, std::string& out) {
    return digestText(data, length, out);
}
