// tavix-mkimage: makes a disk image of a folder, the way the installer's own images are made: a squashfs
// image (mksquashfs) with a trailer pointing at embedded property-list data.
//
//   tavix-mkimage SOURCE_FOLDER OUTPUT_IMAGE [--package-data JSON_FILE | --data PLIST_FILE]
//
// --package-data embeds a property list whose key "PackageData" holds the Base64 text of the JSON file;
// --data embeds the given file as it is; without either, an empty dictionary is embedded.
#include "platform/DiskImage.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Spawn.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: tavix-mkimage SOURCE_FOLDER OUTPUT_IMAGE [--package-data JSON_FILE | --data PLIST_FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage();
    std::string source = argv[1], output = argv[2];
    std::string embedded;
    using tavix::platform::PlistValue;
    PlistValue plist = PlistValue::makeDictionary();
    if (argc == 5) {
        std::string option = argv[3], file;
        if (!tavix::platform::ReadWholeFile(argv[4], file)) {
            fprintf(stderr, "tavix-mkimage: cannot read %s\n", argv[4]);
            return 1;
        }
        if (option == "--package-data") {
            plist.set("PackageData", PlistValue::makeString(tavix::platform::Base64Encode(file)));
        } else if (option == "--data") {
            embedded = file;
        } else {
            return usage();
        }
    }
    if (embedded.empty()) embedded = tavix::platform::WritePlist(plist);

    tavix::platform::SpawnOptions options;
    options.stdoutMode = tavix::platform::SpawnOptions::Stream::Null;
    options.stderrMode = tavix::platform::SpawnOptions::Stream::Capture;
    tavix::platform::SpawnResult result;
    if (!tavix::platform::Spawn("/usr/bin/mksquashfs", {source, output, "-noappend", "-quiet", "-no-progress"}, options,
                                result) ||
        !result.exited || result.exitCode != 0) {
        fprintf(stderr, "tavix-mkimage: mksquashfs failed: %s\n",
                result.error ? strerror(result.error) : result.errorOutput.c_str());
        return 1;
    }
    if (int err = tavix::platform::AppendImageTrailer(output, embedded)) {
        fprintf(stderr, "tavix-mkimage: cannot append the trailer to %s: %s\n", output.c_str(), strerror(err));
        return 1;
    }
    return 0;
}
