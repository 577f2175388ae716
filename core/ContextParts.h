// The parts of Install that the application context creates but that live above the installer core:
// the workflow (the parent's workflow manager or the helper instance's workflow), the view mediator and
// the usage analytics. The core only calls these small interfaces; the program entry hands the context
// the factories that build the real ones, so the core includes nothing of the workflow or the view and
// not the analytics' manager. The signed-in user's profile reaches the analytics through the same kind
// of interface, so the analytics include nothing of the workflow either.
#pragma once

#include "core/ApplicationMode.h"

#include <functional>
#include <string>

class ConfigXml;
class ESDMetaData;
class MessageGateway;
namespace tavix {
class Logger;
}

// A workflow of this process. startWorkflow(true) starts it on its own thread and returns;
// startWorkflow(false) runs it on the calling thread until it ends. The destructor ends and joins it.
class ContextWorkflow {
public:
    virtual ~ContextWorkflow() = default;
    virtual void startWorkflow(bool ownThread) = 0;
    virtual void handleMessage(const std::string& name, const std::string& data) = 0;
};

// The signed-in user's values that usage events carry (each empty until the sign-in has provided it).
struct ContextUserValues {
    std::string userId;
    std::string deviceId;
    std::string accessToken;
    std::string countryCode;
    std::string accountType;
    std::string serviceCode;
    std::string serviceLevel;
    std::string serviceStatus;
    std::string clientId;
};

// The signed-in user's profile as the analytics read it; the workflow's sign-in owns it. userValues
// returns one consistent copy and may be called from any thread while a sign-in runs elsewhere.
class ContextUserProfile {
public:
    virtual ~ContextUserProfile() = default;
    virtual ContextUserValues userValues() const = 0;
};

// The analytics of a parent instance. shutDown sends what is queued and joins its worker threads; it
// is called once before the process ends and may be called again (then it does nothing). sendEvent
// creates and queues the usage event of an event code (the analytics' EventCode values); false when
// none was queued.
class ContextAnalytics {
public:
    virtual ~ContextAnalytics() = default;
    virtual void shutDown() = 0;
    virtual bool sendEvent(int eventCode) = 0;
};

// A view mediator. loadUI runs the view on the main thread until it ends; exitCode is the process's
// exit code the view decided (0 until it decides).
class ContextView {
public:
    virtual ~ContextView() = default;
    virtual void loadUI() = 0;
    virtual void handleMessage(const std::string& name, const std::string& data) = 0;
    virtual int exitCode() const = 0;
};

struct ContextFactories {
    std::function<ContextWorkflow*(ConfigXml*, ApplicationMode, MessageGateway*)> helperWorkflow;
    std::function<ContextWorkflow*(ConfigXml*, ApplicationMode, MessageGateway*, ContextAnalytics*, ESDMetaData*)>
        parentWorkflow;
    // silent chooses the silent mediator.
    std::function<ContextView*(bool silent, MessageGateway*, ConfigXml*, ApplicationMode, ContextAnalytics*,
                               ESDMetaData*)>
        view;
    std::function<ContextAnalytics*(ApplicationMode, tavix::Logger*, ConfigXml*, ESDMetaData*)> analytics;
};
