// Test support for the log and locale tests: every folder of the platform's folder table (homes, log
// and marker folders, /etc files) lies below one temporary folder for the whole test program, the
// running user's home exists there, and nobody is logged in at the console unless a test says so.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Folders.h"
#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"

namespace log_test {

class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<testing_support::TempDir>("tavix-logroot");
        root_ = std::make_unique<tavix::platform::ScopedSetting>("root", dir_->path());
        console_ = std::make_unique<tavix::platform::ScopedSetting>("console_user", "none");
        // The running user's home below the root, as on a machine where the user exists.
        std::string home;
        if (tavix::platform::HomeOfUser(geteuid(), home)) std::filesystem::create_directories(home);
    }
    void TearDown() override {
        console_.reset();
        root_.reset();
        dir_.reset();
    }
    static const std::string& Root() { return instance->dir_->path(); }
    static RootEnvironment* instance;

private:
    std::unique_ptr<testing_support::TempDir> dir_;
    std::unique_ptr<tavix::platform::ScopedSetting> root_;
    std::unique_ptr<tavix::platform::ScopedSetting> console_;
};

inline RootEnvironment* RootEnvironment::instance = static_cast<RootEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new RootEnvironment));

} // namespace log_test
