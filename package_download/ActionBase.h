// The actions of a manifest asset: what is done with the asset's file once it is downloaded and
// validated. One kind exists, "extract" (ExtractAction), which unpacks a compressed asset (a zip
// archive, or the content of a disk image) into the asset's extraction destination.
//
// Action description (an XML element "action"):
//   name           required; "extract" (exact) makes an ExtractAction, anything else is refused
//   type           read and not used
//   sequence_no    required, decimal (leading blanks, a sign, digits up to the first other character);
//                  0 is refused
//   action_data/data  zero or more items; an item with a child "key" adds (key, value or "") to the
//                  action's data; items without "key" are skipped
// ActionFactory::create answers null for a refused description (the reason is logged).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace orlex::PackageDownloadManager {

class AssetBase;

enum ActionType : int32_t {
    ACTION_TYPE_NONE = 0,
    ACTION_TYPE_EXTRACT = 1,
};

// Results of ActionBase::execute (and of AssetBase::executeActions).
enum ActionResult : int32_t {
    ACTION_DONE = 0,
    ACTION_IN_PROGRESS = 1,
    ACTION_FAILED = 2,
};

class ActionBase {
public:
    explicit ActionBase(ActionType type) : actionType_(type) {}
    virtual ~ActionBase() = default;
    ActionBase(const ActionBase&) = delete;
    ActionBase& operator=(const ActionBase&) = delete;

    virtual bool initialize(const std::string& actionXML);
    virtual int32_t execute(AssetBase* asset) = 0;
    virtual int64_t getExitCode() { return exitCode_; }
    virtual int32_t getSequenceNumber() { return sequenceNumber_; }
    ActionType getActionType() const { return actionType_; }
    const std::multimap<std::string, std::string>& actionData() const { return actionData_; }

private:
    int32_t sequenceNumber_ = 0;
    std::multimap<std::string, std::string> actionData_;
    int64_t exitCode_ = 0;
    ActionType actionType_;
};

class ExtractAction final : public ActionBase {
public:
    ExtractAction() : ActionBase(ACTION_TYPE_EXTRACT) {}
    // Unpacks a compressed asset: 0 done, 1 in progress, 2 failed (also for no asset or a "BINARY" one).
    int32_t execute(AssetBase* asset) override;
};

class ActionFactory {
public:
    virtual ~ActionFactory() = default;
    // An initialised action owned by the caller, or null.
    virtual ActionBase* create(const std::string& actionXML);
};

// The manifest's way of reading a number: leading blanks, an optional sign, the digits up to the first
// other character; no digits read as 0. Values beyond the type's range are clamped.
int64_t ReadManifestNumber(const std::string& text);
int32_t ReadManifestInt32(const std::string& text);

} // namespace orlex::PackageDownloadManager
