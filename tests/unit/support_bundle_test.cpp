// The support bundle's parts that keep secrets out of it: the archive file that is
// never written through something already at its path, the masking of secrets in
// any text, and config.ini as the programs read it, without its secrets.
#include "config_app/diagnose/support_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace courier {
namespace {

namespace fs = std::filesystem;

// ---- the archive file ------------------------------------------------------------

TEST(BundleArchive, IsCreatedNewAndNeverThroughWhatIsAtItsPath) {
    // Each case places its own obstacle through a plain function pointer, so the lambdas below
    // can't capture anything and get both paths as arguments.
    struct Case {
        const char* name;
        // Puts something at `path`; `target` is where a link points.
        void (*place)(const fs::path& path, const fs::path& target);
    };
    const Case cases[] = {
        {"regular file",
         [](const fs::path& path, const fs::path&) { test::write_file(path, "old"); }},
        {"link to nothing",
         [](const fs::path& path, const fs::path& target) { fs::create_symlink(target, path); }},
        {"link to a file",
         [](const fs::path& path, const fs::path& target) {
             // The target gets its content before the link is made, so this is the one case where
             // the link leads to a real file that a careless write could overwrite.
             test::write_file(target, "old");
             fs::create_symlink(target, path);
         }},
        {"link to a link to nothing",
         [](const fs::path& path, const fs::path& target) {
             // Builds a chain of two links, path to path.hop to target, where target does not
             // exist. Looking only one link deep would find something at path.hop, although the
             // chain as a whole leads nowhere.
             fs::create_symlink(target, path.string() + ".hop");
             fs::create_symlink(path.string() + ".hop", path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so what one case places at these two names can't make the
        // next one fail or pass.
        test::TempDir dir;
        const fs::path path = dir / "support.tar.gz";
        const fs::path target = dir / "elsewhere";
        c.place(path, target);
        // Taken before the writer runs, because the check after it compares against this. It is
        // true only for the link to a file; in the other cases nothing is at target yet.
        const bool target_existed = fs::exists(target);
        // The refusal may come from the constructor, add() or finish(), as all three are inside
        // the try. ADD_FAILURE does not leave the test, so the checks on the files below run even
        // when the archive was wrongly written.
        try {
            bundle::TarGzWriter writer(path.string());
            writer.add("courier-support/x", "content");
            writer.finish();
            ADD_FAILURE() << "the archive was written";
        } catch (const bundle::BundleError& e) {
            EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
        }
        // Opening a dangling link for writing would normally create its target, which shows here
        // as false turning into true.
        EXPECT_EQ(fs::exists(target), target_existed);
        if (target_existed) {
            EXPECT_EQ(test::read_file(target), "old");
        }
        // symlink_status looks at the path itself without following it, so only the regular file
        // case enters here. With fs::status the link to a file would count as regular too.
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(test::read_file(path), "old");
        }
    }

    // A free name is created and written.
    test::TempDir dir;
    const fs::path path = dir / "support.tar.gz";
    bundle::TarGzWriter writer(path.string());
    writer.add("courier-support/x", "content");
    writer.finish();
    // Shows that the refusals above come from what was at the path, and not from a writer that
    // always fails. The writer is still in scope here, so finish() alone has to have put the
    // archive on disk.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_GT(fs::file_size(path), 20u);
}

// ---- masking -----------------------------------------------------------------------

TEST(BundleScrub, EveryFormOfEverySecretGoesWhole) {
    // The order of secrets is part of a case: the result must not depend on which one is listed
    // first.
    struct Case {
        const char* name;
        std::vector<std::string> secrets;
        std::string text;
        std::string expected;
    };
    // Overlapping matches have to be masked as one stretch of text. Replacing "abcd" first would
    // turn "abcdEFGH-long-secret" into "********EFGH-long-secret" and leave the rest readable. In
    // "xx-secret-1-yy" the two secrets share "secret-1", and the whole gives one mask. Matches
    // that touch also merge, so "abcdabcd" becomes a single mask, while "abcd-abcd" keeps its dash
    // and gets two. Matching is case sensitive: "ABCD" stays.
    const Case cases[] = {
        {"one secret inside another, the short one first",
         {"abcd", "abcdEFGH-long-secret"},
         "login abcdEFGH-long-secret then abcd.",
         "login ******** then ********."},
        {"one secret inside another, the long one first",
         {"abcdEFGH-long-secret", "abcd"},
         "login abcdEFGH-long-secret then abcd.",
         "login ******** then ********."},
        {"a secret that ends inside another one",
         {"xx-secret-1", "secret-1-yy"},
         "[xx-secret-1-yy] [secret-1-yy] [xx-secret-1]",
         "[********] [********] [********]"},
        {"a secret in the middle of a longer one", {"1234", "ab1234cd"}, "ab1234cd", "********"},
        {"one form of a secret holds another secret",
         {"quote\"inside", "\\\"insi"},
         R"({"password": "quote\"inside"})",
         R"({"password": "********"})"},
        {"as written, as JSON escapes it in both forms, with percent signs doubled",
         {"p\xc3\xa4ss\"w%rd"},
         "a p\xc3\xa4ss\"w%rd b p\\u00e4ss\\\"w%rd c p\xc3\xa4ss\\\"w%rd d p\xc3\xa4ss\"w%%rd",
         "a ******** b ******** c ******** d ********"},
        {"back slashes",
         {"C:\\secret\\dir"},
         R"(path "C:\\secret\\dir" or C:\secret\dir)",
         R"(path "********" or ********)"},
        {"repeated and adjacent", {"abcd"}, "abcdabcd abcd-abcd", "******** ********-********"},
        {"nothing to find", {"abcd"}, "abc bcd ABCD", "abc bcd ABCD"},
        {"no secrets", {}, "abcd", "abcd"},
        {"empty text", {"abcd"}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bundle::scrub(c.text, c.secrets), c.expected);
    }
}

TEST(BundleScrub, ManyOccurrencesInALogTailAllGo) {
    // A short secret on every line of a log tail as large as the bundle takes.
    std::string log;
    std::size_t lines = 0;
    // Each line is 55 bytes, so the margin of 64 keeps the log below the limit after the last
    // append.
    while (log.size() + 64 < bundle::LOG_TAIL_BYTES) {
        log += "2026-12-16 10:00:00,000 DEBUG key abcd, abcd and abcd\r\n";
        ++lines;
    }
    const std::string out = bundle::scrub(log, {"abcd"});
    EXPECT_EQ(out.find("abcd"), std::string::npos);
    // Each four-character secret becomes an eight-character mask, so a line with three of them
    // grows by 12. The exact size also shows that no other text was dropped or added.
    EXPECT_EQ(out.size(), log.size() + lines * 3 * 4);
}

// ---- config.ini --------------------------------------------------------------------

// config.ini as the bundle holds it.
std::string bundled_config(const std::string& ini) {
    // The secrets are collected from the original text, since the redacted one no longer holds
    // them. Redaction works on the settings themselves; the scrub then removes the same values
    // wherever else they are written, such as in a setting that a password refers to.
    return bundle::scrub(bundle::redact_config(ini), bundle::secrets_of_config(ini));
}

TEST(BundleConfig, NoValueThatTheProgramsReadAsASecretStays) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> secrets;  // none of them may stay
        std::vector<std::string> kept;     // lines that stay as they are
    };
    // In the reference case, password reads as "ref-secret-41-x", so the value of base must go
    // although its key names no secret. A blank line does not end a continued value: "third" still
    // belongs to the password, while "port = 5" starts a new setting. In the refused file the
    // repeated id makes even harmless values go, and the check looks for "= 1" because a bare "1"
    // also occurs in the kept header "[db1]".
    const Case cases[] = {
        {"indented key line right after a section header",
         "[db3]\n  password = xyz\nid = 3\n",
         {"xyz"},
         {"[db3]", "id = 3", "  password = ********"}},
        {"indented key lines everywhere",
         "[DEFAULT]\n\tstatus_key = k1y\n[db1]\n id = 1\n  db_password = pw9\n",
         {"k1y", "pw9"},
         {" id = 1"}},
        // The programs read this line as part of the value above it: it goes all the same.
        {"a secret key line inside another value",
         "[db1]\nhost = h\n  password = pw8\n",
         {"pw8"},
         {"host = h", "  password = ********"}},
        {"continuation lines of a secret",
         "[db1]\nid = 1\npassword = first\n    second-part\n\n    third\nport = 5\n",
         {"first", "second-part", "third"},
         {"id = 1", "port = 5", "password = ********"}},
        {"keys in any case, either separator",
         "[DEFAULT]\nStatus_Key: k9\n[db2]\nPASSWORD=q7\nDb_Password :z5\n",
         {"k9", "q7", "z5"},
         {"[db2]"}},
        {"a value the programs read through a reference or with percent signs",
         "[DEFAULT]\nbase = ref-secret-41\n[db1]\npassword = %(base)s-x\ndb_password = 50%%off\n",
         {"ref-secret-41", "50%off", "50%%off"},
         {"password = ********"}},
        {"a comment that holds an old password",
         "[db1]\n; password = old-secret-7\n  # password = old-secret-8\npassword = new\n",
         {"old-secret-7", "old-secret-8", "new"},
         {"; (comment removed)"}},
        {"byte order mark and CRLF line ends",
         "\xEF\xBB\xBF[db1]\r\n  password = crlf\r\nid = 1\r\n",
         {"crlf"},
         {"id = 1"}},
        // The programs refuse the file: every value goes.
        {"a file the programs refuse",
         "[db1]\nid = 1\nid = 2\n  password = dup\nhost = h\n",
         {"dup", "= 1", "= 2", "= h"},
         {"[db1]"}},
        {"a file the programs refuse, with a continuation first",
         "  password = early\n[db1]\n",
         {"early"},
         {"[db1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines are looked for between line ends.
        const std::string out = "\n" + bundled_config(c.ini);
        // This is a plain substring search over the whole output, so a test secret must not occur
        // in a key, header or kept value. That is why one is "k1y" and not "key".
        for (const auto& secret : c.secrets)
            EXPECT_EQ(out.find(secret), std::string::npos) << "'" << secret << "' in\n" << out;
        // The match needs a bare newline on both sides. For the CRLF case this means that lines
        // come out with LF alone, and a kept last line must still have its line end.
        for (const auto& line : c.kept)
            EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line << " not in\n"
                                                                       << out;
    }
}

TEST(BundleConfig, SettingsThatAreNotSecretStayAsWritten) {
    // The indented db_user line continues the value of db_host when the file is read. Neither is
    // secret, so it must come out with its indentation, and the blank line must stay too.
    const std::string ini =
        "[DEFAULT]\nstatus_port = 9999\nstatus_key = k-secret\n\n[server]\nhost = h.example\n"
        "[db1]\nid = 1\npassword = p-secret\ndb_host = local\n  db_user = sa\n";
    EXPECT_EQ(bundled_config(ini),
              "[DEFAULT]\nstatus_port = 9999\nstatus_key = ********\n\n[server]\nhost = "
              "h.example\n[db1]\nid = 1\npassword = ********\ndb_host = local\n  db_user = sa\n");
}

TEST(BundleConfig, SecretsAreFoundAsWrittenAndAsRead) {
    // The password spans two lines and refers to base, so as written it is "%(base)s/one\nmore"
    // and as read "shared-17/one\nmore", both without the indentation. "shared-17" and "more" are
    // expected on their own as well, because either can appear without the rest of the value. The
    // doubled percent sign gives "two%%2" as written and "two%2" as read.
    const std::string ini =
        "[DEFAULT]\nbase = shared-17\n[db1]\nid = 1\npassword = %(base)s/one\n  more\n"
        "[db2]\n  db_password = two%%2\n";
    const auto secrets = bundle::secrets_of_config(ini);
    for (const char* expected :
         {"%(base)s/one\nmore", "shared-17/one\nmore", "shared-17", "two%%2", "two%2", "more"}) {
        // Only presence is checked, so further entries and another order are fine.
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), expected), secrets.end()) << expected;
    }
}

}  // namespace
}  // namespace courier
