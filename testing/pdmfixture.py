#!/usr/bin/env python3
"""Writes package fixtures for the package download tests and benchmarks into the data folder of the
local web services: the asset (a zip archive made by zipfixture.py, or a given file such as a disk
image), its validation XML and the package manifest, with addresses on the running server's base URL.
The services read their data folder live, so the fixtures are written once the server's port is known.

Usage: pdmfixture.py RECIPE.json   (prints a JSON description of what it wrote)

Recipe (JSON object):
  data        the services' data folder (required)
  base        the server's base URL, e.g. "http://127.0.0.1:PORT" (required)
  packages    list of packages, each an object with
    name          folder below data, also in the URLs (required)
    zip           a zipfixture.py recipe for the asset;  or  file: a file copied as the asset
    asset_name    the asset's file name (default "asset.zip", or the given file's name)
    algorithm     "TYPE2" (SHA-256, default) or "TYPE1" (MD5)
    segment_size  validation segment size in bytes (default 1048576)
    served        changes made to the served asset only, after its validation data and manifest were
                  written for the whole asset (a server whose file differs from its description):
                  {"truncate": N (keep the first N bytes), "flip_abs": [offsets whose bytes are inverted],
                  "flip": [{"entry": i, "offset": k}] (the k-th byte of zip entry i's stored data inverted)}
    manifest      options of the manifest (all optional):
      asset_type      default "ZIP"
      asset_size      text written in place of the real size
      path_key        "asset_path" (absolute URL, default) or "asset_rel_path" (the asset's name, relative
                      to the package's folder, where the manifest is)
      validation_key  "type2" (default), "type1", "validation_data" or "validation_data_rel_url"
      actions         list of {name, type, sequence_no, data: {key: value}}; default one "extract"
      version         default "1.0"; null leaves the element out
      leading_assets  number of other assets put before the real one (the last asset wins)
  applications  optional: writes the applications list, served at "/core/v1/applications", pointing at
                the packages' manifests: {"products": [{"name", "version", "package"}]}
  catalogue     optional: writes the product catalogue, served at "/core/v5/products/all":
                {"channel": NAME, "products": [{"id", "version", "platform", "baseVersion", "buildGuid",
                "productVersion"}]}

Description: for every package its manifest URL, manifest text, asset URL, asset path, asset size and
validation URL.
"""
import hashlib
import json
import os
import sys
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zipfixture  # noqa: E402


def validation_xml(data, algorithm, segment_size):
    digest = hashlib.sha256 if algorithm == "TYPE2" else hashlib.md5
    segments = [data[i:i + segment_size] for i in range(0, len(data), segment_size)] or [b""]
    out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<validationInfo>",
           "<segmentSize>%d</segmentSize>" % segment_size, "<version>1.0</version>",
           "<algorithm>%s</algorithm>" % algorithm, "<segmentCount>%d</segmentCount>" % len(segments),
           "<lastSegmentSize>%d</lastSegmentSize>" % len(segments[-1]), "<segments>"]
    for number, segment in enumerate(segments, 1):
        out.append("<segment segmentNumber=\"%d\">%s</segment>" % (number, digest(segment).hexdigest()))
    out.append("</segments></validationInfo>\n")
    return "\n".join(out)


def action_xml(action):
    items = "".join("<data><key>%s</key><value>%s</value></data>" % (escape(k), escape(str(v)))
                    for k, v in action.get("data", {}).items())
    return ("<action><name>%s</name><type>%s</type><sequence_no>%s</sequence_no><action_data>%s</action_data>"
            "</action>" % (escape(action.get("name", "extract")), escape(str(action.get("type", "1"))),
                           escape(str(action.get("sequence_no", 1))), items))


def asset_xml(options, asset_type, size, asset_url, asset_rel, validation_url, validation_rel):
    path_key = options.get("path_key", "asset_path")
    path = asset_url if path_key == "asset_path" else asset_rel
    key = options.get("validation_key", "type2")
    if key in ("type2", "type1"):
        validation = "<validation_urls><%s>%s</%s></validation_urls>" % (key, escape(validation_url), key)
    elif key == "validation_data_rel_url":
        validation = "<validation_data_rel_url>%s</validation_data_rel_url>" % escape(validation_rel)
    else:
        validation = "<validation_data>%s</validation_data>" % escape(validation_url)
    actions = options.get("actions", [{"name": "extract", "type": "1", "sequence_no": 1}])
    return ("<asset><asset_type>%s</asset_type><sequence_no>1</sequence_no><asset_size>%s</asset_size>"
            "<%s>%s</%s>%s<actions>%s</actions></asset>"
            % (escape(asset_type), escape(str(size)), path_key, escape(path), path_key, validation,
               "".join(action_xml(a) for a in actions)))


def write_package(data_folder, base, package):
    name = package["name"]
    folder = os.path.join(data_folder, name)
    os.makedirs(folder, exist_ok=True)
    zip_description = None
    if "zip" in package:
        asset_name = package.get("asset_name", "asset.zip")
        content, zip_description = zipfixture.build(package["zip"])
    else:
        asset_name = package.get("asset_name", os.path.basename(package["file"]))
        with open(package["file"], "rb") as f:
            content = f.read()
    asset_path = os.path.join(folder, asset_name)
    served = package.get("served", {})
    published = bytearray(content)
    flips = list(served.get("flip_abs", []))
    flips += [zip_description["entries"][f["entry"]]["data_offset"] + f["offset"] for f in served.get("flip", [])]
    for offset in flips:
        published[offset] ^= 0xFF
    if "truncate" in served:
        published = published[:served["truncate"]]
    with open(asset_path + ".part", "wb") as f:
        f.write(published)
    os.replace(asset_path + ".part", asset_path)
    algorithm = package.get("algorithm", "TYPE2")
    segment_size = package.get("segment_size", 1048576)
    with open(os.path.join(folder, "validation.xml"), "w") as f:
        f.write(validation_xml(content, algorithm, segment_size))

    options = package.get("manifest", {})
    asset_url = "%s/%s/%s" % (base, name, asset_name)
    validation_url = "%s/%s/validation.xml" % (base, name)
    size = options.get("asset_size", len(content))
    asset_type = options.get("asset_type", "ZIP")
    assets = []
    for i in range(options.get("leading_assets", 0)):
        assets.append(asset_xml({}, "BINARY", 1000 + i, "%s/%s/other%d.bin" % (base, name, i), "other%d.bin" % i,
                                validation_url, "validation.xml"))
    assets.append(asset_xml(options, asset_type, size, asset_url, asset_name, validation_url, "validation.xml"))
    version = options.get("version", "1.0")
    manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest>%s<asset_list>%s</asset_list></manifest>\n" % (
        "" if version is None else "<version>%s</version>" % escape(version), "".join(assets))
    with open(os.path.join(folder, "manifest.xml"), "w") as f:
        f.write(manifest)
    return {"name": name, "manifest_url": "%s/%s/manifest.xml" % (base, name), "manifest": manifest,
            "asset_url": asset_url, "asset_path": asset_path, "asset_size": len(content),
            "validation_url": validation_url}


def write_applications(data_folder, base, applications):
    out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<applications><cdn><secure>%s</secure></cdn>" % escape(base)]
    for product in applications.get("products", []):
        package = product["package"]
        size = os.path.getsize(os.path.join(data_folder, package, product.get("asset_name", "asset.zip")))
        out.append("<application><name>%s</name><version>%s</version><packageSets><packageSet><packages><package>"
                   "<version>%s</version><manifestUrl>%s/%s/manifest.xml</manifestUrl><assetSize>%d</assetSize>"
                   "</package></packages></packageSet></packageSets></application>"
                   % (escape(product["name"]), escape(product["version"]), escape(product["version"]),
                      escape(base), escape(package), size))
    out.append("</applications>\n")
    write_text(os.path.join(data_folder, "core", "v1", "applications"), "".join(out))


def write_catalogue(data_folder, catalogue):
    out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels><channel name=\"%s\"><products>"
           % escape(catalogue.get("channel", "main"))]
    for p in catalogue.get("products", []):
        out.append("<product id=\"%s\" version=\"%s\"><platforms><platform id=\"%s\"><languageSet baseVersion=\"%s\" "
                   "buildGuid=\"%s\" productVersion=\"%s\"/></platform></platforms></product>"
                   % tuple(escape(str(p.get(k, "")), {"\"": "&quot;"}) for k in
                           ("id", "version", "platform", "baseVersion", "buildGuid", "productVersion")))
    out.append("</products></channel></channels>\n")
    write_text(os.path.join(data_folder, "core", "v5", "products", "all"), "".join(out))


def write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".part", "w") as f:
        f.write(text)
    os.replace(path + ".part", path)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1]) as f:
        recipe = json.load(f)
    data_folder, base = recipe["data"], recipe["base"].rstrip("/")
    described = [write_package(data_folder, base, p) for p in recipe.get("packages", [])]
    if "applications" in recipe:
        write_applications(data_folder, base, recipe["applications"])
    if "catalogue" in recipe:
        write_catalogue(data_folder, recipe["catalogue"])
    json.dump({"packages": described}, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
