// What the stand-in engines do to a machine: an install copies the product's payload folder (the driver
// information's EsdDirectory) into the product's folder below the machine's applications folder and
// records the product, its folder and its name in the product-installation database, as the real
// engines do; an uninstall removes both. Product codes, versions and platforms must be plain names,
// since they name folders.
#pragma once

#include <string>

namespace standin {

struct ProductRequest {
    std::string code;
    std::string version;
    std::string platform;
    std::string name;
    std::string payloadFolder;
    std::string buildGuid;  // recorded as the meta value "BuildGuid" when given
};

// Reads the product from driver information XML (QadraCode or QADRACode, VantelVersion or BaseVersion,
// Platform, Name, EsdDirectory, BuildGuid below ProductInfo). False when the code is missing.
bool ParseDriverInfo(const std::string& xml, ProductRequest& out);

// The folder an install lays the product out in.
std::string ProductFolder(const ProductRequest& product);

// 0 on success, else an engine error code (with the reason in error).
int InstallProduct(const ProductRequest& product, std::string& error);
int UninstallProduct(const ProductRequest& product, std::string& error);

} // namespace standin
