#include "service/config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "config_fixtures.h"
#include "platform/paths.h"
#include "test_util.h"

namespace courier {
namespace {

using test::TempConfig;
using test::TempDir;

// Expected result for a key that must not be found, as distinct from "", which means the key
// exists with an empty value.
std::optional<std::string> none() { return std::nullopt; }

// Test names from the cases' labels.
template <typename Case>
std::string label_name(const testing::TestParamInfo<Case>& info) {
    // GoogleTest wants names made of letters, digits and underscores, and unique within a suite.
    // Two labels that differ only in punctuation would therefore collide: "a-b" and "a b" both
    // become "a_b".
    std::string name;
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (const char* p = info.param.label; *p; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

// ---------------------------------------------------------------------------
// Reading rules of the INI text

struct LookupCase {
    const char* label;
    const char* text;
    const char* section;
    const char* key;
    // An optional, so that a row can tell a missing key from an empty value.
    std::optional<std::string> expected;
};

// GoogleTest finds this overload through the namespace of the argument, so it has to stay in the
// same namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.label; }

class IniLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(IniLookup, RawValue) {
    const auto& c = GetParam();
    IniReader reader;
    reader.read_string(c.text);
    // Asks for the raw value, so percent signs are not interpreted here; the IniInterpolation
    // suite covers them through get().
    EXPECT_EQ(reader.get_raw(c.section, c.key), c.expected) << c.label;
}

// In the row "continuation", the lines deeper than the key are joined by newlines: "one", "two", a
// blank and "three" give "one\ntwo\n\nthree". The blank between them is kept, while the blanks
// before "b" are dropped. Depth is measured against the key and not column 0, so in "  a = x\n  b
// = y" the second line is a new key. DEFAULT values show through only for a section that exists,
// which is why "nope" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookup,
    testing::Values(
        LookupCase{"equals", "[s]\na = 1\n", "s", "a", "1"},
        LookupCase{"colon", "[s]\na: 1\n", "s", "a", "1"},
        LookupCase{"first separator wins equals", "[s]\na = b:c=d\n", "s", "a", "b:c=d"},
        LookupCase{"first separator wins colon", "[s]\na : b=c\n", "s", "a", "b=c"},
        LookupCase{"blanks trimmed", "[s]\n\t  key   =   spaced value \t\n", "s", "key",
                   "spaced value"},
        LookupCase{"empty value", "[s]\na =\n", "s", "a", ""},
        LookupCase{"key case-insensitive in file", "[s]\nDeBuG = YES\n", "s", "debug", "YES"},
        LookupCase{"key case-insensitive in lookup", "[s]\ndebug = 1\n", "s", "DEBUG", "1"},
        LookupCase{"no end-of-line comment semicolon", "[s]\nport = 9852 ; remark\n", "s", "port",
                   "9852 ; remark"},
        LookupCase{"no end-of-line comment hash", "[s]\nurl = a#b\n", "s", "url", "a#b"},
        LookupCase{"comment lines", "# top\n; top\n\n[s]\n  # x = 1\n ;y = 2\na = 3\n", "s", "x",
                   none()},
        LookupCase{"continuation", "[s]\na = one\n  two\n\n   three\n\n\nb = 2\n", "s", "a",
                   "one\ntwo\n\nthree"},
        LookupCase{"key after continuation", "[s]\na = one\n  two\n\nb = 2\n", "s", "b", "2"},
        LookupCase{"continuation of empty value", "[s]\na =\n  x\n", "s", "a", "\nx"},
        LookupCase{"comment inside continuation", "[s]\na = one\n  # note\n  two\n", "s", "a",
                   "one\ntwo"},
        LookupCase{"continuation keeps separators", "[s]\na = x\n  b = c\n", "s", "a", "x\nb = c"},
        LookupCase{"continuation relative to key indent", "[s]\n  a = x\n  b = y\n", "s", "a", "x"},
        LookupCase{"deeper line after header is a key", "[s]\n    a = x\n", "s", "a", "x"},
        LookupCase{"CRLF line ends", "[s]\r\na = 1\r\nb = two\r\n  three\r\n", "s", "b",
                   "two\nthree"},
        LookupCase{"section names are case-sensitive", "[Server]\nport = 1\n", "server", "port",
                   none()},
        LookupCase{"header name is not trimmed", "[ s ]\na = 1\n", " s ", "a", "1"},
        LookupCase{"DEFAULT visible in sections", "[DEFAULT]\na = d\n[s]\n", "s", "a", "d"},
        LookupCase{"section overrides DEFAULT", "[DEFAULT]\na = d\n[s]\na = s\n", "s", "a", "s"},
        LookupCase{"DEFAULT merges", "[DEFAULT]\na = 1\n[s]\n[DEFAULT]\nb = 2\n", "s", "b", "2"},
        LookupCase{"missing section ignores DEFAULT", "[DEFAULT]\na = d\n", "nope", "a", none()},
        LookupCase{"DEFAULT reads defaults alone", "[DEFAULT]\na = d\n[s]\na = s\n", "DEFAULT", "a",
                   "d"},
        LookupCase{"lower-case default is an ordinary section", "[default]\na = 1\n[s]\n", "s", "a",
                   none()},
        LookupCase{"no trailing newline", "[s]\na = 1", "s", "a", "1"}),
    label_name<LookupCase>);

// DEFAULT is kept apart from the ordinary sections: it may appear several times, its blocks merge
// in order, and it never shows up in sections().
TEST(IniReader, SectionsKeepFileOrderWithoutDefault) {
    IniReader reader;
    reader.read_string("[b]\n[DEFAULT]\nx = 1\n[a]\n[c]\n[DEFAULT]\ny = 2\n");
    EXPECT_EQ(reader.sections(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(reader.has_section("a"));
    EXPECT_FALSE(reader.has_section("A"));
    // ASSERT rather than EXPECT, because the next line indexes the second entry and must not run
    // on a shorter list.
    ASSERT_EQ(reader.defaults().size(), 2u);
    EXPECT_EQ(reader.defaults()[1].first, "y");
}

// A second read merges into the first. A repeated section is an error within one text but not
// across two reads, where new values replace old ones and untouched keys stay.
TEST(IniReader, AnotherReadReplacesAndAddsKeys) {
    IniReader reader;
    reader.read_string("[s]\na = 1\nb = 2\n[t]\nx = 1\n");
    reader.read_string("[u]\n[s]\nb = 20\nc = 30\n");
    // "s" keeps its first position although the second text names it after "u"; only sections not
    // seen before are appended.
    EXPECT_EQ(reader.sections(), (std::vector<std::string>{"s", "t", "u"}));
    EXPECT_EQ(reader.get_raw("s", "a"), "1");
    EXPECT_EQ(reader.get_raw("s", "b"), "20");
    EXPECT_EQ(reader.get_raw("s", "c"), "30");
    EXPECT_EQ(reader.get_raw("t", "x"), "1");
}

// Where each value stands, as the reader itself splits the text: an indented line
// right after a section header is a key line; continuation lines (blank and comment
// lines between them included) belong to the value above.
TEST(IniReader, KeyLinesAreWhereTheReaderFoundEachValue) {
    using KL = IniReader::KeyLines;
    IniReader reader;
    std::vector<KL> lines;
    reader.read_string(
        "; comment\n[DEFAULT]\nKey = 1\n[db3]\n  password = xyz\n    more\n\n  # c\n    last\n"
        "  id = 3\nx: 4\r\n\n",
        "<test>", &lines);
    const std::vector<std::tuple<std::string, std::string, std::size_t, std::size_t>> expected = {
        {"DEFAULT", "key", 3, 3},
        {"db3", "password", 5, 9},
        {"db3", "id", 10, 10},
        {"db3", "x", 11, 11}};
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(std::tie(lines[i].section, lines[i].key, lines[i].first_line, lines[i].last_line),
                  expected[i])
            << i;
    }
    EXPECT_EQ(reader.get_raw("db3", "password"), "xyz\nmore\n\nlast");

    std::vector<KL> untouched = {KL{"s", "k", 1, 1}};
    EXPECT_THROW(reader.read_string("[s]\nk = 1\nk = 2\n", "<test>", &untouched), ConfigFileError);
    EXPECT_EQ(untouched.size(), 1u);
}

struct BadFileCase {
    const char* label;
    const char* text;
    const char* line;  // the line number the message must name
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.label; }

class IniStructureError : public testing::TestWithParam<BadFileCase> {};

// A read takes effect as a whole or not at all. Several rows are valid up to the bad line, so a
// reader that stored entries while parsing would leave traces of them behind.
TEST_P(IniStructureError, WholeTextRejectedAndReaderUnchanged) {
    const auto& c = GetParam();
    IniReader reader;
    // Known contents to compare against after the failed read.
    reader.read_string("[keep]\nk = v\n");
    try {
        reader.read_string(c.text, "cfg.ini");
        FAIL() << c.label << ": no error";
    } catch (const ConfigFileError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("cfg.ini: line ") + c.line),
                  std::string::npos)
            << c.label << ": " << e.what();
    }
    EXPECT_EQ(reader.sections(), std::vector<std::string>{"keep"}) << c.label;
    EXPECT_EQ(reader.get_raw("keep", "k"), "v") << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniStructureError,
    testing::Values(BadFileCase{"key before first header", "# ok\n\na = 1\n[s]\n", "3"},
                    BadFileCase{"indented key before first header", "  a = 1\n[s]\n", "1"},
                    BadFileCase{"line without separator", "[s]\na = 1\njunk\n", "3"},
                    BadFileCase{"section twice", "[server]\n[x]\n[server]\n", "3"},
                    BadFileCase{"key twice", "[s]\na = 1\nb = 2\nA = 3\n", "4"},
                    BadFileCase{"key twice across DEFAULT blocks",
                                "[DEFAULT]\na = 1\n[s]\n[DEFAULT]\na = 2\n", "5"},
                    BadFileCase{"empty key name", "[s]\n = v\n", "2"},
                    BadFileCase{"empty section name", "[]\n", "1"}),
    label_name<BadFileCase>);

// ---------------------------------------------------------------------------
// Percent signs

struct InterpolationCase {
    const char* label;
    const char* text;  // section [s]
    const char* key;
    const char* expected;  // nullptr: ConfigError
};

void PrintTo(const InterpolationCase& c, std::ostream* os) { *os << c.label; }

class IniInterpolation : public testing::TestWithParam<InterpolationCase> {};

TEST_P(IniInterpolation, Value) {
    const auto& c = GetParam();
    IniReader reader;
    reader.read_string(c.text);
    // A row with an expected text ends here; the rest of the body is for rows that must fail.
    if (c.expected) {
        EXPECT_EQ(reader.get("s", c.key), c.expected) << c.label;
        return;
    }
    try {
        (void)reader.get("s", c.key);
        FAIL() << c.label << ": no error";
    } catch (const ConfigError& e) {
        const std::string what = e.what();
        // The message names the key that was asked for, even when the fault sits elsewhere. In
        // "bad percent in referenced value" the stray percent is in "a", yet the text must contain
        // "[s] p".
        EXPECT_NE(what.find(std::string("[s] ") + c.key), std::string::npos)
            << c.label << ": " << what;
        // The raw value can be a password: it must not be echoed.
        EXPECT_EQ(what.find("secret"), std::string::npos) << c.label << ": " << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniInterpolation,
    testing::Values(
        InterpolationCase{"double percent", "[s]\np = 50%%\n", "p", "50%"},
        InterpolationCase{"reference in section", "[s]\na = x\np = <%(a)s>\n", "p", "<x>"},
        InterpolationCase{"reference to DEFAULT", "[DEFAULT]\nroot = /r\n[s]\np = %(root)s/b\n",
                          "p", "/r/b"},
        InterpolationCase{"reference name case-insensitive", "[s]\nName = n\np = %(NAME)s\n", "p",
                          "n"},
        InterpolationCase{"nested reference", "[s]\na = %(b)s%%\nb = %(c)s!\nc = 1\np = %(a)s\n",
                          "p", "1!%"},
        InterpolationCase{"DEFAULT value resolved in asking section",
                          "[DEFAULT]\nurl = https://%(host)s\nhost = d\n[s]\nhost = h\n", "url",
                          "https://h"},
        InterpolationCase{"single percent", "[s]\npassword = secret%1\n", "password", nullptr},
        InterpolationCase{"trailing percent", "[s]\npassword = secret%\n", "password", nullptr},
        InterpolationCase{"reference without s", "[s]\na = 1\np = secret%(a)\n", "p", nullptr},
        InterpolationCase{"reference with other letter", "[s]\na = 1\np = secret%(a)d\n", "p",
                          nullptr},
        InterpolationCase{"empty reference", "[s]\np = secret%()s\n", "p", nullptr},
        InterpolationCase{"missing reference", "[s]\np = secret%(nope)s\n", "p", nullptr},
        InterpolationCase{"bad percent in referenced value", "[s]\na = secret%\np = %(a)s\n", "p",
                          nullptr},
        InterpolationCase{"reference loop", "[s]\na = %(b)s\nb = %(a)s\np = %(a)s\n", "p", nullptr},
        InterpolationCase{"self reference", "[s]\np = secret%(p)s\n", "p", nullptr}),
    label_name<InterpolationCase>);

// ---------------------------------------------------------------------------
// Typed forms

TEST(ParseIniInt, AcceptedForms) {
    // Surrounding blanks and a plus sign are allowed, and leading zeros do not mean octal, so
    // "007" is 7. The last two rows are the exact ends of the 64-bit range.
    const std::vector<std::pair<const char*, std::int64_t>> cases = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-5", -5},
        {"  17\t", 17},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_ini_int(text, "s", "k"), expected) << text;
}

// The whole text has to be a decimal number: a valid start such as "4h" or "1 2" is not enough.
// Values one beyond either end of the range are errors and are not clamped.
TEST(ParseIniInt, RejectedFormsNameSectionAndKey) {
    for (const char* text :
         {"", " ", "4h", "abc", "1.5", "0x10", "1e3", "--1", "+", "1 2", "1_000",
          "9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
        try {
            // The section and key do not affect parsing; they are passed in so that the message
            // can name them.
            parse_ini_int(text, "server", "port");
            // ADD_FAILURE lets the loop go on to the remaining texts, where FAIL would leave the
            // test at the first one.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("[server] port"), std::string::npos) << e.what();
        }
    }
}

// Words match as a whole and in any case. Short forms such as "y" and "t" are rejected, and so are
// the empty text and numbers other than 0 and 1, so none of these silently turns into true or
// false.
TEST(ParseIniBool, Words) {
    for (const char* t : {"1", "yes", "YES", "true", "True", "on", "oN"})
        EXPECT_TRUE(parse_ini_bool(t, "s", "k")) << t;
    for (const char* f : {"0", "no", "No", "false", "FALSE", "off", "Off"})
        EXPECT_FALSE(parse_ini_bool(f, "s", "k")) << f;
    for (const char* bad : {"", "enabled", "y", "n", "2", "t", "yess"}) {
        try {
            parse_ini_bool(bad, "DEFAULT", "debug");
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("[DEFAULT] debug"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// Getters of single settings

TEST(ConfigGetters, MissingFileGivesDefaults) {
    TempDir dir;
    // The arguments are the settings file, the data folder and the executable's folder. The folder
    // exists but the file does not, which has to count as an empty configuration and not as an
    // error.
    Config config((dir / "absent.ini").string(), dir.str(), "/x/agent");
    EXPECT_FALSE(config.get_debug());
    EXPECT_EQ(config.get_connection_retry_timeout(), 5);
    EXPECT_EQ(config.get_update_interval(), 14400);
    EXPECT_EQ(config.get_update_url(), Config::DEFAULT_UPDATE_URL);
    EXPECT_EQ(config.get_version_url(), Config::DEFAULT_VERSION_URL);
    EXPECT_TRUE(config.get_update_wait());
    EXPECT_EQ(config.get_status_port(), 9854);
    EXPECT_EQ(config.get_status_key(), Config::DEFAULT_STATUS_KEY);
    EXPECT_EQ(config.get_varn_server_host(), Config::DEFAULT_SERVER_HOST);
    EXPECT_EQ(config.get_varn_server_port(), 9852);
    EXPECT_TRUE(config.get_verify_peer());
    // With no file there are no data sources either, so the three lists are empty and the calls do
    // not throw.
    EXPECT_TRUE(config.get_agent_sections().empty());
    EXPECT_TRUE(config.get_varn_connection_config().empty());
    EXPECT_TRUE(config.get_db_configs().empty());
}

// The numbers and booleans here all differ from the built-in ones, so a getter that ignored the
// file would be noticed. "Debug" also shows that key case does not matter at this level.
TEST(ConfigGetters, ValuesFromFile) {
    TempConfig t(
        "[DEFAULT]\n"
        "Debug = YES\n"
        "retry_timeout = 30\n"
        "update_url = https://u.example\n"
        "version_url = https://v.example/api/agent/version\n"
        "update_wait = off\n"
        "status_port = 10000\n"
        "status_key = k3y\n"
        "[server]\n"
        "host = srv.example\n"
        "port = 443\n"
        "verify_peer = False\n");
    // The reference points into t, so t has to outlive it. Being const, it also requires that the
    // getters can be called on a const Config.
    const Config& c = t.config();
    EXPECT_TRUE(c.get_debug());
    EXPECT_EQ(c.get_connection_retry_timeout(), 30);
    EXPECT_EQ(c.get_update_url(), "https://u.example");
    EXPECT_EQ(c.get_version_url(), "https://v.example/api/agent/version");
    EXPECT_FALSE(c.get_update_wait());
    EXPECT_EQ(c.get_status_port(), 10000);
    EXPECT_EQ(c.get_status_key(), "k3y");
    EXPECT_EQ(c.get_varn_server_host(), "srv.example");
    EXPECT_EQ(c.get_varn_server_port(), 443);
    EXPECT_FALSE(c.get_verify_peer());
}

TEST(ConfigGetters, UpdateInterval) {
    // There are two different fallbacks: a missing key gives 14400, while a key that is present
    // but zero or negative gives 86400. Merging them would break the last two rows.
    const std::vector<std::pair<const char*, std::int64_t>> cases = {
        {"[DEFAULT]\n", 14400},
        {"[DEFAULT]\nupdate_interval = 600\n", 600},
        {"[DEFAULT]\nupdate_interval = 0\n", 86400},
        {"[DEFAULT]\nupdate_interval = -5\n", 86400},
    };
    for (const auto& [text, expected] : cases) {
        TempConfig t(text);
        EXPECT_EQ(t.config().get_update_interval(), expected) << text;
    }
}

// Rule: the server section falls back to DEFAULT only when it exists.
TEST(ConfigGetters, ServerFallbacks) {
    struct Case {
        const char* text;
        std::int64_t port;
        bool verify_peer;
    };
    // Without a [server] section the DEFAULT port 1 is ignored and the built-in 9852 is used. An
    // empty [server] header is enough to let both DEFAULT values through. In the last row the
    // section's own port 2 wins, and verify_peer, set nowhere, stays true.
    for (const auto& c : {
             Case{"[DEFAULT]\nport = 1\nverify_peer = no\n", 9852, true},
             Case{"[DEFAULT]\nport = 1\nverify_peer = no\n[server]\n", 1, false},
             Case{"[DEFAULT]\nport = 1\n[server]\nport = 2\n", 2, true},
         }) {
        TempConfig t(c.text);
        EXPECT_EQ(t.config().get_varn_server_port(), c.port) << c.text;
        EXPECT_EQ(t.config().get_verify_peer(), c.verify_peer) << c.text;
    }
}

// A value of the wrong form fails even where a built-in default exists.
TEST(ConfigGetters, WrongFormsFailNamingSectionAndKey) {
    struct Case {
        const char* text;
        // Wraps the getter and drops its result, so that getters with different return types fit
        // in one table.
        std::function<void(const Config&)> call;
        const char* names;
    };
    // A key with an empty value counts as present, so "port =" fails instead of giving 9852. The
    // remark row fails because the reader keeps "; remark" as part of the value. status_key is
    // plain text and takes no number or word, but a lone percent sign still makes it fail.
    const std::vector<Case> cases = {
        {"[DEFAULT]\nupdate_interval = 4h\n", [](const Config& c) { c.get_update_interval(); },
         "[DEFAULT] update_interval"},
        {"[DEFAULT]\ndebug = enabled\n", [](const Config& c) { c.get_debug(); }, "[DEFAULT] debug"},
        {"[DEFAULT]\nretry_timeout = soon\n",
         [](const Config& c) { c.get_connection_retry_timeout(); }, "[DEFAULT] retry_timeout"},
        {"[DEFAULT]\nupdate_wait =\n", [](const Config& c) { c.get_update_wait(); },
         "[DEFAULT] update_wait"},
        {"[DEFAULT]\nstatus_port = 98 54\n", [](const Config& c) { c.get_status_port(); },
         "[DEFAULT] status_port"},
        {"[DEFAULT]\nstatus_key = 100%\n", [](const Config& c) { c.get_status_key(); },
         "[DEFAULT] status_key"},
        {"[server]\nport =\n", [](const Config& c) { c.get_varn_server_port(); }, "[server] port"},
        {"[server]\nport = 9852 ; remark\n", [](const Config& c) { c.get_varn_server_port(); },
         "[server] port"},
        {"[server]\nverify_peer = maybe\n", [](const Config& c) { c.get_verify_peer(); },
         "[server] verify_peer"},
        // Inherited from DEFAULT, still reported under the section asked for.
        {"[DEFAULT]\nport = x\n[server]\n", [](const Config& c) { c.get_varn_server_port(); },
         "[server] port"},
    };
    for (const auto& c : cases) {
        // Built outside the try block: a badly formed value must not stop construction and may
        // only fail once its getter is called.
        TempConfig t(c.text);
        try {
            c.call(t.config());
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
                << c.text << " -> " << e.what();
        }
        // Nothing is cached: it fails again.
        EXPECT_THROW(c.call(t.config()), ConfigError) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Data sources

TEST(ConfigDataSources, SelectionByLowerCaseDbPrefix) {
    // The prefix has to be "db" in lower case, so "DB1", "Db1" and "data" are left out, while a
    // section named just "db" is taken.
    TempConfig t(
        "[db1]\nid = 1\npassword = a\n"
        "[DB1]\nid = 2\npassword = b\n"
        "[db_main]\nid = 3\npassword = c\n"
        "[Db1]\nid = 4\npassword = d\n"
        "[data]\nid = 5\npassword = e\n"
        "[dbx]\nid = 6\npassword = f\n"
        "[db]\nid = 7\npassword = g\n"
        "[server]\n");
    EXPECT_EQ(t.config().get_agent_sections(),
              (std::vector<std::string>{"db1", "db_main", "dbx", "db"}));
    // Pairs of id and password, in file order.
    EXPECT_EQ(t.config().get_varn_connection_config(),
              (std::vector<ConnectionPair>{{1, "a"}, {3, "c"}, {6, "f"}, {7, "g"}}));
    const auto configs = t.config().get_db_configs();
    ASSERT_EQ(configs.size(), 4u);
    // The record's name is what follows the "db" prefix: "db_main" gives "_main", and "db" alone
    // gives an empty name.
    EXPECT_EQ(configs[0].second.name, "1");
    EXPECT_EQ(configs[1].second.name, "_main");
    EXPECT_EQ(configs[2].second.name, "x");
    EXPECT_EQ(configs[3].first, 7);
    EXPECT_EQ(configs[3].second.name, "");
}

// In a record an absent key is nullopt and raises no error, unlike in the single getters such as
// get_db_user, which throw for it.
TEST(ConfigDataSources, RecordsInheritDefaultsAndAbsentKeysAreNull) {
    TempConfig t(
        "[DEFAULT]\ndb_host = shared-host\n"
        "[db1]\nid = 1\npassword = p\ndb_user = sa\ndb_password = pw%%1\ndb_database = main\n"
        "[db2]\nid = 2\npassword = q\ndb_host = own-host\n");
    const auto configs = t.config().get_db_configs();
    ASSERT_EQ(configs.size(), 2u);
    const DbConfig& one = configs[0].second;
    EXPECT_EQ(configs[0].first, 1);
    // [db1] has no db_host of its own, so the DEFAULT one applies; [db2] overrides it.
    EXPECT_EQ(one.host, "shared-host");
    EXPECT_EQ(one.user, "sa");
    // Records hold resolved values, so the "%%" in the file arrives as a single "%".
    EXPECT_EQ(one.password, "pw%1");
    EXPECT_EQ(one.database, "main");
    const DbConfig& two = configs[1].second;
    EXPECT_EQ(two.host, "own-host");
    EXPECT_EQ(two.user, std::nullopt);
    EXPECT_EQ(two.password, std::nullopt);
    EXPECT_EQ(two.database, std::nullopt);
}

TEST(ConfigDataSources, SameIdTwice) {
    TempConfig t(
        "[db1]\nid = 7\npassword = a\ndb_host = h1\n"
        "[db2]\nid = 8\npassword = b\n"
        "[db3]\nid = 7\npassword = c\ndb_host = h3\n");
    // The connection list keeps both entries for id 7, since it does not merge by id. The records
    // below do merge.
    EXPECT_EQ(t.config().get_varn_connection_config(),
              (std::vector<ConnectionPair>{{7, "a"}, {8, "b"}, {7, "c"}}));
    const auto configs = t.config().get_db_configs();
    // db1 takes the first place with id 7 and db2 the second with id 8; db3 then has id 7 again
    // and replaces the first record, leaving two.
    ASSERT_EQ(configs.size(), 2u);
    // The later section wins, in the place where the id first appeared.
    EXPECT_EQ(configs[0].first, 7);
    EXPECT_EQ(configs[0].second.name, "3");
    EXPECT_EQ(configs[0].second.host, "h3");
    EXPECT_EQ(configs[1].first, 8);
}

TEST(ConfigDataSources, FreshMappingOnEveryCall) {
    TempConfig t("[db1]\nid = 1\npassword = p\ndb_password = secret\n");
    auto mine = t.config().get_db_configs();
    // Changes only the caller's result. Masking a password for display, for instance, must not
    // alter what the next call returns.
    mine[0].second.password = "***";
    EXPECT_EQ(t.config().get_db_configs()[0].second.password, "secret");
}

TEST(ConfigDataSources, FailuresNameSectionAndKey) {
    struct Case {
        const char* text;
        std::function<void(const Config&)> call;
        const char* names;
    };
    // Both calls visit the selected sections, so a single bad one makes the whole call throw and
    // no partial list comes back.
    const auto pairs = [](const Config& c) { c.get_varn_connection_config(); };
    const auto records = [](const Config& c) { c.get_db_configs(); };
    // A missing or malformed id fails for pairs and records alike. The single getters throw for
    // keys that a record would leave as nullopt. The last row asks for a section that does not
    // exist, and the message still names it as "[db9] id".
    const std::vector<Case> cases = {
        {"[db1]\npassword = p\n", pairs, "[db1] id"},
        {"[db1]\npassword = p\n", records, "[db1] id"},
        {"[db1]\nid = 1\n", pairs, "[db1] password"},
        {"[db1]\nid = one\npassword = p\n", pairs, "[db1] id"},
        {"[db1]\nid = one\npassword = p\n", records, "[db1] id"},
        {"[db1]\nid = 1\npassword = 100%sure\n", pairs, "[db1] password"},
        {"[db1]\nid = 1\npassword = p\ndb_password = 5%\n", records, "[db1] db_password"},
        {"[db1]\nid = 1\n", [](const Config& c) { c.get_db_host("db1"); }, "[db1] db_host"},
        {"[db1]\nid = 1\n", [](const Config& c) { c.get_db_user("db1"); }, "[db1] db_user"},
        {"[db1]\nid = 1\n", [](const Config& c) { c.get_db_password("db1"); }, "[db1] db_password"},
        {"[db1]\nid = 1\n", [](const Config& c) { c.get_db_database("db1"); }, "[db1] db_database"},
        {"[db1]\nid = 1\n", [](const Config& c) { c.get_agent_id("db9"); }, "[db9] id"},
    };
    for (const auto& c : cases) {
        TempConfig t(c.text);
        try {
            c.call(t.config());
            ADD_FAILURE() << "no error for " << c.text << " (" << c.names << ")";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos)
                << c.text << " -> " << e.what();
        }
    }
}

TEST(ConfigDataSources, SingleSectionGetters) {
    // Covers values that are easy to mishandle: a negative id, a password with a blank inside it,
    // and a db_host that comes only from DEFAULT.
    TempConfig t(
        "[DEFAULT]\ndb_host = h\n"
        "[db1]\nid = -3\npassword = p w\ndb_user = u\ndb_password = x\ndb_database = d\n");
    const Config& c = t.config();
    EXPECT_EQ(c.get_agent_id("db1"), -3);
    EXPECT_EQ(c.get_agent_password("db1"), "p w");
    EXPECT_EQ(c.get_db_host("db1"), "h");
    EXPECT_EQ(c.get_db_user("db1"), "u");
    EXPECT_EQ(c.get_db_password("db1"), "x");
    EXPECT_EQ(c.get_db_database("db1"), "d");
}

// ---------------------------------------------------------------------------
// The file as a whole

TEST(ConfigFile, UnreadableFilesFailConstruction) {
    // Faults of the file as a whole, in structure or in encoding. The byte 0xE9 needs continuation
    // bytes after it to be UTF-8, C0 AF is a two-byte form of the one-byte "/", and ED A0 80
    // encodes the surrogate U+D800. The decoder has to refuse these and not pass them on or
    // replace them.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"second server section", "[server]\nport = 1\n[server]\nhost = h\n"},
        {"Latin-1 byte", "[db1]\nid = 1\npassword = caf\xE9\n"},
        {"truncated UTF-8 sequence", "[db1]\npassword = \xC3"},
        {"overlong UTF-8", "[s]\na = \xC0\xAF\n"},
        {"UTF-8 encoded surrogate", "[s]\na = \xED\xA0\x80\n"},
        {"text before first header", "hello\n[s]\n"},
    };
    for (const auto& [label, text] : cases) {
        TempDir dir;
        test::write_file(dir / "config.ini", text);
        // These faults surface in the constructor as ConfigFileError, so no Config object comes
        // into being. A bad single value is different and shows only when it is read.
        EXPECT_THROW(Config((dir / "config.ini").string(), dir.str(), "/x"), ConfigFileError)
            << label;
    }
}

TEST(ConfigFile, Utf8TextAndByteOrderMark) {
    // The byte order mark has to be skipped, or the first line would not start with "[". The
    // password then holds sequences of two, three and four bytes, which must come back unchanged.
    TempConfig t("\xEF\xBB\xBF[db1]\nid = 1\npassword = p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\n");
    EXPECT_EQ(t.config().get_agent_password("db1"), "p\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// A folder at the file's path is treated like a missing file: construction succeeds and the
// built-in values apply.
TEST(ConfigFile, FolderInPlaceOfFileIsEmpty) {
    TempDir dir;
    std::filesystem::create_directory(dir / "config.ini");
    Config config((dir / "config.ini").string(), dir.str(), "/x");
    EXPECT_TRUE(config.get_agent_sections().empty());
    EXPECT_EQ(config.get_varn_server_port(), 9852);
}

// Reload reads the new text over the old contents, by the same merging that IniReader does on a
// second read. Dropping a line from the file therefore does not drop its setting: host stays "h"
// and db1 stays listed, although the new text has neither.
TEST(ConfigFile, ReloadReplacesAndAddsButRemovesNothing) {
    TempConfig t("[server]\nport = 1\nhost = h\n[db1]\nid = 1\npassword = p\n");
    // Changes the file on disk only; the Config object does not notice until reload().
    t.rewrite("[server]\nport = 2\n[db2]\nid = 2\npassword = q\n");
    EXPECT_EQ(t.config().get_varn_server_port(), 1);  // read once, at construction
    t.config().reload();
    EXPECT_EQ(t.config().get_varn_server_port(), 2);
    EXPECT_EQ(t.config().get_varn_server_host(), "h");
    EXPECT_EQ(t.config().get_agent_sections(), (std::vector<std::string>{"db1", "db2"}));
}

// ---------------------------------------------------------------------------
// Paths

TEST(ConfigPaths, DerivedFromDataAndExecutableFolders) {
    const std::string sep(1, platform::path_separator());
    // The paths are put together as text, so neither folder has to exist, and the missing
    // "none.ini" merely gives an empty configuration.
    Config c("none.ini", "D" + sep + "Agent", "I" + sep + "agent");
    EXPECT_EQ(c.get_config_path(), "D" + sep + "Agent");
    EXPECT_EQ(c.get_log_path(), "D" + sep + "Agent" + sep + "agent.log");
    EXPECT_EQ(c.get_log_path("monitor"), "D" + sep + "Agent" + sep + "monitor.log");
    // Program folders are siblings of the executable's folder, reached through "..". That step is
    // left in the result and not folded away, so the comparison expects it literally.
    EXPECT_EQ(c.get_program_dir(), "I" + sep + "agent" + sep + ".." + sep + "agent");
    EXPECT_EQ(c.get_program_dir("monitor"), "I" + sep + "agent" + sep + ".." + sep + "monitor");
    EXPECT_EQ(c.get_ca_bundle_path(), "I" + sep + "agent" + sep + ".." + sep + "ca-bundle.crt");
}

TEST(ConfigPaths, DefaultConstructorReadsConfigIniInDataFolder) {
    TempDir profile;
    // Has to come before c, because the default constructor takes the data folder from this
    // variable.
    test::ScopedEnv env("ALLUSERSPROFILE", profile.str().c_str());
    const auto data = profile / "Talvero" / "Agent";
    test::write_file(data / "config.ini", "[server]\nport = 1234\n");
    Config c;
    EXPECT_EQ(c.get_config_path(), data.string());
    EXPECT_EQ(c.file_path(), (data / "config.ini").string());
    // 1234 differs from the built-in 9852, which proves that the file in the profile folder was
    // read.
    EXPECT_EQ(c.get_varn_server_port(), 1234);
    EXPECT_EQ(c.get_log_path("monitor"), (data / "monitor.log").string());
    // The bundle is located from the running executable and not from the profile folder, so the
    // expected path is built from executable_dir().
    EXPECT_EQ(c.get_ca_bundle_path(),
              platform::join_path(platform::join_path(platform::executable_dir(), ".."),
                                  "ca-bundle.crt"));
}

}  // namespace
}  // namespace courier
