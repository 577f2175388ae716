// The validator for validation data whose algorithm is "TYPE2": SHA-256 digests (32 bytes, 64 hex
// digits).
#pragma once

#include "package_download/ValidatorBase.h"

class SHA256Validator : public ValidatorBase {
public:
    SHA256Validator();
    bool getSignatureStringOfData(const unsigned char* data, uint32_t length, std::string& out) override;
    bool getSignatureOfData(const unsigned char* data, uint32_t length, unsigned char* digest,
                            uint32_t* digestLength) override;
};
