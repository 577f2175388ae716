// The progress manager's arithmetic: weights of the core component, the suite sum, the percentage that
// never goes down, the minutes-left bounds, the message data, and the download events of the
// web-download mode. The clock is the test's; "updateProgress" is read from the gateway's delivery.
#include "core/ConfigXml.h"
#include "core/ESDMetaData.h"
#include "core/MessageGateway.h"
#include "core/ProgressManager.h"
#include "core/tests/CoreTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gSent; // data of each "updateProgress" for the view

void Deliver(MessageTarget target, const std::string& envelope) {
    std::string name;
    std::string data;
    if (target == VIEW && MessageGateway::ParseEnvelope(envelope, name, data) && name == "updateProgress")
        gSent.push_back(data);
}

struct Fixture {
    explicit Fixture(ApplicationMode mode, bool nonFamily = false, int products = 1) : model(&config) {
        gSent.clear();
        gateway.initialize("", Deliver);
        if (nonFamily)
            model.initWithSuiteInfoXML(
                temp.write("SuiteInfo.xml", "<SuiteInfo><IsNonLVSuite>true</IsNonLVSuite></SuiteInfo>"));
        for (int i = 0; i < products; ++i) {
            SingleProductData* product = model.getNewSingleProductObject();
            product->setName("Product " + std::to_string(i));
        }
        model.setCurrentProduct(model.begin()->get());
        progress = std::make_unique<ProgressManager>(mode, &gateway, nullptr, &model);
        ProgressManager::Hooks hooks;
        hooks.now = [this] { return now; };
        hooks.analyticsEvent = [this](int code) { events.push_back(code); };
        progress->setHooks(hooks);
    }
    // Sends one report and returns the value of a key of its message data.
    std::string report(int product, int core, const std::string& key = "progress", const std::string& data = "") {
        progress->normalizeAndUpdateProgress(product, core, data);
        if (gSent.empty()) return "<nothing sent>";
        return core_test::XmlValue(gSent.back(), "/messageData/" + key);
    }

    testing_support::TempDir temp;
    ConfigXml config;
    ESDMetaData model;
    MessageGateway gateway;
    std::unique_ptr<ProgressManager> progress;
    int64_t now = 1000;
    std::vector<int> events;
};

TEST(ProgressManager, CoreComponentWeights) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> reports; // (product, core)
        std::string expected;
        bool nonFamily = false;
    };
    const Case cases[] = {
        {"no core report: product 50", {{50, -1}}, "65"},
        {"core already there: 100 then product 50", {{-1, 100}, {50, -1}}, "52"},
        {"core already there: the first report", {{-1, 100}}, "5"},
        {"core installed now: 10", {{-1, 10}}, "3"},
        {"core installed now: 10 then 100", {{-1, 10}, {-1, 100}}, "30"},
        {"nothing progressed yet", {{-1, -1}}, "0"},
        {"other product, no core report: the initial share 0.3", {{50, -1}}, "65", true},
        {"other product, core already there: 100 then product 50", {{-1, 100}, {50, -1}}, "51", true},
        {"other product, core installed now: 50", {{-1, 50}}, "5", true},
    };
    for (const Case& c : cases) {
        Fixture f(ESDProductMode, c.nonFamily);
        std::string last;
        for (auto [product, core] : c.reports) last = f.report(product, core);
        EXPECT_EQ(last, c.expected) << c.name;
    }
}

TEST(ProgressManager, MessageDataOfTheModes) {
    Fixture product(ESDProductMode);
    product.report(-1, 40);
    const std::string& data = gSent.back();
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/isCoreComponentInstalling"), "true");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/isSuite"), "false");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/productName"), "Product 0");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/totalProducts"), "1");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/currProdInProgress"), "1");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/productProgress"), "12");
    EXPECT_EQ(core_test::XmlValue(data, "/messageData/minutesLeftMin"), "0");

    Fixture download(PellarPackageDownloadMode);
    EXPECT_EQ(download.report(42, -1), "42");
    for (const char* key : {"productName", "totalProducts", "currProdInProgress", "productProgress"})
        EXPECT_EQ(core_test::XmlValue(gSent.back(), std::string("/messageData/") + key), "<missing>") << key;

    Fixture update(ESDUpdateMode);
    EXPECT_EQ(update.report(37, -1), "37");
    EXPECT_EQ(update.model.getCurrentProduct()->progress.load(), 37);

    Fixture helper(ESDHelperMode);
    EXPECT_EQ(helper.report(50, -1), "<nothing sent>");
}

TEST(ProgressManager, NeverGoesDown) {
    Fixture f(ESDProductMode);
    EXPECT_EQ(f.report(80, -1), "86");
    // A lower report (a new product install restarting at 0) still sends the highest so far.
    EXPECT_EQ(f.report(0, -1), "86");
    EXPECT_EQ(f.report(90, -1), "93");
    EXPECT_EQ(f.progress->highestProgress(), 93);
}

TEST(ProgressManager, SuiteSumsTheWeightedProducts) {
    Fixture f(ESDSuiteMode, false, 2);
    auto first = f.model.begin()->get();
    auto second = (f.model.begin() + 1)->get();
    first->progressWeight.store(0.25f);
    second->progressWeight.store(0.75f);
    f.model.setCurrentProduct(first);
    // 0.7 * trunc(100 * 0.25) + trunc(0.3 * 100) = 17.5 + 30
    EXPECT_EQ(f.report(100, -1), "47");
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/isSuite"), "true");
    f.model.setCurrentProduct(second);
    // 0.7 * (25 + trunc(40 * 0.75)) + 30 = 0.7 * 55 + 30
    EXPECT_EQ(f.report(40, -1), "68");
    // A core report in the suite changes no product's value.
    f.report(-1, 100);
    EXPECT_EQ(second->progress.load(), 40);
}

// Sizes from the driver files: a negative one (once a weight of 9.2e16) or an unreadable one counts as 0,
// so the overall value stays within 0..100 and its conversion never overflows.
TEST(ProgressManager, SuiteWeightsFromNegativeOrUnreadableSizesStayInRange) {
    const std::pair<const char*, const char*> sizes[] = {{"-100", "300"}, {"garbage", "300"}, {"-1", "-1"}};
    for (const auto& [a, b] : sizes) {
        SCOPED_TRACE(std::string(a) + " " + b);
        Fixture f(ESDSuiteMode, false, 2);
        auto first = f.model.begin()->get();
        auto second = (f.model.begin() + 1)->get();
        first->setInstallSize(a);
        second->setInstallSize(b);
        first->setIsSelected("true");
        second->setIsSelected("true");
        f.model.adjustProgressContributions();
        for (const auto* p : {first, second}) {
            EXPECT_GE(p->progressWeight.load(), 0.0f);
            EXPECT_LE(p->progressWeight.load(), 1.0f);
        }
        f.model.setCurrentProduct(first);
        const int mid = std::stoi(f.report(50, -1));
        f.model.setCurrentProduct(second);
        const int end = std::stoi(f.report(100, -1));
        EXPECT_GE(mid, 30);
        EXPECT_LE(mid, end);
        EXPECT_LE(end, 100);
    }
    // A weight set out of range elsewhere still gives a value within 0..100.
    Fixture f(ESDSuiteMode, false, 1);
    f.model.begin()->get()->progressWeight.store(9.2e16f);
    EXPECT_EQ(f.report(50, -1), "100");
}

TEST(ProgressManager, MinutesLeftBoundsOnlyShrink) {
    Fixture f(ESDProductMode);
    f.report(-1, -1); // starts the clock at 1000
    f.now = 1030;
    f.report(-1, 10);
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/minutesLeftMax"), "0") << "within 30 seconds";
    // After 60 seconds at 25 %: (75 * 60 / 25 + 60) s = 240 s; half = trunc(240 * 1.1 / 60 * 0.5) = 2.
    Fixture g(ESDUpdateMode);
    g.report(0, -1);
    g.now = 1060;
    g.report(25, -1);
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/minutesLeftMin"), "4");
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/minutesLeftMax"), "6");
    // Slower now: the estimate would grow, the bounds stay.
    g.now = 1000 + 600;
    g.report(26, -1);
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/minutesLeftMin"), "4");
    EXPECT_EQ(core_test::XmlValue(gSent.back(), "/messageData/minutesLeftMax"), "6");
}

TEST(ProgressManager, DownloadEventsOfTheWebDownloadMode) {
    auto data = [](const std::string& percent) {
        return "<messageData><ProgressData><MsgData><downloadPercentage>" + percent +
               "</downloadPercentage></MsgData></ProgressData></messageData>";
    };
    Fixture f(ZeltInstallMode);
    for (const char* p : {"0", "30", "60", "100", "100"}) f.report(10, -1, "progress", data(p));
    EXPECT_EQ(f.events, (std::vector<int>{7, 8}));

    Fixture jump(ZeltInstallMode);
    jump.report(10, -1, "progress", data("100"));
    EXPECT_EQ(jump.events, (std::vector<int>{7, 8})) << "both events in one report";

    Fixture ignored(ZeltInstallMode);
    ignored.report(-1, 50, "progress", data("30")); // a core report does not count downloads
    ignored.report(10, -1, "progress", "not xml");
    ignored.report(10, -1, "progress", "<messageData/>");
    EXPECT_TRUE(ignored.events.empty());

    Fixture product(ESDProductMode);
    product.report(10, -1, "progress", data("30"));
    EXPECT_TRUE(product.events.empty()) << "only the web-download mode";
}

} // namespace
