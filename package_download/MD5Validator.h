// The validator for validation data whose algorithm is "TYPE1": MD5 digests (16 bytes, 32 hex digits).
#pragma once

#include "package_download/ValidatorBase.h"

class MD5Validator : public ValidatorBase {
public:
    MD5Validator();
    bool getSignatureStringOfData(const unsigned char* data, uint32_t length, std::string& out) override;
    bool getSignatureOfData(const unsigned char* data, uint32_t length, unsigned char* digest,
                            uint32_t* digestLength) override;
};
