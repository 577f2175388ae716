// ESDMetaData: what this run of Install works on — one product (driver XML or command line), a suite
// of products (suite XML), or a customised package (package JSON) — with the supported locales, the
// suite's icons, the flags of the product family and the progress weights of the products.
//
// Contract:
// - One initialiser runs once during start-up; afterwards the workflow thread moves the current
//   product and changes the products' flags while other threads read. The current product is atomic;
//   texts are read through accessors under the model's lock; products guard their own fields.
// - Products are owned by the model, kept in creation order and freed by its destructor.
// - checkForSanity throws KSBSException 1 when the current product's platform needs an ARM machine
//   this is not; in the package-download mode it also checks the package addresses against the
//   allow-lists (a console address outside its list is replaced, not an error) and that the package's
//   download file name is one path component (it names the file saved in the user's folder).
// - adjustProgressContributions gives each selected product its share of the selected products' total
//   size; when that total is 0, the selected products share equally.
// - Log lines use the component "ESDProductData".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ApplicationMode.h"
#include "core/SinglePackageData.h"
#include "core/SingleProductData.h"

class ConfigXml;

using LoginWorkflow = int32_t;

class ESDMetaData {
public:
    using ProductList = std::vector<std::unique_ptr<SingleProductData>>;

    explicit ESDMetaData(ConfigXml* config);
    ~ESDMetaData();
    ESDMetaData(const ESDMetaData&) = delete;
    ESDMetaData& operator=(const ESDMetaData&) = delete;

    SingleProductData* getNewSingleProductObject();

    bool initWithDriverXML(const std::string& path);
    bool initWithSuiteInfoXML(const std::string& path);
    bool initWithCommandLine(const TavixUtils::CommandLineParser& parser);
    bool initWithEmbeddedDataJson(const std::string& json);

    bool checkForSanity(ApplicationMode mode);
    bool checkForArchitectureCompatibility(ApplicationMode mode);
    std::string getUIConfigPathForMode(ApplicationMode mode);

    size_t getSelectedProductCount() const;
    size_t getCompletedProductCount() const;
    size_t getSkippedProductCount() const;

    bool getIsNonLV() const { return isNonLV_; }
    bool getIsZRMRequired() const { return isZRMRequired_; }
    bool getIsLVDRequired() const { return isLVDRequired_; }
    LoginWorkflow getLoginWorkflow() const { return 0; }

    // Web-download install: asks the product catalogue for the newest version of the current product
    // (and of its dependencies) for this machine and writes the choice into the product and its
    // "driverXMLData" (see core/CatalogueLookup.h). Any failure leaves the product as it was and is
    // not reported.
    void downloadProductOndraXML();

    void adjustProgressContributions();
    void setShouldHideProductLaunchForAllProducts(const std::string& value);

    // Iteration over the products in creation order (the list does not change after start-up).
    ProductList::const_iterator begin() const { return products_.begin(); }
    ProductList::const_iterator end() const { return products_.end(); }
    size_t productCount() const { return products_.size(); }

    SingleProductData* getCurrentProduct() const { return currentProduct_.load(); }
    void setCurrentProduct(SingleProductData* product) { currentProduct_.store(product); }
    SinglePackageData* getPackageData() const { return packageData_.get(); }

    std::string getName() const;
    void setName(const std::string& value);
    std::string getVersion() const;
    void setVersion(const std::string& value);
    std::vector<std::string> getSupportedLocales() const;
    IconData getIcons() const;
    std::string getMinimumSupportedRuntimeVersion() const;

    // The default list of 35 supported locales.
    static const std::vector<std::string>& DefaultSupportedLocales();

    // Whether the machine is ARM; the default asks the OS (tests give their own answer).
    void setArchitectureProbe(std::function<bool()> isArmMachine) { isArmMachine_ = std::move(isArmMachine); }

private:
    bool readSupportedLocalesFromApplicationJson(const SingleProductData& product);
    void applyLocaleRule(const std::vector<std::string>& collected);
    bool checkPackageAddresses();

    ConfigXml* config_;
    mutable std::mutex mutex_;
    std::string name_;
    std::string version_;
    IconData icons_;
    std::vector<std::string> supportedLocales_;
    std::string minimumSupportedRuntimeVersion_;
    ProductList products_;
    std::atomic<SingleProductData*> currentProduct_{nullptr};
    std::unique_ptr<SinglePackageData> packageData_;
    std::atomic<bool> isNonLV_{false};
    std::atomic<bool> isZRMRequired_{true};
    std::atomic<bool> isLVDRequired_{false};
    std::function<bool()> isArmMachine_;
};
