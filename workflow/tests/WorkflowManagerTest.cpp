// The parent's workflow manager against scripted peers: the gateway's delivery goes to a recorder that
// plays the view and the helper instance (answering inside the sender's call, as the silent view does,
// or from a thread of its own, as the pipe listener does). The thread loop runs over scripted tables;
// the tables of the modes are walked edge by edge; the messages are driven one by one.
#include "analytics/AnalyticsManager.h"
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/ProgressManager.h"
#include "core/tests/CoreTestSupport.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowStates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One delivery as the recorder sees it: the gateway's target plus the name and data parsed out of
// the envelope.
struct Sent {
    MessageTarget target;
    std::string name;
    std::string data;
};

// The view and the helper instance as seen through the gateway.
class Peers {
public:
    using Answer = std::function<void(const Sent&)>;

    // Appends under the lock and copies the answer there, then calls the answer after the lock is
    // released. The answer may call handleMessage, which can send again and re-enter record on the
    // same thread; holding the non-recursive mutex across that call would deadlock. Because the
    // answer runs inside the sender's call, it plays the view that answers at once.
    void record(const Sent& message) {
        Answer answer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            sent_.push_back(message);
            answer = answer_;
        }
        if (answer) answer(message);
    }
    // Replaces the answer for later deliveries; a record already past its copy keeps the answer it
    // took.
    void answerWith(Answer answer) {
        std::lock_guard<std::mutex> guard(lock_);
        answer_ = std::move(answer);
    }
    // Returns a copy so callers can walk it without the lock while the manager's thread keeps
    // recording.
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> guard(lock_);
        return sent_;
    }
    // Names sent to a target, "updateProgress" left out.
    std::vector<std::string> names(MessageTarget target) const {
        std::vector<std::string> out;
        for (const Sent& s : sent())
            if (s.target == target && s.name != "updateProgress") out.push_back(s.name);
        return out;
    }
    Sent last(const std::string& name) const {
        for (const Sent& s : sent())
            if (s.name == name) return s;
        return {VIEW, "<none>", ""};
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex lock_;
    std::vector<Sent> sent_;
    Answer answer_;
};

// Deliver is a plain function without context, so it reaches the recorder through this pointer.
// Each Fixture sets it on construction and clears it on destruction, so one Fixture at a time can
// receive.
Peers* gPeers = nullptr;

// The gateway's delivery callback: envelopes that do not parse are dropped, and with no Fixture
// alive nothing is recorded.
void Deliver(MessageTarget target, const std::string& envelope) {
    Sent message{target, "", ""};
    if (!MessageGateway::ParseEnvelope(envelope, message.name, message.data)) return;
    if (gPeers) gPeers->record(message);
}

// A manager whose thread loop runs a table the test gives.
class ScriptedManager : public WorkflowManager {
public:
    using WorkflowManager::WorkflowManager;
    // Filled by each test before the run starts; an empty table leaves the machine initialised
    // with no states.
    std::function<void(KSStateMachine&)> table;
    // Replaces the mode's table with the test's. The table tests call
    // WorkflowManager::constructWorkFlow by its qualified name to get the mode's real table
    // instead.
    void constructWorkFlow() override {
        stateMachine().initializeMachine();
        if (table) table(stateMachine());
    }
};

// Scripted states.
std::atomic<int> gRuns{0};
// The scripted tables give each state an edge with code -1, and the tests expect this result to
// take it, while NoEdge's 99 finds none.
int32_t Pass(void*) { return kEventDefault; }
// Post-increment makes the first call see 0 and ask to run again; every later call moves on. gRuns
// counts the calls and is reset by each Fixture.
int32_t RunAgainOnce(void*) { return gRuns++ == 0 ? kEventRunAgain : kEventDefault; }
// 99 has no edge in any scripted table here, so the move after this state fails.
int32_t NoEdge(void*) { return 99; }
// Throws with an empty message and code 501; the failure test expects the view's error to carry
// code 1 whatever the state threw.
int32_t Throws(void*) { throw KSBSException("", 501); }
// Asks the view and waits for its answer, like the screens.
int32_t AskUser(void* context) {
    // The answer set with answerWith runs inside sendMessage, so the view's reply can signal the
    // user event before waitUserAction is entered; the wait has to find that earlier signal. The
    // returned code is whatever the waking message stored.
    auto* manager = static_cast<WorkflowManager*>(context);
    manager->sendMessage(VIEW, "askUser", "");
    manager->waitUserAction();
    return manager->eventCode();
}
// Asks the helper and waits, like the product states.
int32_t AskHelper(void* context) {
    // Nothing in the scripted tests answers "askHelper", so this state waits until a cancel or the
    // loss of the link wakes it.
    auto* manager = static_cast<WorkflowManager*>(context);
    manager->sendMessage(IPC_PEER, "askHelper", "");
    manager->waitHelperAction();
    return manager->eventCode();
}

// Builds settings, config, model and gateway before the manager, which takes pointers to all of
// them. The destructor deletes the manager first so its thread stops delivering before analytics
// shuts down and before gPeers is cleared.
struct Fixture {
    // Product i gets code "P"+i, except product 1, whose code starts with a digit; versions are
    // "1."+i. So product 0 appears in the suite options as P0-osx10-64-1.0.
    explicit Fixture(ApplicationMode mode = ESDProductMode, int products = 1, bool withAnalytics = false)
        : keyFile(temp.write("lock.key", "")), lockKeys("installer_lock_key_file", keyFile), model(&config) {
        gPeers = &peers;
        gateway.initialize("", Deliver);
        for (int i = 0; i < products; ++i) {
            SingleProductData* product = model.getNewSingleProductObject();
            product->setQadraCode(i == 1 ? "2DX" : "P" + std::to_string(i));
            product->setPlatform("osx10-64");
            product->setVantelVersion("1." + std::to_string(i));
            product->setName("Product " + std::to_string(i));
        }
        // The first product becomes current whenever at least one exists.
        if (products > 0) model.setCurrentProduct(model.begin()->get());
        // Without analytics the manager is given nullptr and reports no moves.
        if (withAnalytics) analytics = std::make_unique<AnalyticsManager>(mode, nullptr, &config, &model, nullptr);
        manager = std::make_unique<ScriptedManager>(&config, mode, &gateway, analytics.get(), &model);
        // Restarts RunAgainOnce's count for this fixture.
        gRuns = 0;
    }
    ~Fixture() {
        manager.reset();
        if (analytics) analytics->shutdown();
        gPeers = nullptr;
    }
    // Waits (bounded) until the run has ended by itself, then deletes the manager.
    void endRun() {
        // Polls up to 2000 times at 5 ms, about 10 seconds, before giving up.
        for (int i = 0; i < 2000 && !manager->isEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(manager->isEnded()) << "the run did not end";
        // The manager is deleted even when the run did not end, so the next case starts without
        // it.
        manager.reset();
    }
    // Keeps the part from "state:" on of each logged transition, which has the same form Line
    // builds, so a test can compare the order of states and positions.
    std::vector<std::string> stateLines() const {
        std::vector<std::string> out;
        for (const std::string& line : log.lines())
            if (line.find("Sent state transition event") != std::string::npos)
                out.push_back(line.substr(line.find("state:")));
        return out;
    }

    // Declared first so the key file can be written during member initialisation.
    testing_support::TempDir temp;
    std::string keyFile;
    tavix::platform::ScopedSetting lockKeys;
    // Analytics requests go nowhere: a closed port on loopback.
    tavix::platform::ScopedSetting ets{"ets_base_url", "https://127.0.0.1:9"};
    // Both analytics services point at the same closed port.
    tavix::platform::ScopedSetting ingest{"ingest_base_url", "https://127.0.0.1:9"};
    // Keeps the pause between retries of the failing requests short.
    tavix::platform::ScopedSetting retry{"analytics_retry_delay_ms", "10"};
    // Declared before the manager so it captures every line the manager logs.
    core_test::LogCapture log;
    Peers peers;
    ConfigXml config;
    ESDMetaData model;
    MessageGateway gateway;
    std::unique_ptr<AnalyticsManager> analytics;
    // Declared last, so it is also destroyed first if the destructor's reset has not run.
    std::unique_ptr<ScriptedManager> manager;
};

// Example: Line(2, 1) gives "state: 2, current state pos: 1.". In the expectations position 1 is a
// state being left and 0 one being entered.
std::string Line(int state, int position) {
    return "state: " + std::to_string(state) + ", current state pos: " + std::to_string(position) + ".";
}

// ---- the thread loop

TEST(WorkflowManagerLoop, RunsTheTableWithAnalyticsPerMove) {
    // Analytics is on so each move of the run is logged.
    Fixture f(ESDProductMode, 1, true);
    // Every state moves on its -1 edge except state 2, which reaches 45 only on
    // kEventLaunchProduct.
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, Pass);
        m.addState(1, RunAgainOnce);
        m.addState(2, AskUser);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, 1, -1);
        m.addTransition(1, 2, -1);
        m.addTransition(2, 45, kEventLaunchProduct);
    };
    // The view answers "askUser" at once with a launch, which stores kEventLaunchProduct and takes
    // the 2→45 edge.
    f.peers.answerWith([&](const Sent& s) {
        if (s.name == "askUser") f.manager->handleMessage("ksLaunchProduct", "");
    });
    // "UILoaded" before the thread waits for it still starts the run.
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    f.endRun();

    EXPECT_EQ(gRuns.load(), 2) << "state 1 ran again after code 15";
    // One left/entered pair per move; the re-run of state 1 and the entry of state 0 send nothing.
    EXPECT_EQ(f.stateLines(),
              (std::vector<std::string>{Line(0, 1), Line(1, 0), Line(1, 1), Line(2, 0), Line(2, 1), Line(45, 0)}));
    // askUser comes from state 2; quit comes from the terminate state, which sends it to both
    // peers.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"askUser", "quit"}));
    EXPECT_EQ(f.peers.names(IPC_PEER), (std::vector<std::string>{"quit"}));
}

// Each case gets its own Fixture, so state, recordings and gRuns start fresh.
TEST(WorkflowManagerLoop, FailuresEndTheRunWithGenericError) {
    struct Case {
        const char* name;
        KSStateHandler state1;
        // Only these two answers are scripted.
        const char* answer; // the view's answer to "genericError"
        bool quits;         // "quit" goes to view and helper afterwards
    };
    const Case cases[] = {
        {"code without an edge, then cancel", NoEdge, "cancelClicked", true},
        {"a state that throws, then cancel", Throws, "cancelClicked", true},
        // After "genericError" the run ends whatever the answer: a retry there has nothing to retry.
        {"code without an edge, then retry", NoEdge, "retryClicked", true},
        {"a state that throws, then retry", Throws, "retryClicked", true},
    };
    // State 1 fails either way: NoEdge's code has no edge, and Throws never returns.
    for (const Case& c : cases) {
        Fixture f;
        f.manager->table = [&](KSStateMachine& m) {
            m.addState(0, Pass);
            m.addState(1, c.state1);
            m.addState(45, WorkflowStates::terminateState);
            m.addTransition(0, 1, -1);
            m.addTransition(1, 45, -1);
        };
        const std::string answer = c.answer;
        f.peers.answerWith([&](const Sent& s) {
            // The view's answer is delivered inside the sender's call, as the silent view does.
            if (s.name == "genericError") f.manager->handleMessage(answer, "");
        });
        f.manager->handleMessage("UILoaded", "");
        f.manager->startWorkflow(true);
        f.endRun();
        // The first error sent to the view; errorCode 1 and isResumable false are expected for
        // both kinds of failure.
        const Sent error = f.peers.last("genericError");
        EXPECT_EQ(core_test::XmlValue(error.data, "/messageData/errorData/errorCode"), "1") << c.name;
        EXPECT_EQ(core_test::XmlValue(error.data, "/messageData/errorData/isResumable"), "false") << c.name;
        const auto view = f.peers.names(VIEW);
        EXPECT_EQ(view.back() == "quit", c.quits) << c.name;
        // The helper gets exactly one message, the quit.
        EXPECT_EQ(f.peers.names(IPC_PEER).size(), c.quits ? 1u : 0u) << c.name;
    }
}

// Only state 1 waits; the cancel must reach it from this thread while the manager's thread is
// blocked.
TEST(WorkflowManagerLoop, CancelWhileWaitingOnTheHelperEndsTheRun) {
    Fixture f(ESDProductMode, 1, true);
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, Pass);
        m.addState(1, AskHelper);
        m.addState(2, Pass);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, 1, -1);
        m.addTransition(1, 2, -1);
        m.addTransition(2, 45, -1);
    };
    // The view is ready before the run starts.
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    // The view's cancel arrives on this thread while the state waits on the helper.
    for (int i = 0; i < 2000 && f.peers.names(IPC_PEER).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Sent once "askHelper" has reached the helper, so state 1 is already waiting.
    f.manager->handleMessage("cancelClicked", "");
    f.endRun();
    // The cancel shows the quitting screen and then quits; nothing is asked of the view.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"showQuittingScreen", "quit"}));
    EXPECT_EQ(f.peers.names(IPC_PEER), (std::vector<std::string>{"askHelper", "quit"}));
    // Nothing is reported after the cancellation: state 1 was entered, never left.
    EXPECT_EQ(f.stateLines(), (std::vector<std::string>{Line(0, 1), Line(1, 0)}));
}

// The finish screen's state uses AskUser, so its cancel arrives while the state waits.
TEST(WorkflowManagerLoop, ClosingTheFinishScreenEndsTheRunAlongItsEdge) {
    // The views answer a closed finish screen with "cancelClicked": the run is finished, not cancelled,
    // so it moves on to the end state and reports the moves (the end state's entry carries the end event).
    Fixture f(ESDProductMode, 1, true);
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, Pass);
        m.addState(kStateShowFinishScreen, AskUser);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, kStateShowFinishScreen, -1);
        m.addTransition(kStateShowFinishScreen, 45, -1);
    };
    f.peers.answerWith([&](const Sent& s) {
        // Answering inside the send means the cancel reaches the state before its wait starts.
        if (s.name == "askUser") f.manager->handleMessage("cancelClicked", "");
    });
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    f.endRun();
    EXPECT_EQ(f.stateLines(), (std::vector<std::string>{Line(0, 1), Line(kStateShowFinishScreen, 0),
                                                        Line(kStateShowFinishScreen, 1), Line(45, 0)}));
    // Unlike a cancel elsewhere, the run goes on to 45, so askUser comes first and the quitting
    // screen follows.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"askUser", "showQuittingScreen", "quit"}));
    EXPECT_EQ(f.peers.names(IPC_PEER), (std::vector<std::string>{"quit"}));
}

// Three products in suite mode with product 1 deselected; the table moves straight to the end.
TEST(WorkflowManagerLoop, SuiteShareOfEachProductIsSetWhenTheRunStarts) {
    // Without the options screen (a silent run) the shares must still add up to the whole suite.
    Fixture f(ESDSuiteMode, 3);
    (f.model.begin() + 1)->get()->setIsSelected("false");
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, Pass);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, 45, -1);
    };
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    f.endRun();
    // Sums the weights of products 0 and 2, the two still selected, which must come to 1 within
    // 0.001.
    float selected = 0.0f;
    for (const auto& product : f.model)
        if (product->getIsSelected() == "true") selected += product->progressWeight.load();
    EXPECT_NEAR(selected, 1.0f, 0.001f);
}

// The view never reports "UILoaded"; its load error arrives after the start.
TEST(WorkflowManagerLoop, ViewThatCannotLoadEndsTheRun) {
    Fixture f;
    // State 0 would fail if it ran, and the log shows no transition, so the run ends without
    // running the table.
    f.manager->table = [](KSStateMachine& m) { m.addState(0, NoEdge); };
    f.manager->startWorkflow(true);
    f.manager->handleMessage("uiLoadError", "");
    f.endRun();
    // The view gets only the quit, and the helper nothing.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"quit"}));
    EXPECT_FALSE(f.log.contains("Sent state transition event"));
}

// State 0 blocks in waitUserAction, and the view never answers.
TEST(WorkflowManagerLoop, DeletingTheManagerWakesAWaitingThread) {
    Fixture f;
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, AskUser);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, 45, -1);
    };
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    while (f.peers.names(VIEW).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.manager.reset(); // must not hang
    // The destructor ends the thread without sending a quit.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"askUser"})) << "nothing sent while going away";
}

// ---- messages

TEST(WorkflowManagerMessages, AnswersSetFieldsThenTheirEvent) {
    // Which wait a message should signal: the user's, the helper's, or neither.
    enum Event { kUser, kHelper, kNone };
    struct Case {
        const char* name;
        const char* data;
        Event event;
        // -1 is the code of a fresh manager, which the tests read as untouched.
        int32_t code; // event code afterwards (-1 untouched)
    };
    const Case cases[] = {
        {"UILoaded", "", kUser, -1},
        {"signInError", "<messageData><errorType>proxyError</errorType></messageData>", kUser, kEventProxyError},
        {"signInError", "<messageData><errorType>other</errorType></messageData>", kUser, kEventOffline},
        {"browserSignInError", "<messageData><errorType>browserSignInFail</errorType></messageData>", kUser,
         kEventBrowserSignInFailed},
        {"browserSignInError", "<messageData><errorType>x</errorType></messageData>", kUser, kEventOffline},
        {"ksLaunchProduct", "", kUser, kEventLaunchProduct},
        {"updateNowClicked", "", kUser, kEventUpdateNow},
        {"noUpdateAvailable", "", kHelper, kEventNoUpdate},
        {"updateIsAvailable", "<messageData><updateInfo>DRIVER</updateInfo></messageData>", kHelper,
         kEventUpdateAvailable},
        {"locationRetryClicked", "<messageData><installLocation></installLocation></messageData>", kHelper,
         kEventRunAgain},
        {"keepUninstallPreferencesClicked", "", kUser, -1},
        {"ksLaunchComplete", "", kHelper, -1},
        {"olvInstallComplete", "", kHelper, -1},
        {"ksCancelComplete", "", kHelper, -1},
        {"thirdPartyLaunchError", "", kHelper, -1},
        {"conflictingProcessRunning", "<ConflictingProcesses/>", kHelper, -1},
        {"launchedSelfFromKSBoxSuccessful", "", kHelper, -1},
        {"olvInstallProgress", "<messageData><progressPercentage>40.000000</progressPercentage></messageData>", kNone,
         -1},
        {"somethingUnknown", "", kNone, -1},
    };
    // One Fixture per message, so a wait signalled by one case cannot be seen by the next.
    for (const Case& c : cases) {
        Fixture f;
        f.config.setProductInstallLocation("/before");
        f.manager->handleMessage(c.name, c.data);
        const std::string label = std::string(c.name) + " " + c.data;
        // With a zero timeout the wait reports whether the message already signalled it, without
        // blocking.
        EXPECT_EQ(f.manager->waitUserActionFor(0), c.event == kUser) << label;
        EXPECT_EQ(f.manager->waitHelperActionFor(0), c.event == kHelper) << label;
        EXPECT_EQ(f.manager->eventCode(), c.code) << label;
    }

    // The stored fields are checked on one manager, message after message.
    Fixture f;
    f.manager->handleMessage("updateIsAvailable", "<messageData><updateInfo>DRIVER</updateInfo></messageData>");
    EXPECT_EQ(f.manager->updateInfo(), "DRIVER");
    f.manager->handleMessage("conflictingProcessRunning", "<ConflictingProcesses/>");
    EXPECT_EQ(f.manager->conflictingProcessReply(), "<ConflictingProcesses/>");
    f.manager->handleMessage("locationRetryClicked", "<messageData><installLocation></installLocation></messageData>");
    // The location had been "/before" in the cases above; here the stored value was the config's
    // default before the message.
    EXPECT_EQ(f.config.getProductInstallLocation(), "") << "an empty location is stored too";
    f.manager->handleMessage("keepUninstallPreferencesClicked", "");
    EXPECT_TRUE(f.manager->keepUserPreferences());
    f.manager->handleMessage("removeUninstallPreferencesClicked", "");
    EXPECT_FALSE(f.manager->keepUserPreferences());
    // Errors of the helper go on to the view unchanged and wake nobody.
    f.manager->handleMessage("viZadavivEzror",
                             "<messageData><errorData><errorCode>77</errorCode></errorData></messageData>");
    // The data reaches the view byte for byte, addressed to VIEW and not to the helper.
    EXPECT_EQ(f.peers.last("viZadavivEzror").data,
              "<messageData><errorData><errorCode>77</errorCode></errorData></messageData>");
    EXPECT_EQ(f.peers.last("viZadavivEzror").target, VIEW);
}

// Suite mode with three products; the cursor indexes the product whose answers are expected next.
TEST(WorkflowManagerMessages, ProductAnswersMoveTheCursor) {
    Fixture f(ESDSuiteMode, 3);
    // The cursor starts at product 0.
    f.manager->setProductCursor(0);
    auto product = [&](int i) { return (f.model.begin() + i)->get(); };
    f.manager->handleMessage("ksInstallProgress",
                             "<messageData><progressPercentage>45.500000</progressPercentage></messageData>");
    EXPECT_EQ(product(0)->progress.load(), 45) << "the engine's percentage as a whole number";
    // The progress report sent to the view marks the run as a suite.
    EXPECT_EQ(core_test::XmlValue(f.peers.last("updateProgress").data, "/messageData/isSuite"), "true");
    // Completion marks the cursor's product done and moves the cursor to the next one.
    f.manager->handleMessage("ksInstallComplete", "");
    EXPECT_TRUE(product(0)->isCompleted.load());
    EXPECT_EQ(f.manager->productCursor(), 1);
    EXPECT_EQ(f.manager->cursorProduct(), product(1));
    // Product 1 is made current before the skip, as the run would have it.
    f.model.setCurrentProduct(product(1));
    // A skip marks the product skipped, not completed, and still moves the cursor on.
    f.manager->handleMessage("skipClicked", "");
    EXPECT_TRUE(product(1)->isSkipped.load());
    EXPECT_FALSE(product(1)->isCompleted.load());
    EXPECT_EQ(f.manager->productCursor(), 2);
    f.model.setCurrentProduct(product(2));
    // Two completions with the cursor at 2: the first moves it to 3, the product count, and the
    // second leaves it there.
    f.manager->handleMessage("thirdPartyInstallComplete", "");
    f.manager->handleMessage("ksUninstallComplete", "");
    EXPECT_EQ(f.manager->productCursor(), 3) << "never past the end";
    // With the cursor at the end there is no product to point at.
    EXPECT_EQ(f.manager->cursorProduct(), nullptr);
    // Each completion reported progress 100 of its product.
    EXPECT_EQ(product(0)->progress.load(), 100);
    EXPECT_EQ(product(1)->progress.load(), 100);
}

// Suite options name each product by a node built from code, platform and version.
TEST(WorkflowManagerMessages, OptionsOfTheSuite) {
    Fixture f(ESDSuiteMode, 3);
    // Product 1's code starts with a digit: its node name carries the "_" prefix.
    const std::string data =
        "<messageData><installLocation>/opt/suite</installLocation><installLanguage>de_DE</installLanguage>"
        "<productDetails><P0-osx10-64-1.0><isSelected>false</isSelected></P0-osx10-64-1.0>"
        "<_2DX-osx10-64-1.1><isSelected>false</isSelected></_2DX-osx10-64-1.1></productDetails>"
        "</messageData>";
    // Deselects products 0 and 1 and sets location and language in one message.
    f.manager->handleMessage("suiteOptionsContinueClicked", data);
    // The continue click wakes the waiting screen.
    EXPECT_TRUE(f.manager->waitUserActionFor(0));
    EXPECT_EQ(f.config.getProductInstallLocation(), "/opt/suite");
    EXPECT_EQ(f.config.getProductInstallLanguage(), "de_DE");
    EXPECT_EQ((f.model.begin() + 0)->get()->getIsSelected(), "false");
    EXPECT_EQ((f.model.begin() + 1)->get()->getIsSelected(), "false");
    EXPECT_EQ((f.model.begin() + 2)->get()->getIsSelected(), "true") << "no node: unchanged";

    // Empty values leave the options as they were.
    f.manager->handleMessage("installOptionsContinueClicked", "<messageData><installLocation/></messageData>");
    EXPECT_EQ(f.config.getProductInstallLocation(), "/opt/suite");
    // The download location is stored from its own message.
    f.manager->handleMessage("downloadOptionsContinueClicked",
                             "<messageData><downloadLocation>/tmp/pkg</downloadLocation></messageData>");
    EXPECT_EQ(f.config.getPackageDownloadLocation(), "/tmp/pkg");
}

// The same "retryClicked" leads to different results depending on the current state.
TEST(WorkflowManagerMessages, RetryDependsOnTheState) {
    struct Case {
        int32_t state;
        int32_t code; // event code afterwards
        bool userEvent;
        // For the two product states the retry goes to the helper and wakes no local wait.
        bool retryToEngine; // "retryKSProduct" to the helper
    };
    const Case cases[] = {
        {kStateLaunchAndElevateSelf, kEventRunAgain, true, false},
        {kStateCheckNetworkCondition, kEventRunAgain, true, false},
        {kStateShowBrowserSignInScreen, kEventRunAgain, true, false},
        {kStateCheckDiskSpaceForPackage, kEventRunAgain, true, false},
        {kStateInstallProduct, -1, false, true},
        {kStateUninstallProduct, -1, false, true},
        {kStateShowSignInErrorAlert, kEventRetryBrowserSignIn, true, false},
        {kStateShowAnotherInstallerRunningAlert, -1, false, false},
        {kStateTerminate, -1, false, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The state is set directly and is never run, so only the message's handling is seen.
        f.manager->stateMachine().setCurrentState(c.state);
        f.manager->handleMessage("retryClicked", "");
        EXPECT_EQ(f.manager->eventCode(), c.code) << c.state;
        EXPECT_EQ(f.manager->waitUserActionFor(0), c.userEvent) << c.state;
        // A retry never signals the helper's wait, even when it goes to the helper.
        EXPECT_FALSE(f.manager->waitHelperActionFor(0)) << c.state;
        const Sent retry = f.peers.last("retryKSProduct");
        EXPECT_EQ(retry.name == "retryKSProduct", c.retryToEngine) << c.state;
        if (c.retryToEngine) {
            EXPECT_EQ(retry.target, IPC_PEER);
            // The retry sent to the helper carries the driver data node.
            EXPECT_NE(core_test::XmlValue(retry.data, "/messageData/driverXMLData"), "<missing>");
        }
    }
}

// The credentials are kept by the manager, stored in the config and sent to the helper.
TEST(WorkflowManagerMessages, ProxyDialogStoresAndPassesTheCredentials) {
    Fixture f;
    // The dialog belongs to the network check, so the answer runs that state again.
    f.manager->stateMachine().setCurrentState(kStateCheckNetworkCondition);
    f.manager->handleMessage("proxyAlertLoginButtonClicked",
                             "<messageData><userName>alice</userName><password>s3cret</password>"
                             "<rememberMe>true</rememberMe></messageData>");
    EXPECT_EQ(f.manager->proxyUserName(), "alice");
    EXPECT_EQ(f.manager->proxyPassword(), "s3cret");
    EXPECT_EQ(f.manager->rememberProxy(), "true");
    EXPECT_EQ(f.config.getValueForKey("proxyUserName"), "alice");
    EXPECT_EQ(f.config.getValueForKey("proxyPassword"), "s3cret");
    // The helper receives the same name and password the view entered.
    const Sent credentials = f.peers.last("setProxyCredentials");
    EXPECT_EQ(core_test::XmlValue(credentials.data, "/messageData/proxyUserName"), "alice");
    EXPECT_EQ(core_test::XmlValue(credentials.data, "/messageData/proxyPassword"), "s3cret");
    EXPECT_EQ(f.manager->eventCode(), kEventRunAgain) << "the network check runs again";
    EXPECT_TRUE(f.manager->waitUserActionFor(0));
    EXPECT_FALSE(f.log.contains("s3cret")) << "the password is never logged";
}

// The helper's side of a real pipe link: a second gateway in this process that records what arrives.
std::vector<std::string> gHelperReceived;
// DeliverToHelper runs on the helper gateway's own thread while the test reads the list, so both
// sides take this lock.
std::mutex gHelperLock;
// Only names are kept; envelopes that do not parse are dropped.
void DeliverToHelper(MessageTarget, const std::string& envelope) {
    std::string name;
    std::string data;
    if (!MessageGateway::ParseEnvelope(envelope, name, data)) return;
    std::lock_guard<std::mutex> guard(gHelperLock);
    gHelperReceived.push_back(name);
}

// Calls the terminate state directly on a manager whose link to a second, in-process gateway is
// real.
TEST(WorkflowManagerMessages, TerminateMarksTheLinkInactiveBeforeQuit) {
    Fixture f;
    // The timing is set while the two ends connect and restored to its defaults afterwards.
    MessageGateway::SetTiming({10000});
    MessageGateway helper;
    // The helper's gateway uses the parent's pipe name, so the two ends meet.
    helper.initialize(f.gateway.pipeName(), DeliverToHelper);
    gHelperReceived.clear();
    // The two connects must run at the same time, so the helper's runs on its own thread; true is
    // passed on the parent's side and false on the helper's.
    std::thread helperSide([&] { helper.connectOverIPC(false); });
    ASSERT_TRUE(f.gateway.connectOverIPC(true));
    helperSide.join();
    MessageGateway::SetTiming({});

    bool activeAtQuit = true;
    // Deliver only records, so for a quit this answer notes whether the link was still active and
    // sends the helper's copy over the link by hand.
    f.peers.answerWith([&](const Sent& s) {
        if (s.name != "quit") return;
        activeAtQuit = f.gateway.isActive();
        // The parent's delivery of target 2: the envelope goes over the link.
        if (s.target == IPC_PEER) {
            std::string envelope;
            MessageGateway::BuildEnvelope(s.name, s.data, envelope);
            EXPECT_EQ(f.gateway.sendIPCMessage(envelope), 0);
        }
    });
    // No thread loop runs; setRunning stands for a run in progress.
    f.manager->setRunning(true);
    // The terminate state returns the default event, clears the running flag and sends both quits.
    EXPECT_EQ(WorkflowStates::terminateState(f.manager.get()), kEventDefault);
    EXPECT_FALSE(f.manager->isRunning());
    // The link was already inactive when quit was sent, yet sendIPCMessage returned 0.
    EXPECT_FALSE(activeAtQuit);
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"quit"}));
    EXPECT_EQ(f.peers.names(IPC_PEER), (std::vector<std::string>{"quit"}));
    // The helper still got its "quit"; its leaving is not reported to the parent's view.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> guard(gHelperLock);
            if (!gHelperReceived.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard<std::mutex> guard(gHelperLock);
        EXPECT_EQ(gHelperReceived, (std::vector<std::string>{"quit"}));
    }
    // The helper goes first; after a short pause the parent's side closes too.
    helper.finalize();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.gateway.finalize();
    // Neither the helper's departure nor the close produced an error for the view.
    EXPECT_EQ(f.peers.last("genericError").name, "<none>");
}

// The helper instance dies while a state waits for its answer (the link is real; its other end is a
// second gateway in this process, closed to play the helper's death). However the view answers the
// link's error, no state waits on the dead helper, nothing more is sent to it, and the run ends
// through the terminate state.
TEST(WorkflowManagerLoop, LostHelperEndsTheRunWhateverTheViewAnswers) {
    // Two cases that differ in whether the view answers the gateway's own error report.
    struct Case {
        const char* name;
        bool answersLinkError;  // the view answers the gateway's report at once (the silent view)
    };
    // Each case connects a fresh pair of gateways, as in the terminate test.
    for (const Case c : {Case{"view answers the link's report", true}, Case{"view not answering it", false}}) {
        Fixture f;
        MessageGateway::SetTiming({10000});
        MessageGateway helper;
        helper.initialize(f.gateway.pipeName(), DeliverToHelper);
        std::thread helperSide([&] { helper.connectOverIPC(false); });
        ASSERT_TRUE(f.gateway.connectOverIPC(true));
        helperSide.join();
        MessageGateway::SetTiming({});

        f.manager->table = [](KSStateMachine& m) {
            m.addState(0, Pass);
            // The workflow's real uninstall state sends "uninstallKSProduct" and waits for the
            // helper's answer.
            m.addState(1, WorkflowStates::uninstallProduct);
            m.addState(2, Pass);
            m.addState(45, WorkflowStates::terminateState);
            m.addTransition(0, 1, -1);
            m.addTransition(1, 2, -1);
            m.addTransition(2, 45, -1);
        };
        const bool answersLinkError = c.answersLinkError;
        // Captures the flag by value and the fixture by reference; the answer runs on the
        // listener's thread or inside the workflow's send.
        f.peers.answerWith([&f, answersLinkError](const Sent& s) {
            // The gateway's report carries no data; the workflow's own carries code 1.
            if (s.name == "genericError" && (answersLinkError || !s.data.empty()))
                f.manager->handleMessage("cancelClicked", "");
        });
        f.manager->handleMessage("UILoaded", "");
        f.manager->startWorkflow(true);
        // Waits until the uninstall request has gone to the helper, so state 1 is waiting when the
        // helper goes.
        for (int i = 0; i < 2000 && f.peers.names(IPC_PEER).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        helper.finalize();  // the helper is gone
        // Polls up to about 10 seconds for the run to end.
        for (int i = 0; i < 2000 && !f.manager->isEnded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(f.manager->isEnded()) << c.name << ": the run did not end";
        // The link's listener has delivered all it will (its report answered by the manager) before
        // the manager goes.
        f.gateway.finalize();
        f.manager.reset();
        // After the loss nothing but the quit goes to the helper.
        EXPECT_EQ(f.peers.names(IPC_PEER), (std::vector<std::string>{"uninstallKSProduct", "quit"})) << c.name;
        const auto view = f.peers.names(VIEW);
        ASSERT_FALSE(view.empty()) << c.name;
        EXPECT_EQ(view.back(), "quit") << c.name;
        // At least one error report reached the view, from the gateway, from the workflow or from
        // both.
        EXPECT_NE(std::find(view.begin(), view.end(), "genericError"), view.end()) << c.name;
        EXPECT_TRUE(f.log.contains("The link to the helper instance is lost")) << c.name;
        // The lost helper's product is not reported as done.
        for (const Sent& s : f.peers.sent())
            EXPECT_FALSE(s.name == "updateProgress" && s.data.find(">100<") != std::string::npos) << c.name;
    }
}

// A launch from the suite finish screen: the click returns at once (the window's main thread delivers
// it and must not wait for the helper), and the helper's launch error ends the launch, so the next
// click launches again.
TEST(WorkflowManagerMessages, SuiteProductLaunchRunsOffTheCallersThreadAndEndsOnItsError) {
    // Product mode, one product, whose code, version and platform the click names.
    Fixture f;
    const std::string click = "<messageData><QadraCode>P0</QadraCode><VantelVersion>1.0</VantelVersion>"
                              "<Platform>osx10-64</Platform></messageData>";
    // Counts only launch requests sent to the helper.
    auto launches = [&] {
        const auto names = f.peers.names(IPC_PEER);
        return std::count(names.begin(), names.end(), "launchKSProduct");
    };
    // Polls up to about 10 seconds for at least count launches.
    auto waitFor = [&](long count) {
        for (int i = 0; i < 2000 && launches() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return launches() >= count;
    };
    // Runs the click on another thread and gives it 5 seconds. If it is still blocked,
    // "ksLaunchComplete" releases a caller waiting on the helper so the thread can be joined, and
    // false is returned.
    auto clickReturns = [&] {
        auto call = std::async(std::launch::async, [&] { f.manager->handleMessage("suiteProductLaunchClicked", click); });
        if (call.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
        f.manager->handleMessage("ksLaunchComplete", "");  // frees a caller that waits for the helper
        call.wait();
        return false;
    };
    ASSERT_TRUE(clickReturns()) << "the click waited for the helper";
    // The launch reaches the helper after the click returned.
    ASSERT_TRUE(waitFor(1));
    std::string error;
    // Builds error data with code 7 for the helper's launch error.
    getMessageXMLForError(error, 7, false, "", "");
    f.manager->handleMessage("ksLaunchError", error);
    // The helper's launch error goes on to the view, which has been sent nothing else.
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"ksLaunchError"}));
    // The first launch has ended: a new click launches again (one in progress would be ignored).
    for (int i = 0; i < 200 && launches() < 2; ++i) {
        ASSERT_TRUE(clickReturns());
        for (int j = 0; j < 10 && launches() < 2; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(launches(), 2);
    // Ends the second launch so teardown does not leave it waiting.
    f.manager->handleMessage("ksLaunchComplete", "");
}

// ---- the tables of the modes

// The states visited from `from` when the states return `codes` in turn.
std::vector<int> Walk(WorkflowManager& manager, int from, const std::vector<int>& codes) {
    KSStateMachine& m = manager.stateMachine();
    m.setCurrentState(from);
    std::vector<int> visited{from};
    for (int code : codes) {
        m.goToNextState(code);
        visited.push_back(m.getCurrentState());
    }
    return visited;
}

// One walk through a mode's real table: the config switches set first, the start state, the codes
// returned in turn and the states expected.
struct TableCase {
    const char* name;
    ApplicationMode mode;
    // Key/value pairs set before the table is built, since the table taken depends on them.
    // Example: "skipOlvLaunch" set to "TRUE" with "skipLaunch" makes mode 0 go from 23 to 30 and
    // then 45.
    std::vector<std::pair<const char*, const char*>> switches;
    int from;
    std::vector<int> codes;
    std::vector<int> expected;
};

TEST(WorkflowTables, PathsThroughTheModes) {
    // Short name for the default result, which fills most steps of the happy paths.
    const int D = kEventDefault;
    const TableCase cases[] = {
        {"mode 0 happy path, no switches",
         ESDProductMode,
         {},
         0,
         {D, D, D, D, kEventContinue, kEventNotSignedIn, kEventContinue, D, kEventPIIAccepted, D, D, D, D, D, D, D, D,
          D, D},
         {0, 1, 6, 4, 5, 11, 43, 20, 15, 38, 17, 18, 3, 37, 19, 21, 23, 34, 35, 45}},
        {"mode 0 offline", ESDProductMode, {}, 5, {kEventOffline}, {5, 38}},
        {"mode 0 lock held", ESDProductMode, {}, 6, {kEventLockHeld}, {6, 10}},
        {"mode 0 signed in, notice shown",
         ESDProductMode,
         {},
         11,
         {kEventSignedIn, D, kEventShowPII, D},
         {11, 20, 15, 16, 38}},
        {"mode 0 browser sign-in falls back",
         ESDProductMode,
         {},
         43,
         {kEventBrowserSignInFailed, kEventOffline},
         {43, 14, 38}},
        {"mode 0 skip launch",
         ESDProductMode,
         {{"skipLaunch", "true"}},
         23,
         {D, D, kEventLaunchProduct, D},
         {23, 34, 30, 35, 45}},
        {"mode 0 skip launch, other answer", ESDProductMode, {{"skipLaunch", "true"}}, 23, {D, D, D}, {23, 34, 30, 45}},
        {"mode 0 both switches",
         ESDProductMode,
         {{"skipLaunch", "true"}, {"skipOlvLaunch", "TRUE"}},
         23,
         {D, D},
         {23, 30, 45}},
        {"mode 0 skip desktop launch only", ESDProductMode, {{"skipOlvLaunch", "true"}}, 23, {D, D}, {23, 35, 45}},
        {"mode 5 failed browser sign-in",
         ZeltInstallMode,
         {},
         43,
         {kEventOffline, kEventRetryBrowserSignIn, kEventBrowserSignInFailed, kEventContinue},
         {43, 44, 43, 14, 20}},
        {"mode 5 offline", ZeltInstallMode, {}, 5, {kEventOffline}, {5, 38}},
        {"mode 4 three products",
         ESDSuiteMode,
         {},
         21,
         {D, D, kEventSuiteProductRemains, D, kEventSuiteProductRemains, D, kEventSuiteProductRemains, D,
          kEventNoSuiteProductRemains, D, kEventLaunchProduct, D},
         {21, 22, 24, 23, 24, 23, 24, 23, 24, 34, 30, 35, 45}},
        {"mode 4 ignores skipLaunch",
         ESDSuiteMode,
         {{"skipLaunch", "true"}},
         24,
         {kEventNoSuiteProductRemains, D, D},
         {24, 34, 30, 45}},
        {"mode 4 skip desktop launch",
         ESDSuiteMode,
         {{"skipOlvLaunch", "true"}},
         24,
         {kEventNoSuiteProductRemains, D},
         {24, 30, 45}},
        {"mode 1 offline",
         ESDUninstallMode,
         {},
         0,
         {D, D, D, D, kEventOffline, D, D, D, D, D, D},
         {0, 1, 6, 4, 5, 17, 39, 28, 29, 32, 37, 45}},
        {"mode 1 online", ESDUninstallMode, {}, 5, {kEventContinue, kEventNotSignedIn}, {5, 11, 17}},
        {"mode 2 update now",
         ESDUpdateMode,
         {},
         0,
         {D, D, D, D, kEventContinue, kEventSignedIn, D, kEventUpdateAvailable, kEventUpdateNow, D, D, D, D, D},
         {0, 2, 6, 4, 5, 11, 20, 12, 40, 1, 17, 25, 34, 31, 45}},
        {"mode 2 sign-in failed", ESDUpdateMode, {}, 11, {kEventNotSignedIn, kEventOffline}, {11, 43, 5}},
        {"mode 2 signed in after the sign-in page",
         ESDUpdateMode,
         {},
         43,
         {kEventBrowserSignInFailed, kEventContinue, D, D},
         {43, 14, 37, 19, 20}},
        {"mode 2 no update", ESDUpdateMode, {}, 12, {kEventNoUpdate, D}, {12, 41, 45}},
        {"mode 2 skipping update information",
         ESDUpdateMode,
         {{"skipUpdateInfo", "true"}, {"skipOlvLaunch", "true"}},
         0,
         {D, D},
         {0, 1, 6}},
        {"mode 2 skipping update information, update",
         ESDUpdateMode,
         {{"skipUpdateInfo", "true"}, {"skipOlvLaunch", "true"}},
         40,
         {D, D, D, kEventLaunchProduct, D},
         {40, 17, 25, 31, 35, 45}},
        {"mode 6",
         PellarPackageDownloadMode,
         {},
         0,
         {D, D, kEventContinue, D, D, D, D, D, D, D},
         {0, 4, 5, 19, 26, 38, 17, 42, 27, 33, 45}},
    };
    // A fresh Fixture per case, so switches of one case do not reach the next.
    for (const TableCase& c : cases) {
        Fixture f(c.mode);
        for (auto [key, value] : c.switches) f.config.setValueForKey(key, value);
        // The qualified call builds the mode's own table instead of the scripted one.
        f.manager->WorkflowManager::constructWorkFlow();
        std::vector<int> visited;
        try {
            visited = Walk(*f.manager, c.from, c.codes);
        } catch (...) {
            ADD_FAILURE() << c.name << ": a missing edge after " << f.manager->stateMachine().getCurrentState();
            continue;
        }
        EXPECT_EQ(visited, c.expected) << c.name;
    }
}

// Each case ends in a code that has no edge from its state, so the move throws.
TEST(WorkflowTables, MissingEdgesEndTheRun) {
    struct Case {
        const char* name;
        ApplicationMode mode;
        int from;
        int code;
    };
    const Case cases[] = {
        {"state 10 has no way out", ESDProductMode, 10, kEventDefault},
        {"mode 2 offline shows the screen instead", ESDUpdateMode, 5, kEventOffline},
        {"mode 6 offline shows the screen instead", PellarPackageDownloadMode, 5, kEventOffline},
        {"mode 0 has no suite states", ESDProductMode, 21, kEventSuiteProductRemains},
        {"an unavailable state's result", ESDProductMode, 1, WorkflowStates::kStateUnavailable},
    };
    for (const Case& c : cases) {
        Fixture f(c.mode);
        f.manager->WorkflowManager::constructWorkFlow();
        f.manager->stateMachine().setCurrentState(c.from);
        // goToNextState throws for the code the state has no edge for.
        EXPECT_ANY_THROW(f.manager->stateMachine().goToNextState(c.code)) << c.name;
    }
    // The helper's mode builds nothing.
    Fixture helper(ESDHelperMode);
    helper.manager->WorkflowManager::constructWorkFlow();
    helper.manager->stateMachine().setCurrentState(0);
    EXPECT_ANY_THROW(helper.manager->stateMachine().executeCurrentState(helper.manager.get()));
}

// Whether the analytics manager reports entering or leaving a state differs by mode and state.
TEST(WorkflowTables, UsageEventsOfTheStates) {
    struct Case {
        ApplicationMode mode;
        int state;
        BootstrapperStatePos position;
        bool sends;
    };
    const Case cases[] = {
        {ESDProductMode, 0, STATE_LEFT, true},
        {ESDProductMode, 0, STATE_ENTERED, false},
        {ESDProductMode, 43, STATE_ENTERED, true},
        {ESDProductMode, 18, STATE_ENTERED, true},
        {ESDProductMode, 18, STATE_LEFT, true},
        {ESDProductMode, 23, STATE_LEFT, true},
        {ESDProductMode, 45, STATE_ENTERED, true},
        {ESDProductMode, 17, STATE_ENTERED, false},
        {ESDSuiteMode, 23, STATE_ENTERED, true},
        {ESDUpdateMode, 12, STATE_ENTERED, true},
        {ESDUpdateMode, 40, STATE_ENTERED, true},
        {ESDUpdateMode, 41, STATE_ENTERED, true},
        {ESDUpdateMode, 25, STATE_LEFT, true},
        {ESDUninstallMode, 28, STATE_ENTERED, true},
        {ESDUninstallMode, 28, STATE_LEFT, true},
        {ESDUninstallMode, 0, STATE_LEFT, false},
        {PellarPackageDownloadMode, 0, STATE_LEFT, false},
    };
    for (const Case& c : cases) {
        Fixture f(c.mode, 1, true);
        // The table is built first, as in a run, before asking.
        f.manager->WorkflowManager::constructWorkFlow();
        // trackBootstrapperState returns whether it sends an event for that state and position.
        EXPECT_EQ(f.analytics->trackBootstrapperState(c.state, c.position), c.sends)
            << "mode " << c.mode << " state " << c.state << " pos " << c.position;
    }
}

// The sign-in screen returns kEventOffline every time and state 5 leads straight back to it, so
// without a bound the run would circle forever.
TEST(WorkflowTables, UpdateModeBoundsRepeatedFailedSignIn) {
    Fixture f(ESDUpdateMode);
    f.manager->table = [](KSStateMachine& m) {
        m.addState(0, Pass);
        // A lambda without captures converts to the plain state function the machine takes.
        m.addState(kStateShowBrowserSignInScreen, [](void*) -> int32_t { return kEventOffline; });
        m.addState(5, Pass);
        m.addState(37, Pass);
        m.addState(45, WorkflowStates::terminateState);
        m.addTransition(0, kStateShowBrowserSignInScreen, -1);
        m.addTransition(kStateShowBrowserSignInScreen, 5, kEventOffline);
        m.addTransition(kStateShowBrowserSignInScreen, 37, kEventContinue);
        // Closes the loop between the sign-in screen and state 5.
        m.addTransition(5, kStateShowBrowserSignInScreen, -1);
        m.addTransition(37, 45, -1);
    };
    // The run has to end by itself, through state 37 to the terminate state.
    f.manager->handleMessage("UILoaded", "");
    f.manager->startWorkflow(true);
    f.endRun();
    // The bound is seen in the log, and the view gets nothing but the quit.
    EXPECT_TRUE(f.log.contains("the update goes on without sign-in"));
    EXPECT_EQ(f.peers.names(VIEW), (std::vector<std::string>{"quit"}));
}

} // namespace
