// The check every test folder goes through before removal: configured secrets must not
// appear in the logs left there.
#include "secret_scan.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_util.h"

namespace courier::test {
namespace {

class SecretScanTest : public ::testing::Test {
protected:
    // Leaves nothing for TempDir's own scan to find.
    void TearDown() override { std::filesystem::remove_all(dir / "logs"); }
    TempDir dir;
};

TEST_F(SecretScanTest, FindsEverySecretKindInLogsButNotShortValues) {
    write_file(dir / "config.ini",
               "[DEFAULT]\nstatus_key = key-in-default\n\n[db1]\nid = 1\nPassword = pw-one-long\n"
               "db_password = dbpw-xyz\nhost = host-not-secret\n\n[db2]\nid = 2\npassword = abc\n");
    struct Case {
        const char* file;
        const char* content;
        bool found;
    } cases[] = {
        {"logs/agent.log", "connected with key-in-default\n", true},
        {"logs/agent.log", "sending pw-one-long\n", true},
        {"logs/monitor.log", "db dbpw-xyz\n", true},
        {"logs/run.out", "pw-one-long", true},
        {"logs/agent.log", "host-not-secret, abc, ********\n", false},
        {"logs/notes.txt", "pw-one-long", false},  // not a log or an output file
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "logs");
        write_file(dir / c.file, c.content);
        const auto findings = find_secrets_in_logs(dir.path());
        EXPECT_EQ(!findings.empty(), c.found) << c.file << ": " << c.content;
        for (const auto& f : findings) {
            // The report names the file but never repeats the secret.
            EXPECT_EQ(f.find("pw-one-long"), std::string::npos);
            EXPECT_NE(f.find(c.file), std::string::npos);
        }
    }
}

TEST_F(SecretScanTest, ReadsSecretsFromFilesTheIniReaderRefuses) {
    // A structure error (a key before any section header) still names its secrets.
    write_file(dir / "sub" / "config.ini", "password = broken-file-pw\n[db1\n");
    EXPECT_EQ(configured_secrets(dir.path()), std::vector<std::string>{"broken-file-pw"});
    write_file(dir / "logs" / "x.log", "broken-file-pw");
    EXPECT_EQ(find_secrets_in_logs(dir.path()).size(), 1u);
}

TEST(SecretScanHook, TempDirFailsTheTestWhenItsLogsHoldASecret) {
    EXPECT_NONFATAL_FAILURE(
        {
            TempDir leaking;
            write_file(leaking / "config.ini", "[db1]\nid = 1\npassword = leaked-pw\n");
            write_file(leaking / "agent.log", "INFO connecting with leaked-pw\n");
        },
        "holds a configured secret");
}

}  // namespace
}  // namespace courier::test
