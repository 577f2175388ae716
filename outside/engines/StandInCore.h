// The shared core of the stand-in install engines (KSPIM, KSIM and OrlexPIM).
//
// A stand-in engine runs each operation on a thread of its own and reports progress through the
// caller's callback from that thread, as a real engine does. What an operation does is read from a
// scenario file beside the library ("<library name without extension>.scenario", key=value lines), so
// tests can make it fail at a given percentage, stall, refuse sessions or leave out its end record.
// Operations honour cancel, pause, resume and retry requests from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

struct Scenario {
    int steps = 5;                  // progress records between 0 % and 100 %
    int stepDelayMs = 10;           // pause between two progress records
    int failAtPercent = -1;         // report an error when progress reaches this value (-1: never)
    int errorCode = 0;              // the error record's code
    int errorType = 16;             // the error record's progressType (8 or 16)
    std::string errorMessage;       // the error record's message (XML or text)
    int finalErrorCode = -1;        // code of the final record (-1: see Operation::run)
    bool sendEndRecord = true;      // false: the operation ends without its final record
    bool sendAnalytics = true;      // one analytics record when an operation starts
    int createResult = 0;           // result of session creation (e.g. 108)
    int operationResult = 0;        // result of starting an operation (non-zero: nothing starts)
    std::string sessionData = "standin-session";  // data of the session record written at creation
    // KSIM and OrlexPIM
    std::string failAction;         // the user action that fail_at applies to (empty: every action)
    std::string failProduct;        // KSIM: the product code that fail_at applies to (empty: every product)
    bool updateEnabled = true;      // answer to "isProductUpdateEnabled"
    std::string updateInfo;         // answer to "getAvailableUpdates" (empty: no update)
    std::string conflictingAnswer;  // answer to "checkConflictingProcess" (empty: look at the processes)
    std::string launchTarget;       // program that "launchApp" starts, relative to the product's folder
                                    // (empty: the product's own program, "bin/" and its code in lower case)
    bool refuseCancel = false;      // "cancel" is refused (non-zero result, the operation goes on)
    int cleanerResult = 0;          // result of the desktop-application cleaner tools
    bool dieAtStart = false;        // KSIM: the calling process is killed (SIGKILL) as an operation starts,
                                    // as if the helper instance died at the request
};

// Reads key=value lines (unknown keys and malformed lines are ignored). A missing file gives defaults.
Scenario LoadScenario(const std::string& path);

// The scenario file of the library holding `symbol`: beside it, named after it with ".scenario".
std::string ScenarioPathFor(const void* symbol);

// The result a stand-in engine gives an operation that ended by cancel (its own code: the programs
// pass engine results on without reading them).
constexpr int kResultCancelled = 190;

// One running operation. `report` is called on the operation's own thread with the percentage, and
// for the error and final records; it never runs after join() returns.
//
// The final record's code: the scenario's final_error_code when set; else, for an operation ended by
// cancel (a control action, or the owner's join when its session ends), the code of the error the
// client answered with cancel, or kResultCancelled when there was none; else 0. A cancelled operation
// changes nothing on the machine (Step::cancelled tells the reporter so).
class Operation {
public:
    struct Step {
        enum Kind { Analytics, Progress, Error, Final } kind;
        float percent;
        int errorCode;
        int progressType;
        const std::string* message;
        bool cancelled = false;  // Final only: the operation ended by cancel
    };
    using Reporter = std::function<void(const Step&)>;

    Operation(const Scenario& scenario, Reporter report);
    ~Operation();  // joins

    // Control actions: 2 cancel, 3 retry, 4 pause, 5 resume; others are accepted and ignored.
    int control(int action);
    bool finished() const;
    void join();

private:
    void run();
    // Waits while paused or blocked on an error; false when cancelled.
    bool waitToGoOn(bool afterError);

    Scenario scenario_;
    Reporter report_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool paused_ = false;
    bool retried_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// Session ids are fresh GUID texts that stay valid until the session is terminated.
class SessionTable {
public:
    // Creates a session unless one is live (108 then), returning its id text (owned by the table).
    int create(const char** outId);
    bool exists(const std::string& id) const;
    // Starts an operation in the session; fails with 101 when the session is unknown or busy.
    int start(const std::string& id, std::unique_ptr<Operation> operation);
    int control(const std::string& id, int action);
    // Ends the session, joining its operation.
    int terminate(const std::string& id);
    // Joins everything (library unload).
    void clear();

private:
    struct Session {
        std::string id;
        std::unique_ptr<Operation> operation;
    };
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
};

// The machine-wide installer log folder, where a KSPIM engine keeps its session record.
std::string InstallerLogFolder();

// The session record of a KSPIM engine: files "_data", "_metadata" and "_cookie" in the folder `base`.
bool WriteSessionRecord(const std::string& base, const std::string& data);
std::string SessionDigest(const std::string& data);

} // namespace standin
