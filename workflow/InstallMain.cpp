// The program entry of Install. Standard error is silenced for the run; the application context is
// driven through its life in a fixed order and the outcome becomes the exit code:
//   0 after a relaunch from the temporary copy (nothing printed), or the exit status of the helper's
//   root-owned copy (core/HelperCopy.h);
//   the view's exit code after a normal run;
//   a KSBSException's code (1 for 0), printed as "Exit Code: N" + ten blanks;
//   1 for any other exception, with "Something bad occured." logged and the same line printed.
// On the exception paths the context is not deleted, but its analytics are drained and joined first,
// so no worker thread runs while the process ends; the run's temporary UI folder and, in a relaunched
// copy, the copy itself are deleted there too.
#include "analytics/AnalyticsManager.h"
#include "core/ApplicationContext.h"
#include "core/CoreLog.h"
#include "platform/PlatformSettings.h"
#include "ui/ViewMediatorSilent.h"
#ifdef TAVIX_HAS_WINDOW_VIEW
#include "ui/ViewMediatorWindow.h"
#endif
#include "utility/FileUtils.h"
#include "workflow/WorkFlowHelper.h"
#include "workflow/WorkflowManager.h"

#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace {

void PrintExitCode(int code) {
    std::fprintf(stdout, "Exit Code: %d          \n", code);
    std::fflush(stdout);
}

// The parts above the core that this program has: the helper instance's workflow (application mode
// 3), the parent's workflow manager (every other mode), the installer analytics of the parent instance,
// the silent view and, where the window shell is built, the window view. The window view's application
// ends through the shell: the application context is finalized and deleted, then the process exits
// with 0.
ContextFactories Factories() {
    ContextFactories factories;
    factories.helperWorkflow = [](ConfigXml* config, ApplicationMode mode, MessageGateway* gateway) -> ContextWorkflow* {
        return new WorkFlowHelper(config, mode, gateway);
    };
    factories.parentWorkflow = [](ConfigXml* config, ApplicationMode mode, MessageGateway* gateway,
                                  ContextAnalytics* analytics, ESDMetaData* productModel) -> ContextWorkflow* {
        return new WorkflowManager(config, mode, gateway, dynamic_cast<AnalyticsManager*>(analytics), productModel);
    };
    factories.analytics = [](ApplicationMode mode, tavix::Logger* logger, ConfigXml* config,
                             ESDMetaData* productModel) -> ContextAnalytics* {
        return new AnalyticsManager(mode, logger, config, productModel, nullptr);
    };
    factories.view = [](bool silent, MessageGateway* gateway, ConfigXml* config, ApplicationMode mode,
                        ContextAnalytics* analytics, ESDMetaData* productModel) -> ContextView* {
        if (!silent) {
#ifdef TAVIX_HAS_WINDOW_VIEW
            return new ViewMediatorWindow(gateway, config, mode, dynamic_cast<AnalyticsManager*>(analytics),
                                          productModel, "", [] {
                                              ApplicationContext::getInstance()->finalize();
                                              ApplicationContext::deleteInstance();
                                          });
#else
            return nullptr;
#endif
        }
        return new ViewMediatorSilent(gateway, config, mode, dynamic_cast<AnalyticsManager*>(analytics),
                                      productModel);
    };
    return factories;
}

} // namespace

int main(int argc, char** argv) {
    int savedStderr = dup(STDERR_FILENO);
    if (!std::freopen("/dev/null", "a", stderr)) {
        // Standard error stays as it was; the run goes on.
    }
    // Path rules assume the root as working folder.
    TavixUtils::FileUtils::SetWorkingDirectory("/");

    // The parts above the core are handed in here.
    // The waits of the pipe link and of the helper instance (tests shorten them).
    MessageGateway::Timing linkTiming;
    linkTiming.connectTimeoutMs = static_cast<int>(
        tavix::platform::PlatformSettings::instance().getInt("helper_link_connect_ms", linkTiming.connectTimeoutMs));
    MessageGateway::SetTiming(linkTiming);
    WorkFlowHelper::SetTiming(WorkFlowHelper::TimingFromSettings());
    ApplicationContext::setFactories(Factories());

    int exitCode = 0;
    try {
        bool relaunched = false;
        ApplicationContext* context = ApplicationContext::getInstance();
        if (!context->initialize(argc, argv, relaunched)) {
            ApplicationContext::deleteInstance();
            throw std::exception();
        }
        if (relaunched) {
            // A relaunched copy carries on; a helper run from its root-owned copy ends as the copy did.
            exitCode = context->getExitCode();
        } else {
            context->startWorkflow();
            context->finalize();
            exitCode = context->getExitCode();
        }
        ApplicationContext::deleteInstance();
    } catch (const KSBSException& e) {
        ApplicationContext::ShutDownAnalytics();
        ApplicationContext::RemoveRelaunchedCopy();
        ViewMediatorBase::RemoveTempLocation();
        exitCode = e.code() == 0 ? 1 : e.code();
        PrintExitCode(exitCode);
    } catch (...) {
        ApplicationContext::ShutDownAnalytics();
        ApplicationContext::RemoveRelaunchedCopy();
        ViewMediatorBase::RemoveTempLocation();
        if (kLogMessageFnPtr) kLogMessageFnPtr(50, kModuleName, "main", "", "", "%s", "Something bad occured.");
        exitCode = 1;
        PrintExitCode(exitCode);
    }
    std::fflush(stderr);
    if (savedStderr >= 0) {
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
    }
    return exitCode;
}
