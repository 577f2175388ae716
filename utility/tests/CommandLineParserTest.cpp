/*
 * Runs argv-style arrays through CommandLineParser and checks which "--name=value" options it
 * keeps, what it logs, how stored values are read and changed, and the XML it builds. Parse feeds
 * the parser and asks it back for every name in a probe map. A name missing from the result
 * therefore proves the parser rejected or skipped it. Each case uses a fresh parser, because
 * stored values survive further parses. Log lines are captured through RecordedLog and checked for
 * wording, component name, level and masked credentials.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utility/CommandLineParser.h"
#include "utility/tests/RecordingLog.h"

namespace {

using utility_test::RecordedLog;
using Map = std::map<std::string, std::string>;

// Parses `args` (program path first) and returns the options the parser kept, probing each name it
// could have stored.
struct Parsed {
    // The value parseCommandLineArguments returned for the whole array.
    bool result;
    // Only the probed names that getValueForArgument reported as stored, each with its value.
    Map options;
};

// args is taken by value, so the data() pointers collected into argv point into this copy's
// strings and stay valid for the whole parse.
Parsed Parse(TavixUtils::CommandLineParser& parser, std::vector<std::string> args, const Map& probe) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The count is args.size(), so the trailing nullptr pushed above is not counted, just as argc
    // excludes the null entry of a real argv.
    Parsed p{parser.parseCommandLineArguments(int(args.size()), argv.data()), {}};
    // Only the probe's keys matter. Its values are ignored.
    for (const auto& [name, unused] : probe) {
        std::string value;
        if (parser.getValueForArgument(name, value)) p.options[name] = value;
    }
    return p;
}

TEST(CommandLineParser, SyntaxAndDuplicateRule) {
    struct Case {
        std::vector<std::string> args;
        Map expected;
        std::string logged;  // a line the parse must log, when not empty
    } cases[] = {
        {{"/bin/Install"}, {}, "Assuming the first argument to be executable address"},
        {{"/bin/Install", "--silent=1"}, {{"silent", "1"}}, ""},
        {{"/bin/Install", "--query=a=b"}, {{"query", "a=b"}}, ""},
        {{"/bin/Install", "--x="}, {}, "The argument key or value is empty for --x="},
        {{"/bin/Install", "--=y"}, {}, "The argument key or value is empty for --=y"},
        {{"/bin/Install", "-x=1"}, {}, "Every argument should have \"--\""},
        {{"/bin/Install", "x=1"}, {}, "Every argument should have \"--\""},
        {{"/bin/Install", "=1"}, {}, "Every argument should have \"--\""},
        {{"/bin/Install", "--x"}, {}, "The argument does not contain any \"=\""},
        {{"/bin/Install", "--lang=fr_FR", "--lang=de_DE"}, {{"lang", "fr_FR"}}, "The argument lang already sepecified"},
        {{"/bin/Install", "--Key=1", "--key=2"}, {{"Key", "1"}, {"key", "2"}}, ""},
        {{"/bin/Install", "-psn_0_12345", "--psn=1"}, {{"psn", "1"}}, ""},
        {{"/bin/Install", "--dir=/a b/ c ", "bad", "--next=2"}, {{"dir", "/a b/ c "}, {"next", "2"}}, ""},
    };
    // A new recording and a new parser per case keep one case's duplicates and log lines out of
    // the next.
    for (const auto& c : cases) {
        RecordedLog log("cmdline-syntax", /*processWide=*/true);
        TavixUtils::CommandLineParser parser;
        // The probe covers every name any case could store, including "" and "-psn_0_12345", so a
        // wrongly kept empty key or psn argument would appear in options and fail the comparison.
        Map probe = {{"silent", ""}, {"query", ""}, {"x", ""}, {"", ""}, {"lang", ""}, {"Key", ""},
                     {"key", ""}, {"psn", ""}, {"-psn_0_12345", ""}, {"dir", ""}, {"next", ""}};
        Parsed p = Parse(parser, c.args, probe);
        // Malformed arguments are logged and skipped, never fatal. For example, "bad" between two
        // good arguments still leaves both of them stored, and "--query=a=b" splits at the first
        // '=' only.
        EXPECT_TRUE(p.result);
        // Names are compared byte for byte, so "--Key=1" and "--key=2" are two options, and a
        // repeated "--lang" keeps its first value.
        EXPECT_EQ(p.options, c.expected) << c.args.back();
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.target().contains(c.logged)) << c.logged << "\n" << log.target().all();
        }
        // Every argument after the path is logged at level 20, and every line names the component.
        for (size_t i = 1; i < c.args.size(); ++i)
            EXPECT_TRUE(log.target().contains("Argument specified is " + c.args[i]));
        // text2 of each recorded line carries the component name.
        for (const auto& line : log.target().lines()) EXPECT_EQ(line.text2, "CommandLineParser");
    }
    // The silently skipped "-psn" argument gets no error line.
    RecordedLog log("cmdline-psn", true);
    TavixUtils::CommandLineParser parser;
    // A path plus the "-psn_..." argument that the parser skips without complaint.
    Parse(parser, {"p", "-psn_0_1"}, {});
    // Nothing at ERROR or above may be logged for it.
    for (const auto& line : log.target().lines()) EXPECT_LT(line.level, tavix::ERROR) << line.message;
}

TEST(CommandLineParser, CountBelowOneFails) {
    RecordedLog log("cmdline-zero", true);
    TavixUtils::CommandLineParser parser;
    char* none[] = {nullptr};
    // Both zero and negative counts are refused, before argv is read.
    EXPECT_FALSE(parser.parseCommandLineArguments(0, none));
    EXPECT_FALSE(parser.parseCommandLineArguments(-3, none));
    EXPECT_TRUE(log.target().contains("Argument count is zero."));
    std::string xml;
    EXPECT_TRUE(parser.getArgumentsXML(xml));
    // The XML still builds after a refused parse, as an empty root element.
    EXPECT_NE(xml.find("<CommandLineArguments/>"), std::string::npos) << xml;
}

// The first-value rule holds across calls. A second parse cannot overwrite "a=1", but it adds "b",
// which is new.
TEST(CommandLineParser, SecondParseKeepsFirstValues) {
    TavixUtils::CommandLineParser parser;
    Parse(parser, {"p", "--a=1"}, {});
    Parsed p = Parse(parser, {"p", "--a=2", "--b=3"}, {{"a", ""}, {"b", ""}});
    EXPECT_EQ(p.options, (Map{{"a", "1"}, {"b", "3"}}));
}

TEST(CommandLineParser, SetAndGetValues) {
    TavixUtils::CommandLineParser parser;
    Parse(parser, {"p", "--pipename=X1"}, {});
    std::string value = "untouched";
    // Lookups are case-sensitive. A failed get leaves the output string as it was.
    EXPECT_FALSE(parser.getValueForArgument("pipeName", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(parser.isArgumentPresent("pipeName"));
    EXPECT_TRUE(parser.isArgumentPresent("pipename"));

    // setValueForArgument refuses an empty value or an empty name and keeps the old value. It
    // overwrites an existing name and adds a new one.
    EXPECT_FALSE(parser.setValueForArgument("pipename", ""));
    EXPECT_FALSE(parser.setValueForArgument("", "v"));
    EXPECT_TRUE(parser.getValueForArgument("pipename", value));
    EXPECT_EQ(value, "X1");
    EXPECT_TRUE(parser.setValueForArgument("pipename", "X2"));
    EXPECT_TRUE(parser.setValueForArgument("new", "n"));
    EXPECT_TRUE(parser.getValueForArgument("pipename", value));
    EXPECT_EQ(value, "X2");
    EXPECT_TRUE(parser.getValueForArgument("new", value));
    EXPECT_EQ(value, "n");
}

TEST(CommandLineParser, XmlListsOptionsInByteOrder) {
    TavixUtils::CommandLineParser parser;
    // The string is split after "\x01" because "\x01b" would be read as the single escape 0x1b.
    Parse(parser, {"p", "--silent=1", "--installLanguage=fr_FR", "--Zed=<&>", "--bad name=x", "--9lives=y",
                   "--latin=D\xe9p\xf4ts", "--ctl=a\x01" "b"},
          {});
    std::string xml;
    ASSERT_TRUE(parser.getArgumentsXML(xml));
    size_t zed = xml.find("<Zed>&lt;&amp;&gt;</Zed>");
    size_t lang = xml.find("<installLanguage>fr_FR</installLanguage>");
    size_t silent = xml.find("<silent>1</silent>");
    ASSERT_NE(zed, std::string::npos) << xml;
    ASSERT_NE(lang, std::string::npos) << xml;
    ASSERT_NE(silent, std::string::npos) << xml;
    // Byte order puts 'Z' (0x5A) before 'i' (0x69) before 's' (0x73), so uppercase names sort
    // ahead of every lowercase one.
    EXPECT_LT(zed, lang);
    EXPECT_LT(lang, silent);
    // Names that are not element names stay out of the document, but remain readable.
    EXPECT_EQ(xml.find("bad name"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("9lives"), std::string::npos) << xml;
    // So do values XML cannot carry: the document still lists every other option.
    EXPECT_EQ(xml.find("latin"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("ctl"), std::string::npos) << xml;
    std::string value;
    EXPECT_TRUE(parser.getValueForArgument("bad name", value));
    EXPECT_TRUE(parser.getValueForArgument("latin", value));
    EXPECT_EQ(value, "D\xe9p\xf4ts");
}

TEST(CommandLineParser, CredentialsNeverLoggedInClear) {
    const std::string canary = "C4nary-S3cret";
    RecordedLog log("cmdline-secret", true);
    TavixUtils::CommandLineParser parser;
    // "-proxypassword" lacks "--" and "--PROXYUSERNAME" is a different, case-sensitive name. The
    // empty "--proxyUserName=" is rejected, and the repeated password loses to the first. The
    // canary must appear in none of the log lines these produce.
    Parsed p = Parse(parser,
                     {"p", "--proxyPassword=" + canary, "--proxyUserName=user-" + canary,
                      "--proxyPassword=again-" + canary, "-proxypassword=" + canary, "--PROXYUSERNAME=" + canary,
                      "--proxyUserName="},
                     {{"proxyPassword", ""}, {"proxyUserName", ""}});
    EXPECT_EQ(p.options, (Map{{"proxyPassword", canary}, {"proxyUserName", "user-" + canary}}));
    EXPECT_FALSE(log.target().contains(canary)) << log.target().all();
    // The logged value is replaced by four asterisks, whatever the length of the real value.
    EXPECT_TRUE(log.target().contains("Argument specified is --proxyPassword=****"));
}

} // namespace
