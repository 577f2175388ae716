// How this run of Install was started, and the exception the installer core and workflow throw to end
// a step with a code.
#pragma once

#include <exception>
#include <string>

enum ApplicationMode : int {
    ESDProductMode = 0,             // one product described by the driver file beside the program
    ESDUninstallMode = 1,           // uninstall a product named on the command line
    ESDUpdateMode = 2,              // update a product named on the command line
    ESDHelperMode = 3,              // the elevated helper instance
    ESDSuiteMode = 4,               // a suite described by "SuiteInfo.xml" beside the program
    ZeltInstallMode = 5,            // web-download install: the driver file inside the program's bundle
    PellarPackageDownloadMode = 6,  // download a customised package
};

// Failure with a code and a message. what() is std::exception's own; the message is message().
class KSBSException : public std::exception {
public:
    KSBSException(std::string message, int code) : code_(code), message_(std::move(message)) {}
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    int code_;
    std::string message_;
};
