// Makes the validator that fits validation data: from its XML file, or from its algorithm text
// ("TYPE1" MD5, "TYPE2" SHA-256, compared exactly). The caller owns and deletes what it returns.
#pragma once

#include "package_download/ValidatorBase.h"

#include <string>

class ValidatorFactory {
public:
    explicit ValidatorFactory(tavix::Logger* logger = nullptr) : logger_(logger) {}
    virtual ~ValidatorFactory() = default;

    // An initialised validator for the XML file, or null when it cannot be read or used.
    virtual ValidatorBase* createFromPath(const std::string& xmlPath);
    // An empty validator for the algorithm text, or null for an unknown one.
    virtual ValidatorBase* createFromType(const std::string& algorithm);

    void setLogger(tavix::Logger* logger) { logger_ = logger; }

private:
    tavix::Logger* logger_;
};
