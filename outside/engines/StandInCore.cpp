#include "outside/engines/StandInCore.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <uuid/uuid.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/Folders.h"
#include "setup/KSPIMInterface.h"

namespace standin {

namespace {

// Accepts only a whole-string integer: "12" gives 12, while "12abc" (only two characters used), an
// empty string or out-of-range text (stoi throws) gives the fallback.
int ToInt(const std::string& v, int fallback) {
    try {
        size_t used = 0;
        int n = std::stoi(v, &used);
        return used == v.size() ? n : fallback;
    } catch (...) {
        return fallback;
    }
}

// True only when the file opened and every byte was written; an existing file is truncated first.
bool WriteWhole(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

} // namespace

// Each key starts from the Scenario default, and later lines override earlier ones. steps is kept
// at 1 or more because run() divides by it, and step_delay_ms at 0 or more. Boolean keys are true
// for any text but "0", and update_enabled also treats "false" as false.
Scenario LoadScenario(const std::string& path) {
    Scenario s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // The key is everything before the first '=', so a value may itself contain '='.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "steps") s.steps = std::max(1, ToInt(value, s.steps));
        else if (key == "step_delay_ms") s.stepDelayMs = std::max(0, ToInt(value, s.stepDelayMs));
        else if (key == "fail_at") s.failAtPercent = ToInt(value, s.failAtPercent);
        else if (key == "error_code") s.errorCode = ToInt(value, s.errorCode);
        else if (key == "error_type") s.errorType = ToInt(value, s.errorType);
        else if (key == "error_message") s.errorMessage = value;
        else if (key == "final_error_code") s.finalErrorCode = ToInt(value, s.finalErrorCode);
        else if (key == "end_record") s.sendEndRecord = value != "0";
        else if (key == "analytics") s.sendAnalytics = value != "0";
        else if (key == "create_result") s.createResult = ToInt(value, s.createResult);
        else if (key == "operation_result") s.operationResult = ToInt(value, s.operationResult);
        else if (key == "session_data") s.sessionData = value;
        else if (key == "fail_action") s.failAction = value;
        else if (key == "fail_product") s.failProduct = value;
        else if (key == "update_enabled") s.updateEnabled = value != "false" && value != "0";
        else if (key == "update_info") s.updateInfo = value;
        else if (key == "conflicting_answer") s.conflictingAnswer = value;
        else if (key == "launch_target") s.launchTarget = value;
        else if (key == "refuse_cancel") s.refuseCancel = value != "0";
        else if (key == "cleaner_result") s.cleanerResult = ToInt(value, s.cleanerResult);
        else if (key == "die_at_start") s.dieAtStart = value != "0";
    }
    return s;
}

// Example: a library at /opt/x/OrlexPIM.dylib gives /opt/x/OrlexPIM.scenario. The extension is cut
// only when the last dot lies after the last slash, so /opt/x.d/lib gives /opt/x.d/lib.scenario.
// An address dladdr cannot place gives an empty path, which LoadScenario reads as defaults.
std::string ScenarioPathFor(const void* symbol) {
    Dl_info info{};
    if (!dladdr(symbol, &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    return path + ".scenario";
}

// thread_ is the last member declared, so the scenario, reporter, mutex, condition variable and
// flags are all constructed before run() starts on the new thread.
Operation::Operation(const Scenario& scenario, Reporter report)
    : scenario_(scenario), report_(std::move(report)), thread_(&Operation::run, this) {}

Operation::~Operation() { join(); }

void Operation::join() {
    {
        // A joining owner ends a paused or blocked operation.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!finished_) cancelled_ = true;
    }
    cv_.notify_all();
    // joinable() is false after the first join, so calling join() and then destroying the
    // operation joins only once.
    if (thread_.joinable()) thread_.join();
}

// Only sets flags under the lock and wakes run(); the result is 0 whatever the action, and an
// operation that has already finished never reads the new flags.
int Operation::control(int action) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (action) {
        case kspim::KSPIM_DO_CANCEL: cancelled_ = true; break;
        case kspim::KSPIM_DO_RETRY: retried_ = true; break;
        case kspim::KSPIM_DO_PAUSE: paused_ = true; break;
        case kspim::KSPIM_DO_RESUME: paused_ = false; break;
        default: break;
        }
    }
    cv_.notify_all();
    return 0;
}

bool Operation::finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

// Cancel wins over everything, even while paused. After an error, going on needs both no pause and
// a retry, so a retry sent while paused takes effect at resume.
bool Operation::waitToGoOn(bool afterError) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return cancelled_ || (!paused_ && (!afterError || retried_)); });
    return !cancelled_;
}

void Operation::run() {
    const std::string noMessage;
    const std::string analytics =
        "<attributes><event>install.start</event><engine>standin</engine></attributes>";
    if (scenario_.sendAnalytics) report_({Step::Analytics, 0.0f, 0, kspim::kProgressAnalytics, &analytics});

    // The final record's code when the operation ends by cancel (0 while it goes on).
    int cancelledWith = 0;
    bool errorReported = false;
    for (int i = 0; i <= scenario_.steps && cancelledWith == 0; ++i) {
        // With steps = 5 the records carry 0, 20, 40, 60, 80 and 100 %; with fail_at = 50 the
        // error is reported once, at i = 3 (60 %), the first percentage that reaches it.
        float percent = 100.0f * static_cast<float>(i) / static_cast<float>(scenario_.steps);
        if (!waitToGoOn(false)) {
            cancelledWith = kResultCancelled;
            break;
        }
        if (!errorReported && scenario_.failAtPercent >= 0 && percent >= static_cast<float>(scenario_.failAtPercent)) {
            errorReported = true;
            {
                // Cleared before the client hears of the error: a retry it sends at once is kept.
                std::lock_guard<std::mutex> lock(mutex_);
                retried_ = false;
            }
            report_({Step::Error, percent, scenario_.errorCode, scenario_.errorType, &scenario_.errorMessage});
            // An error waits for the client: retry goes on, cancel ends the operation with the error.
            if (!waitToGoOn(true)) {
                cancelledWith = scenario_.errorCode != 0 ? scenario_.errorCode : kResultCancelled;
                break;
            }
        }
        // After a retried error, the progress record for that same percentage still follows.
        report_({Step::Progress, percent, 0, 1, &noMessage});
        if (i < scenario_.steps && scenario_.stepDelayMs > 0) {
            // The pause ends early when the operation is cancelled, so an ending session never waits
            // out a slow scenario.
            std::unique_lock<std::mutex> lock(mutex_);
            // A cancel seen here is acted on by the next iteration's waitToGoOn, which ends the
            // loop with kResultCancelled.
            cv_.wait_for(lock, std::chrono::milliseconds(scenario_.stepDelayMs), [&] { return cancelled_; });
        }
    }
    if (scenario_.sendEndRecord) {
        const bool cancelled = cancelledWith != 0;
        // Example: fail_at reached with error_code 7 and answered by cancel gives a final record
        // with code 7, 0 % and cancelled set; a run to the end gives code 0 at 100 %.
        int code = scenario_.finalErrorCode >= 0 ? scenario_.finalErrorCode : cancelledWith;
        report_({Step::Final, cancelled ? 0.0f : 100.0f, code, kspim::kProgressFinal, &noMessage, cancelled});
    }
    // finished_ is set only after the final record, so start() refuses a new operation in this
    // session until every callback of this one has been made.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
}

// At most one session exists at a time. The returned pointer points into the id string of the
// heap-allocated Session, and moving the unique_ptr into the map leaves that string in place. It
// stays valid until terminate or clear destroys the session. uuid_unparse_upper writes 36
// characters plus the terminator, hence 37.
int SessionTable::create(const char** outId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sessions_.empty()) return kspim::kResultSessionInUse;
    uuid_t raw;
    uuid_generate(raw);
    char text[37];
    uuid_unparse_upper(raw, text);
    auto session = std::make_unique<Session>();
    session->id = text;
    *outId = session->id.c_str();
    sessions_.emplace(session->id, std::move(session));
    return 0;
}

bool SessionTable::exists(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.count(id) != 0;
}

// previous is declared before the lock guard, so it is destroyed after the lock is released, and a
// replaced operation is joined outside the table's lock.
int SessionTable::start(const std::string& id, std::unique_ptr<Operation> operation) {
    std::unique_ptr<Operation> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return 101;
    auto& current = it->second->operation;
    if (current && !current->finished()) return 101;
    previous = std::move(current);  // finished: joining returns at once
    current = std::move(operation);
    return 0;
}

int SessionTable::control(const std::string& id, int action) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return 101;
    // A session with no operation yet accepts any action and returns 0.
    return it->second->operation ? it->second->operation->control(action) : 0;
}

int SessionTable::terminate(const std::string& id) {
    std::unique_ptr<Session> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return 101;
        ended = std::move(it->second);
        sessions_.erase(it);
    }
    // Joined outside the lock: the operation's last callbacks may call back into the engine.
    ended.reset();
    return 0;
}

// Sessions are swapped out under the lock and destroyed after it, so every operation is joined
// without holding the table's mutex.
void SessionTable::clear() {
    std::map<std::string, std::unique_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(sessions_);
    }
    all.clear();
}

// Returns 40 upper-case hex characters, two per byte of the 20-byte SHA-1 digest with the high
// nibble first, or an empty string when hashing fails.
std::string SessionDigest(const std::string& data) {
    // The engine's own digest code, independent of the reader in Setup.
    std::string input = std::string(kspim::kSessionSaltHead) + data + kspim::kSessionSaltTail;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr)) return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string InstallerLogFolder() { return tavix::platform::MapSystemPath("/Library/Logs/Orlex/Installers"); }

// mkdir's result is not checked, so an existing folder is reused. The files are written in order
// and the first failed write stops the rest; _cookie is written empty.
bool WriteSessionRecord(const std::string& base, const std::string& data) {
    mkdir(base.c_str(), 0755);
    return WriteWhole(base + "/_data", data) && WriteWhole(base + "/_metadata", SessionDigest(data)) &&
           WriteWhole(base + "/_cookie", "");
}

} // namespace standin
