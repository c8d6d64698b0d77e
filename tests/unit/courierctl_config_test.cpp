// Runs the built courierctl on sample files and checks its output and exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_util.h"
#include "test_util.h"

namespace courier {
namespace {

using nlohmann::ordered_json;
using test::ProcessResult;
using test::run_process;
using test::TempDir;

// The macro and the text are joined as adjacent literals, so COURIER_BIN_DIR must expand to a
// quoted string, not to an expression.
const std::string CTL = COURIER_BIN_DIR "/courierctl";

// GoogleTest builds a new fixture object for each test, so a config.ini written in one test's dir_
// is never the one another test reads.
class CourierctlConfig : public testing::Test {
  protected:
    // Writes text to a file and runs "courierctl config --file FILE" plus extra arguments.
    ProcessResult run_on(std::string_view text, std::vector<std::string> extra = {}) {
        // UnreadableFileIsExitTwo searches stderr for this file name, so renaming it here means
        // changing that check too.
        const auto file = dir_ / "config.ini";
        test::write_file(file, text);
        std::vector<std::string> argv{CTL, "config", "--file", file.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_process(argv);
    }

    // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. Empty
    // output therefore goes on to ordered_json::parse, which throws and fails the test that way.
    // The ordered type keeps members as printed, which the name order check relies on.
    static ordered_json parse(const ProcessResult& r) {
        EXPECT_FALSE(r.out.empty()) << r.err;
        // The first newline must also be the last character: "{}\n" has it at 2 and a size of 3.
        // For empty output both sides wrap to the same largest value, so only the check above
        // reports that case.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line expected: " << r.out;
        return ordered_json::parse(r.out);
    }

    TempDir dir_;
};

constexpr const char* FULL =
    "[DEFAULT]\n"
    "debug = yes\n"
    "retry_timeout = 9\n"
    "update_interval = 0\n"
    "status_key = k\xC3\xA9y\n"  // 3 characters, 4 bytes
    "[server]\n"
    "host = srv.example\n"
    "port = 4433\n"
    "proxy = http://proxy.corp:3128\n"
    "proxy_user = svc-courier\n"
    "proxy_password = pr0xy-s3cret\n"
    "[db1]\n"
    "id = 7\n"
    "password = p\xE2\x82\xAC%%\n"  // 3 characters
    "db_host = h\n"
    "[db2]\n"
    "id = 8\n"
    "password = secret\n"
    "db_user = sa\n"
    "db_password = dbpass\n"
    "db_database = main\n";

TEST_F(CourierctlConfig, EveryGetterInOrderWithSecretsMasked) {
    const auto r = run_on(FULL);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto j = parse(r);

    std::vector<std::string> names;
    for (const auto& [name, value] : j.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "get_debug", "get_connection_retry_timeout", "get_update_interval",
                         "get_update_url", "get_version_url", "get_update_wait", "get_status_port",
                         "get_status_key", "get_varn_server_host", "get_varn_server_port",
                         "get_verify_peer", "get_proxy", "get_proxy_user", "get_proxy_password",
                         "get_agent_sections", "get_varn_connection_config",
                         "get_db_configs", "get_config_path", "get_log_path", "get_program_dir",
                         "get_ca_bundle_path", "file_encoding"}));
    EXPECT_EQ(j["file_encoding"], "UTF-8");

    EXPECT_EQ(j["get_debug"], true);
    EXPECT_EQ(j["get_connection_retry_timeout"], 9);
    EXPECT_EQ(j["get_update_interval"], 86400);
    EXPECT_EQ(j["get_update_wait"], true);
    EXPECT_EQ(j["get_status_port"], 9854);
    EXPECT_EQ(j["get_status_key"], "***");
    EXPECT_EQ(j["get_varn_server_host"], "srv.example");
    EXPECT_EQ(j["get_varn_server_port"], 4433);
    EXPECT_EQ(j["get_verify_peer"], true);
    EXPECT_EQ(j["get_proxy"], "http://proxy.corp:3128");
    EXPECT_EQ(j["get_proxy_user"], "svc-courier");
    EXPECT_EQ(j["get_proxy_password"], "************");
    EXPECT_EQ(r.out.find("pr0xy-s3cret"), std::string::npos);
    EXPECT_EQ(j["get_agent_sections"], ordered_json::parse(R"(["db1", "db2"])"));
    EXPECT_EQ(j["get_varn_connection_config"],
              ordered_json::parse(R"([[7, "***"], [8, "******"]])"));
    // Exact text: member order inside the records and null for absent keys.
    EXPECT_NE(r.out.find(R"("get_db_configs": {"7": {"name": "1", "host": "h", "user": null, )"
                         R"("password": null, "database": null}, "8": {"name": "2", )"
                         R"("host": null, "user": "sa", "password": "******", )"
                         R"("database": "main"}})"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos);
    EXPECT_EQ(r.out.find("dbpass"), std::string::npos);

    const std::string bin = COURIER_BIN_DIR;
    EXPECT_EQ(j["get_program_dir"], bin + "/../agent");
    EXPECT_EQ(j["get_ca_bundle_path"], bin + "/../ca-bundle.crt");
}

TEST_F(CourierctlConfig, ShowSecrets) {
    const auto r = run_on(FULL, {"--show-secrets"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = parse(r);
    EXPECT_EQ(j["get_status_key"], "k\xC3\xA9y");
    EXPECT_EQ(j["get_varn_connection_config"][0][1], "p\xE2\x82\xAC%");
    EXPECT_EQ(j["get_varn_connection_config"][1][1], "secret");
    EXPECT_EQ(j["get_db_configs"]["8"]["password"], "dbpass");
    EXPECT_EQ(j["get_proxy_password"], "pr0xy-s3cret");
}

// Three separate faults, a number with a unit, an empty port and a section without id, must give
// exit status 1 and still leave a complete JSON line.
TEST_F(CourierctlConfig, FailingGettersBecomeErrorMembers) {
    const auto r = run_on(
        "[DEFAULT]\nupdate_interval = 4h\n"
        "[server]\nport =\n"
        "[db1]\npassword = x\n");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto j = parse(r);
    // Accepts only an object whose sole member is "error". Otherwise it returns a text without the
    // searched key name, so the checks below fail instead of throwing. Since j is const, j[name]
    // adds nothing and the name must exist in the output.
    const auto error_of = [&](const char* name) -> std::string {
        const auto& m = j[name];
        if (!m.is_object() || !m.contains("error") || m.size() != 1) return "<no error>";
        return m["error"].get<std::string>();
    };
    EXPECT_NE(error_of("get_update_interval").find("[DEFAULT] update_interval"), std::string::npos);
    EXPECT_NE(error_of("get_varn_server_port").find("[server] port"), std::string::npos);
    EXPECT_NE(error_of("get_varn_connection_config").find("[db1] id"), std::string::npos);
    // Both getters use the id of a section, so one absent id fails both, while get_agent_sections
    // still lists db1.
    EXPECT_NE(error_of("get_db_configs").find("[db1] id"), std::string::npos);
    // The rest still reads.
    EXPECT_EQ(j["get_connection_retry_timeout"], 5);
    EXPECT_EQ(j["get_agent_sections"], ordered_json::parse(R"(["db1"])"));
}

TEST_F(CourierctlConfig, UnreadableFileIsExitTwo) {
    // The texts are a repeated section, a byte that is not valid UTF-8, and a line before the
    // first section. These stop the whole read, so stdout stays empty instead of carrying error
    // members.
    for (const char* text : {"[server]\n[server]\n", "[s]\na = \xFF\n", "stray\n[s]\n"}) {
        const auto r = run_on(text);
        EXPECT_EQ(r.exit_code, 2) << text;
        EXPECT_EQ(r.out, "") << text;
        EXPECT_NE(r.err.find("config.ini"), std::string::npos) << r.err;
    }
}

TEST_F(CourierctlConfig, MissingFileGivesDefaults) {
    // Calls run_process directly because run_on would create the file.
    const auto r = run_process({CTL, "config", "--file", (dir_ / "none.ini").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = parse(r);
    EXPECT_EQ(j["get_varn_server_port"], 9852);
    EXPECT_EQ(j["get_update_interval"], 14400);
    // Passes for stars of whatever number, and for an empty string, so the length of the default
    // key is left open.
    EXPECT_EQ(j["get_status_key"].get<std::string>().find_first_not_of('*'), std::string::npos);
    EXPECT_EQ(j["get_agent_sections"], ordered_json::array());
    EXPECT_EQ(j["get_db_configs"], ordered_json::object());
}

TEST_F(CourierctlConfig, DefaultFileInDataFolder) {
    const auto data = dir_ / "Talvero" / "Agent";
    test::write_file(data / "config.ini", "[server]\nport = 1\n");
    // Without --file the path is derived from ALLUSERSPROFILE, which is pointed at the temporary
    // folder. Port 1 differs from the default 9852, which proves that this file was read.
    const auto r = run_process({CTL, "config"}, {{"ALLUSERSPROFILE", dir_.str()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = parse(r);
    EXPECT_EQ(j["get_varn_server_port"], 1);
    // This getter gives the folder, not the path of config.ini.
    EXPECT_EQ(j["get_config_path"], data.string());
    EXPECT_EQ(j["get_log_path"], (data / "agent.log").string());
}

TEST(Courierctl, UsageAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool usage_on_stdout;
    };
    for (const auto& c : std::vector<Case>{
             {{}, 2, false},
             {{"bogus"}, 2, false},
             {{"config", "--bogus"}, 2, false},
             {{"config", "--file"}, 2, false},
             {{"--help"}, 0, true},
             {{"config", "--help"}, 0, true},
         }) {
        std::vector<std::string> argv{CTL};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_process(argv);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << label;
        // Requested help belongs on stdout with status 0, while a usage error prints the same text
        // on stderr with status 2 and keeps stdout empty for callers that pipe it.
        const std::string& where = c.usage_on_stdout ? r.out : r.err;
        EXPECT_NE(where.find("usage: courierctl"), std::string::npos) << label << where;
        if (!c.usage_on_stdout) {
            EXPECT_EQ(r.out, "") << label;
        }
    }
}

}  // namespace
}  // namespace courier
