/*
 * Chooses the validator class from the algorithm element of a validation XML and returns it
 * initialized with that same XML, or null on any failure; the caller owns and deletes the returned
 * object.
 */
#include "package_download/ValidatorFactory.h"

#include "package_download/MD5Validator.h"
#include "package_download/SHA256Validator.h"
#include "utility/Logger.h"
#include "utility/XMLParser1.h"

namespace {
constexpr const char* kComponent = "ValidatorFactory";
}

ValidatorBase* ValidatorFactory::createFromPath(const std::string& xmlPath) {
    std::string algorithm;
    {
        TavixUtils::XMLParser1 parser(logger_);
        if (!parser.initWithXMLPath(xmlPath) || !parser.stringValueForXQuery("//validationInfo/algorithm", algorithm)) {
            return nullptr;
        }
    }
    ValidatorBase* validator = createFromType(algorithm);
    if (validator == nullptr) {
        return nullptr;
    }
    validator->setLogger(logger_);
    if (!validator->initialize(xmlPath)) {
        TavixUtils::LibLog(logger_, tavix::WARN, kComponent, "Validator could not be initialized");
        // A validator that cannot read the XML is deleted here, never returned.
        delete validator;
        return nullptr;
    }
    return validator;
}

// Only the exact texts "TYPE2" and "TYPE1" match; a validator made here directly gets no logger,
// unlike one from createFromPath.
ValidatorBase* ValidatorFactory::createFromType(const std::string& algorithm) {
    TavixUtils::LibLog(logger_, tavix::INFO, kComponent, "createFromType Validator type is %s", algorithm.c_str());
    if (algorithm == "TYPE2") {
        return new SHA256Validator();
    }
    if (algorithm == "TYPE1") {
        return new MD5Validator();
    }
    TavixUtils::LibLog(logger_, tavix::WARN, kComponent, "Validator type (%s) is not defined", algorithm.c_str());
    return nullptr;
}
