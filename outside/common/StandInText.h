// Text helpers shared by the stand-ins (the web services and the local sign-in broker, which links none
// of the system's libraries): compact writing and parsing of a JSON object, and a query parameter of an
// address.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <sstream>
#include <string>

namespace tavix::standin {

// The value as compact JSON text (no indentation).
inline std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// True when text is one JSON object, read into value.
inline bool ParseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors) && value.isObject();
}

// The decoded value of the first query parameter called name in an address; empty when there is none.
inline std::string QueryValue(const std::string& url, const std::string& name) {
    size_t q = url.find('?');
    if (q == std::string::npos) return {};
    std::istringstream in(url.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
        size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name)
            return httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    return {};
}

} // namespace tavix::standin
