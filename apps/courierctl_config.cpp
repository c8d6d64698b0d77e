// courierctl config: every setting as the programs would read it, one JSON object.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "courierctl_commands.h"
#include "service/config.h"
#include "service/json_text.h"

namespace {

// The exit statuses listed here are a contract with run_config_command: 1 comes from Printer::ok()
// or a failed flush, 2 from argument errors and from a Config that cannot be built.
constexpr const char* CONFIG_USAGE =
    "usage: courierctl config [--file PATH] [--show-secrets]\n"
    "\n"
    "Prints one JSON object with a member per configuration getter: its value, or\n"
    "{\"error\": TEXT} when it cannot be read, then \"file_encoding\": the encoding\n"
    "the file was read in (null when there is no file). Passwords (the proxy's too)\n"
    "and the status key are shown as asterisks unless --show-secrets is given.\n"
    "\n"
    "  --file PATH      read PATH instead of config.ini in the data folder\n"
    "  --show-secrets   print passwords and the status key in clear\n"
    "\n"
    "Exit status: 0 all settings readable, 1 some setting unreadable,\n"
    "2 the file as a whole unreadable or a usage error.\n";

using courier::Config;
using courier::json::Writer;

// One asterisk per character (UTF-8 continuation bytes do not count).
std::string mask(std::string_view secret) {
    // Counts the bytes that start a character. A UTF-8 continuation byte has the form 10xxxxxx, so
    // masking it with 0xC0 leaves 0x80: "pé" is the bytes 70 C3 A9, A9 is skipped and the result
    // is "**".
    std::size_t chars = 0;
    for (const char c : secret)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    return std::string(chars, '*');
}

// Builds the whole object in memory and notes on the way whether every setting could be read.
// print_all is to be called once, before text() and ok() are used.
class Printer {
  public:
    Printer(const Config& config, bool show_secrets)
        : config_(config), show_secrets_(show_secrets) {}

    // The status key and every password pass through here before they reach a Writer. A new secret
    // setting has to do the same, or it would be printed in clear without --show-secrets.
    std::string secret(std::string_view value) const {
        return show_secrets_ ? std::string(value) : mask(value);
    }

    // Adds the member `name`: what emit writes, or {"error": TEXT} when it throws.
    // The value is written to its own buffer first so that a failure half-way
    // leaves no partial JSON behind.
    template <typename Emit>
    void member(std::string_view name, Emit emit) {
        std::string text;
        try {
            Writer value;
            emit(value);
            // Taking the text is still inside the try block, so text is set only when the value
            // was written to its end.
            text = std::move(value).str();
        } catch (const std::exception& e) {
            // A failing setting does not stop the ones after it: it is noted for the exit status
            // and its error takes the place of the value.
            ok_ = false;
            text = error_object(e.what());
        }
        // The text is complete JSON by now, so it goes in raw; written as a value it would become
        // a quoted string.
        out_.key(name).raw(text);
    }

    // Each getter is called inside its lambda, and so inside the try block of member. Called out
    // here, one unreadable setting would end the whole output.
    void print_all() {
        const Config& c = config_;
        out_.begin_object();
        member("get_debug", [&](Writer& w) { w.value(c.get_debug()); });
        member("get_connection_retry_timeout",
               [&](Writer& w) { w.value(c.get_connection_retry_timeout()); });
        member("get_update_interval", [&](Writer& w) { w.value(c.get_update_interval()); });
        member("get_update_url", [&](Writer& w) { w.value(c.get_update_url()); });
        member("get_version_url", [&](Writer& w) { w.value(c.get_version_url()); });
        member("get_update_wait", [&](Writer& w) { w.value(c.get_update_wait()); });
        member("get_status_port", [&](Writer& w) { w.value(c.get_status_port()); });
        member("get_status_key", [&](Writer& w) { w.value(secret(c.get_status_key())); });
        member("get_varn_server_host", [&](Writer& w) { w.value(c.get_varn_server_host()); });
        member("get_varn_server_port", [&](Writer& w) { w.value(c.get_varn_server_port()); });
        member("get_verify_peer", [&](Writer& w) { w.value(c.get_verify_peer()); });
        // No proxy gives null, which a reader can tell from a proxy setting that cannot be read:
        // that one gives an error object.
        member("get_proxy", [&](Writer& w) {
            const auto proxy = c.get_proxy();
            if (proxy)
                w.value(*proxy);
            else
                w.value(nullptr);
        });
        member("get_proxy_user", [&](Writer& w) { w.value(c.get_proxy_user()); });
        member("get_proxy_password", [&](Writer& w) { w.value(secret(c.get_proxy_password())); });
        member("get_agent_sections", [&](Writer& w) {
            const auto sections = c.get_agent_sections();
            w.begin_array();
            for (const auto& s : sections) w.value(s);
            w.end_array();
        });
        // Each pair becomes an array of two, as in [["7", "****"]]; only the second element is
        // masked. A failure in any pair replaces the whole member with an error.
        member("get_varn_connection_config", [&](Writer& w) {
            const auto pairs = c.get_varn_connection_config();
            w.begin_array();
            for (const auto& [id, password] : pairs)
                w.begin_array().value(id).value(secret(password)).end_array();
            w.end_array();
        });
        member("get_db_configs", [&](Writer& w) {
            const auto configs = c.get_db_configs();
            w.begin_object();
            for (const auto& [id, db] : configs) {
                w.key(id).begin_object();
                w.key("name").value(db.name);
                optional_member(w, "host", db.host);
                optional_member(w, "user", db.user);
                // An absent password stays null instead of going through the mask, so it differs
                // from an empty one, which is shown as "".
                optional_member(w, "password",
                                db.password ? std::optional(secret(*db.password)) : std::nullopt);
                optional_member(w, "database", db.database);
                w.end_object();
            }
            w.end_object();
        });
        member("get_config_path", [&](Writer& w) { w.value(c.get_config_path()); });
        member("get_log_path", [&](Writer& w) { w.value(c.get_log_path()); });
        member("get_program_dir", [&](Writer& w) { w.value(c.get_program_dir()); });
        member("get_ca_bundle_path", [&](Writer& w) { w.value(c.get_ca_bundle_path()); });
        // An empty encoding name means that no file was read, and is shown as null.
        member("file_encoding", [&](Writer& w) {
            if (c.file_encoding().empty())
                w.value(nullptr);
            else
                w.value(c.file_encoding());
        });
        out_.end_object();
    }

    const std::string& text() const { return out_.str(); }
    bool ok() const { return ok_; }

  private:
    // Writes the key even when there is no value, so every database object has the same members
    // and null marks what is not set.
    static void optional_member(Writer& w, std::string_view name,
                                const std::optional<std::string>& value) {
        w.key(name);
        if (value)
            w.value(*value);
        else
            w.value(nullptr);
    }

    // Uses a Writer of its own, so a failure here cannot disturb out_. The message may quote the
    // very bytes that made the value fail, and writing it can then throw as well.
    static std::string error_object(std::string_view message) {
        try {
            Writer w;
            w.begin_object().key("error").value(message).end_object();
            return std::move(w).str();
        } catch (const std::exception&) {
            // The message itself holds bytes that have no JSON form.
            return R"({"error": "unprintable error"})";
        }
    }

    // Held by reference: the Config must outlive the Printer, as it does in run_config_command.
    const Config& config_;
    bool show_secrets_;
    Writer out_;
    // Cleared by the first failing member and not set again; it decides between exit status 0 and
    // 1.
    bool ok_ = true;
};

}  // namespace

// Arguments are checked first, then the configuration is loaded, then the output is built and
// printed in one piece. A usage error therefore touches no file, and a configuration that fails to
// load leaves stdout empty.
int run_config_command(int argc, char** argv) {
    std::optional<std::string> file;
    bool show_secrets = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(CONFIG_USAGE, stdout);
            return 0;
        }
        if (arg == "--show-secrets") {
            show_secrets = true;
        } else if (arg == "--file" && i + 1 < argc) {
            // When --file is the last argument there is nothing to take: the length test fails,
            // "--file=" does not match either, and the last branch reports the missing value.
            file = argv[++i];
        } else if (arg.starts_with("--file=")) {
            // 7 is the length of "--file=". With nothing after it the path is empty but still
            // counts as given, so the default file is not used.
            file = std::string(arg.substr(7));
        } else {
            std::fprintf(stderr, "courierctl config: %s '%s'\n\n%s",
                         arg == "--file" ? "missing value for" : "unknown argument", argv[i],
                         CONFIG_USAGE);
            return 2;
        }
    }

    std::unique_ptr<Config> config;
    try {
        config = file ? std::make_unique<Config>(*file) : std::make_unique<Config>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "courierctl config: %s\n", e.what());
        return 2;
    }

    Printer printer(*config, show_secrets);
    printer.print_all();
    std::fputs(printer.text().c_str(), stdout);
    std::fputc('\n', stdout);
    // Output is buffered, so a full disk or a closed pipe may show only at the flush. Without this
    // test the status could report success for text that never arrived.
    if (std::fflush(stdout) != 0) return 1;
    return printer.ok() ? 0 : 1;
}
