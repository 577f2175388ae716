// A shared library built on its own, the way an outside library that is handed a logger or a property
// bag is built: it does not include the project's headers but declares both interfaces itself, with
// their virtual operations in the agreed order (pure here: nothing of them is defined in this library),
// and calls them only through those tables. If the
// project's classes ever change the number or order of their virtual operations, the calls below
// reach the wrong operations and the tests that use this library fail.
#include <cstdarg>
#include <map>
#include <string>

namespace tavix {

class Logger {
public:
    virtual void trace(const char* format, ...) = 0;
    virtual void debug(const char* format, ...) = 0;
    virtual void info(const char* format, ...) = 0;
    virtual void warn(const char* text, const char* format, ...) = 0;
    virtual void error(const char* text, const char* format, ...) = 0;
    virtual void fatal(const char* text, const char* format, ...) = 0;
    virtual void log(int level, const char* text1, const char* text2, const char* format, ...) = 0;
    virtual void logit(int level, const char* text1, const char* text2, const char* format, va_list args) = 0;
    virtual void logTrace(const char* component, const char* format, ...) = 0;
    virtual void logDebug(const char* component, const char* format, ...) = 0;
    virtual void logInfo(const char* component, const char* format, ...) = 0;
    virtual void logWarn(const char* component, const char* text, const char* format, ...) = 0;
    virtual void logError(const char* component, const char* text, const char* format, ...) = 0;
    virtual void logFatal(const char* component, const char* text, const char* format, ...) = 0;
};

} // namespace tavix

class KSProperty {
public:
    using PropertyMap = std::map<std::string, std::string>;
    virtual bool getProperty(const std::string& name, std::string& value) const = 0;
    virtual const std::string& getProperty(const std::string& name) const = 0;
    virtual std::string getExpandedProperty(const std::string& name) const = 0;
    virtual void setProperty(const std::string& name, const std::string& value) = 0;
    virtual void mergeProperties(const KSProperty& other) = 0;
    virtual void mergeProperties(const PropertyMap& entries) = 0;
    virtual PropertyMap getAllProperties() const = 0;
    virtual PropertyMap* getPropertyMap() = 0;
    virtual bool expand(std::string& text) const = 0;
    virtual std::string expand(const std::string& text) const = 0;
    virtual std::string getInstallLanguage() const = 0;
};

namespace {

void viaLogit(tavix::Logger* logger, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logger->logit(level, "t1", "t2", format, args);
    va_end(args);
}

} // namespace

// One call of every logger operation, in slot order; each line's message names its slot.
extern "C" __attribute__((visibility("default"))) void abiclient_log_every_slot(tavix::Logger* logger) {
    logger->trace("slot %d", 0);
    logger->debug("slot %d", 1);
    logger->info("slot %d", 2);
    logger->warn("w", "slot %d", 3);
    logger->error("e", "slot %d", 4);
    logger->fatal("f", "slot %d", 5);
    logger->log(35, "l1", "l2", "slot %d", 6);
    viaLogit(logger, 45, "slot %d", 7);
    logger->logTrace("C8", "slot %d", 8);
    logger->logDebug("C9", "slot %d", 9);
    logger->logInfo("C10", "slot %d", 10);
    logger->logWarn("C11", "w", "slot %d", 11);
    logger->logError("C12", "e", "slot %d", 12);
    logger->logFatal("C13", "f", "slot %d", 13);
}

// Exercises every property bag operation in slot order and returns a text of what it saw, or the
// name of the first operation that answered wrongly. The bag holds a = "x" and b = "[a]/y".
extern "C" __attribute__((visibility("default"))) const char* abiclient_use_property_bag(KSProperty* bag) {
    static std::string result;
    std::string value;
    if (!bag->getProperty("a", value) || value != "x") return "getProperty(out)";
    if (bag->getProperty("b") != "[a]/y") return "getProperty(ref)";
    if (bag->getExpandedProperty("b") != "x/y") return "getExpandedProperty";
    bag->setProperty("InstallLang", "de_DE,fr_FR");
    KSProperty::PropertyMap more{{"c", "[b]!"}};
    bag->mergeProperties(more);
    bag->mergeProperties(*bag);
    if (bag->getAllProperties().size() != 4) return "getAllProperties";
    if (bag->getPropertyMap()->count("c") != 1) return "getPropertyMap";
    std::string text = "[c]";
    if (!bag->expand(text) || text != "x/y!") return "expand(in-out)";
    if (bag->expand(std::string("[a][a]")) != "xx") return "expand(copy)";
    if (bag->getInstallLanguage() != "de_DE") return "getInstallLanguage";
    result = "ok";
    return result.c_str();
}
