// Switchable faults of the local web services. A fault is written as a comma-separated list:
//   KIND[=VALUE][,path=PREFIX][,skip=N][,count=N][,retry_after=SECONDS][,stall_ms=MS]
// KIND is one of
//   status=CODE      answer CODE (with Retry-After when retry_after is given) instead of the file
//   drop=BYTES       close the connection after BYTES of the body
//   stall=BYTES      stop sending after BYTES of the body for stall_ms (default 30000), then close
//   short206=BYTES   answer a range request with only BYTES of the asked range (a 206 shorter than asked)
//   ignore_range     answer a range request with the whole file (200)
//   etag_changed     report another entity tag, as if the file had changed on the server
//   corrupt=BYTES    send the body with its byte at offset BYTES changed (nothing changes in a shorter body)
// A fault applies to requests whose path begins with PREFIX (default: all), after the first `skip`
// matching requests, `count` times (default: always). The first fault that applies wins.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavix::services {

struct Fault {
    enum class Kind { None, Status, Drop, Stall, Short206, IgnoreRange, EtagChanged, Corrupt };
    Kind kind = Kind::None;
    uint64_t value = 0;
    std::string path;
    uint64_t skip = 0;
    int64_t count = -1;  // -1: unlimited
    int retryAfter = -1;
    int stallMs = 30000;
    std::string text;    // the spec as given, for the log

    bool active() const { return kind != Kind::None; }
};

// Parses one spec; false with error set when it is malformed.
bool ParseFault(const std::string& spec, Fault& fault, std::string& error);

class FaultSwitch {
public:
    void add(const Fault& fault);
    void clear();
    // The fault for a request to path (consuming one use of it), or an inactive fault.
    Fault take(const std::string& path);

private:
    std::mutex mutex_;
    std::vector<Fault> faults_;
};

} // namespace tavix::services
