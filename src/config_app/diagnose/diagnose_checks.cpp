/*
 * Builds the plan that the runner in diagnose.cpp executes: the ordered slots of the report and
 * the closures that fill them. make_plan reads the configuration first, on the calling thread,
 * into one shared Context; the groups, each on its own thread, afterwards only read that Context
 * and take no lock for it. A group knows the index of its first slot and reaches the others by
 * adding to it, so the order of the slot calls and the offsets in the check functions belong
 * together. Outcomes travel back as Result values through the sink. Lookup, TCP connection, TLS
 * handshake and version download go through run_with_limit, which turns a hang into a result.
 */
#include "config_app/diagnose/diagnose_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "config_app/diagnose/diagnose_proxy.h"
#include "config_app/service.h"
#include "platform/certificates.h"
#include "platform/file_path.h"
#include "platform/file_access.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/tls.h"
#include "service/config.h"
#include "service/database.h"
#include "service/https_client.h"
#include "service/json_input.h"
#include "service/proxy_setting.h"
#include "service/status_server.h"
#include "service/update_check.h"
#include "service/version_compare.h"

namespace courier::diagnose {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The helpers from here to skip set neither id nor title. Board::set copies the id from the slot,
// and the title too when the result has none, so a check need not know how it is listed. Details
// left at the empty object do not appear in the JSON report.
Result pass(std::string note = {},
            nlohmann::ordered_json details = nlohmann::ordered_json::object()) {
    Result r;
    r.outcome = Outcome::pass;
    r.note = std::move(note);
    r.details = std::move(details);
    return r;
}

Result problem(Outcome outcome, std::string what, std::string advice) {
    return problem_result(outcome, std::move(what), std::move(advice));
}

Result fail(std::string what, std::string advice) {
    return problem(Outcome::fail, std::move(what), std::move(advice));
}
Result warn(std::string what, std::string advice) {
    return problem(Outcome::warn, std::move(what), std::move(advice));
}
// With the advice empty, Report::text prints the reason on the title's line and no "->" line below
// it. A skip does not count as a failure in exit_code.
Result skip(std::string why) { return problem(Outcome::skip, std::move(why), {}); }

// The g format drops trailing zeros: 8000 ms becomes "8 s" and 1500 ms becomes "1.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
    return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

// The calendar day is the one in UTC, not in the machine's time zone. Rounding down with floor,
// rather than toward zero, also gives the right day for times before 1970.
std::string date_text(std::chrono::system_clock::time_point t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// What the checks share, copied once for every group (a group may outlive the run).
struct Context {
    Options options;
    std::string config_path;
    std::shared_ptr<const Config> config;  // null when the file cannot be read at all

    // Values read through the getters; empty when their getter failed.
    std::optional<std::string> server_host;
    std::optional<std::int64_t> server_port;
    std::optional<bool> verify_peer;
    std::optional<std::string> version_url;
    std::optional<std::int64_t> status_port;
    std::optional<std::string> status_key;
    DbConfigs data_sources;
    // Tells a file without data sources from one whose sections could not be read, since
    // data_sources is empty in both cases. make_plan adds the single skipped "data_sources" slot
    // only when this is false.
    bool data_sources_read = false;
};

// Runs one getter and turns its exception into a line in `errors`, so that check_config can go on
// to the next getter and report the bad values together instead of stopping at the first. T must
// be named by the caller, because it cannot be deduced from the getter.
template <typename T, typename F>
std::optional<T> try_get(F&& getter, std::vector<std::string>& errors) {
    try {
        return getter();
    } catch (const std::exception& e) {
        errors.emplace_back(e.what());
        return std::nullopt;
    }
}

// ---- configuration ------------------------------------------------------------------

Result check_config(Context& c) {
    // With an error code passed in, exists does not throw. A path that cannot be examined comes
    // back as false and is reported as missing.
    std::error_code ec;
    if (!std::filesystem::exists(platform::path_from_utf8(c.config_path), ec)) {
        return fail(fmt::format("{} does not exist", c.config_path),
                    "create config.ini in the data folder, or name it with --file");
    }
    // Opens the file only to see whether that works; the temporary stream closes again right after
    // the test. Trying this before Config parses the file gives missing read rights their own
    // advice, apart from that for a malformed file.
    if (!std::ifstream(platform::path_from_utf8(c.config_path), std::ios::binary)) {
        return fail(fmt::format("{} cannot be opened for reading", c.config_path),
                    "give the account that runs the services (and this command) read access");
    }
    try {
        // The pointer is assigned only once the constructor has succeeded. If it throws, c.config
        // stays null and the optional values stay empty, which is what the later checks test
        // before they skip themselves.
        c.config = std::make_shared<Config>(c.config_path, c.options.data_folder,
                                            platform::join_path(c.options.install_dir, "agent"));
    } catch (const std::exception& e) {
        return fail(fmt::format("{} cannot be read: {}", c.config_path, e.what()),
                    "correct the file: it must be INI text in UTF-8 (on Windows, the "
                    "system's code page)");
    }
    const Config& config = *c.config;
    std::vector<std::string> errors;
    // This getter and the others whose value is dropped are called only for their errors. The
    // values that other checks need are stored in the Context, where an empty optional means that
    // the getter failed.
    try_get<bool>([&] { return config.get_debug(); }, errors);
    try_get<std::int64_t>([&] { return config.get_connection_retry_timeout(); }, errors);
    try_get<std::int64_t>([&] { return config.get_update_interval(); }, errors);
    try_get<std::string>([&] { return config.get_update_url(); }, errors);
    try_get<bool>([&] { return config.get_update_wait(); }, errors);
    c.version_url = try_get<std::string>([&] { return config.get_version_url(); }, errors);
    c.status_port = try_get<std::int64_t>([&] { return config.get_status_port(); }, errors);
    c.status_key = try_get<std::string>([&] { return config.get_status_key(); }, errors);
    c.server_host = try_get<std::string>([&] { return config.get_varn_server_host(); }, errors);
    c.server_port = try_get<std::int64_t>([&] { return config.get_varn_server_port(); }, errors);
    c.verify_peer = try_get<bool>([&] { return config.get_verify_peer(); }, errors);
    try_get<std::vector<ConnectionPair>>([&] { return config.get_varn_connection_config(); },
                                         errors);
    // The flag is set only together with the list. After a failed read the list stays empty, so
    // make_plan creates no login checks from it.
    if (auto sources = try_get<DbConfigs>([&] { return config.get_db_configs(); }, errors)) {
        c.data_sources = std::move(*sources);
        c.data_sources_read = true;
    }
    // Failed getters make this check fail but leave c.config set, so the other checks still run
    // with the values that could be read. Two errors "a" and "b" are joined as "a; b" after the
    // path.
    if (!errors.empty()) {
        std::string text = errors.front();
        for (std::size_t i = 1; i < errors.size(); ++i) text += "; " + errors[i];
        return fail(fmt::format("{}: {}", c.config_path, text),
                    "correct these values; `courierctl config` shows how the file is read");
    }
    return pass(fmt::format("{} reads, {} data source(s)", c.config_path, c.data_sources.size()));
}

Result check_status_key(const Context& c) {
    // The key is missing both when the whole file could not be read and when only its getter
    // failed. check_config has reported either case as a failure, so this slot is just skipped.
    if (!c.status_key) return skip("the configuration cannot be read");
    if (*c.status_key == Config::DEFAULT_STATUS_KEY) {
        // A warning leaves the exit code at 0, because Report::exit_code looks only for failures.
        return warn("status_key is the built-in default, which anyone can know",
                    "set status_key in the DEFAULT section of config.ini to a long random "
                    "text, then restart both services");
    }
    return pass("set");
}

Result check_debug(const Context& c) {
    if (!c.config) return skip("the configuration cannot be read");
    bool debug = false;
    // debug is not kept in the Context, so it is read a second time here. If it throws,
    // check_config has already listed the error, and a second failure for the same value would add
    // nothing.
    try {
        debug = c.config->get_debug();
    } catch (const std::exception&) {
        return skip("debug cannot be read");
    }
    if (debug) {
        return warn("debug mode is on: the logs grow fast and hold request details",
                    "set debug = false in config.ini unless support asked for it");
    }
    return pass("off");
}

// ---- files -----------------------------------------------------------------------

Result check_ca_bundle(const Context& c) {
    const std::string path = platform::join_path(c.options.install_dir, "ca-bundle.crt");
    std::vector<platform::CertificateInfo> certs;
    try {
        certs = platform::read_pem_certificates(path);
    } catch (const platform::CertificateError& e) {
        return fail(e.what(), "reinstall the product to restore ca-bundle.crt");
    }
    if (certs.empty()) {
        return fail(fmt::format("{} holds no certificate", path),
                    "reinstall the product to restore ca-bundle.crt");
    }
    // One reading of the clock serves the whole loop, so that the certificates are judged against
    // the same moment.
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> expired, ending;
    std::size_t valid = 0;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& cert : certs) {
        // Both steps round toward zero: 47.5 hours left become 47 hours and then 1 day, and
        // anything under 24 hours shows as 0 days. The number is used only in the text; the
        // comparisons below work on the exact times.
        const auto days =
            std::chrono::duration_cast<std::chrono::hours>(cert.not_after - now).count() / 24;
        nlohmann::ordered_json entry;
        entry["subject"] = cert.subject;
        entry["issuer"] = cert.issuer;
        entry["not_after"] = date_text(cert.not_after);
        list.push_back(std::move(entry));
        // A certificate whose end is exactly now counts as expired. One whose period has not begun
        // is listed but not counted as valid, so it cannot save the bundle from the failure below.
        if (cert.not_after <= now) {
            expired.push_back(cert.subject);
        } else if (cert.not_before > now) {
            ending.push_back(fmt::format("{} (not valid yet)", cert.subject));
        } else {
            ++valid;
            // A certificate close to its end is still counted as valid and is listed as well. With
            // the default of 24 * 30 = 720 hours, one with 719 hours left is listed as ending in
            // 29 days, while one with exactly 720 hours left is not listed.
            if (cert.not_after - now < c.options.expiry_warning) {
                ending.push_back(fmt::format("{} (ends in {} days)", cert.subject, days));
            }
        }
    }
    // Built before the verdict, so that the failure, the warning and the pass below all carry the
    // full certificate list into the JSON report. Only one of the three returns is reached, so
    // each may move it.
    nlohmann::ordered_json details = {{"path", path}, {"certificates", std::move(list)}};
    // Expired certificates alone do not fail the check as long as one certificate is valid today;
    // they lead to the warning further down. Only a bundle with none left fails.
    if (valid == 0) {
        auto r = fail(fmt::format("{} holds no certificate valid today (expired: {})", path,
                                  fmt::join(expired, "; ")),
                      "install the current version of the product, which brings a current "
                      "CA bundle");
        r.details = std::move(details);
        return r;
    }
    // Each part appears only when its list has entries. With A and B expired and C near its end,
    // the text after the path reads "expired: A; B; ending soon: C (ends in 12 days)".
    if (!expired.empty() || !ending.empty()) {
        std::vector<std::string> parts;
        if (!expired.empty()) parts.push_back(fmt::format("expired: {}", fmt::join(expired, "; ")));
        if (!ending.empty())
            parts.push_back(fmt::format("ending soon: {}", fmt::join(ending, "; ")));
        auto r = warn(fmt::format("{}: {}", path, fmt::join(parts, "; ")),
                      "install the current version of the product before these end");
        r.details = std::move(details);
        return r;
    }
    return pass(fmt::format("{} certificate(s), all valid", certs.size()), std::move(details));
}

Result check_versions(const Context& c) {
    if (!c.config) return skip("the configuration cannot be read");
    // Both programs are tried before the verdict, so one unreadable version file does not hide a
    // second one. If either fails, the version that was found is left out and only the errors are
    // reported.
    std::vector<std::string> found, errors;
    for (const char* app : {"agent", "monitor"}) {
        try {
            found.push_back(
                fmt::format("{} {}", app, UpdateChecker::read_version_file(*c.config, app)));
        } catch (const std::exception& e) {
            errors.emplace_back(e.what());
        }
    }
    if (!errors.empty()) {
        return fail(fmt::format("{}", fmt::join(errors, "; ")),
                    "reinstall the product: the programs cannot update each other without "
                    "their version files");
    }
    return pass(fmt::format("{}", fmt::join(found, ", ")));
}

Result check_data_folder(const Context& c) {
    const std::filesystem::path folder = platform::path_from_utf8(c.options.data_folder);
    std::error_code ec;
    // A file or another object at this path gives false as well, not only a missing folder. The
    // error code keeps a failed query from throwing.
    if (!std::filesystem::is_directory(folder, ec)) {
        return fail(fmt::format("{} does not exist", c.options.data_folder),
                    "create it and give the account that runs the services write access");
    }
    // Writing a real file tests the rights of the account that runs this command. The hash of the
    // thread id makes it unlikely that two threads of one process that probe the same folder at
    // once use the same name.
    const auto probe =
        folder / fmt::format(".courierctl-write-test-{}",
                             std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
        // The stream lives in a block of its own so that it is closed before the file is removed;
        // Windows normally refuses to delete a file that is still open.
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        // A successful open and write prove little, since the byte may still sit in the stream's
        // buffer. The flush hands it to the operating system, so that a refused write, on a full
        // disk for instance, shows here.
        if (!out || !(out << "x") || !out.flush()) {
            return fail(fmt::format("{} is not writable", c.options.data_folder),
                        "give the account that runs the services write access: the logs and "
                        "downloaded installers go there");
        }
    }
    // The error code is there only to keep remove from throwing. Whether the removal works does
    // not change the verdict, which rests on the write.
    std::filesystem::remove(probe, ec);
    return pass(c.options.data_folder);
}

Result check_config_rights(const Context& c) {
    std::error_code ec;
    if (!std::filesystem::exists(platform::path_from_utf8(c.config_path), ec)) return skip("config.ini does not exist");
    const auto everyone = platform::readable_by_everyone(c.config_path);
    // The answer has three states: no answer, yes and no. `!everyone` asks whether there is an
    // answer at all, and only then may `*everyone` be read. An unknown state is a warning, so it
    // is not mistaken for a protected file.
    if (!everyone) {
        return warn("who may read config.ini cannot be told",
                    "check that only administrators and the services' account can read it");
    }
    if (*everyone) {
        return warn(
            "config.ini can be read by every user of this machine, and it holds the "
            "data-source passwords and the status key",
            "allow only administrators and the services' account to read it (Linux: "
            "chmod 600; Windows: see the icacls lines in the deployment guide)");
    }
    return pass("readable only by its owner and administrators");
}

// ---- the agent server ---------------------------------------------------------------

// Runs `work` on `io` for at most `limit`. The value when it finished in time;
// nullopt with `error` set when it failed, nullopt alone when the limit ran out.
template <typename T>
std::optional<T> run_with_limit(asio::io_context& io, std::chrono::milliseconds limit,
                                std::function<asio::awaitable<T>()> work,
                                std::exception_ptr& error) {
    using namespace asio::experimental::awaitable_operators;
    // The coroutines below refer to these locals and to the parameters. That holds because
    // io.run() blocks this thread until the coroutines have ended, so none of them outlives this
    // call.
    std::optional<T> out;
    error = nullptr;
    bool timed_out = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // A failure counts as finishing: the timer must not outwait it.
            auto guarded = [&]() -> asio::awaitable<void> {
                try {
                    out = co_await work();
                } catch (...) {
                    error = std::current_exception();
                }
            };
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // The operator ends when one side succeeds, then cancels the other and waits for it to
            // end too. Index 0 means that the work finished, index 1 that the timer did. The limit
            // therefore depends on the work reacting to cancellation: an operation that ignores it
            // keeps io.run() from returning until it ends by itself.
            auto which = co_await (guarded() || timer.async_wait(asio::use_awaitable));
            timed_out = which.index() == 1;
        },
        [&](std::exception_ptr e) {
            // Receives what escapes the outer coroutine, such as an exception from the timer.
            // Failures of the work itself do not come this way, because guarded has already stored
            // them.
            if (e) error = e;
        });
    // An io_context that has run out of work stays stopped, and check_server uses the same one for
    // several steps. Without the restart the next run() would return at once with no value and no
    // error, which callers would take for a timeout.
    io.restart();
    io.run();
    // Cancelling the work usually makes it end with an "operation aborted" error, which guarded
    // has stored by now, and it may even have finished at the last moment. Both are cleared so
    // that a timeout reaches the caller in one form only: no value and no error.
    if (timed_out) {
        out.reset();
        error = nullptr;
    }
    return out;
}

// The first line of a platform's message.
std::string first_line(std::string text) {
    // Either character ends the line, so text with "\r\n" leaves no stray "\r" behind:
    // "Denied.\r\nMore" becomes "Denied.". Text without a line break is returned whole.
    const auto nl = text.find_first_of("\r\n");
    if (nl != std::string::npos) text.resize(nl);
    return text;
}

// Puts the failure into words for the report. Issuer and names are added only when they are known,
// so a failure without them still gives a complete sentence. The handshake kind has no text of its
// own and takes the general one after the switch.
std::string tls_problem(const tls::Failure& f, const std::string& host) {
    switch (f.kind) {
        case tls::FailureKind::not_trusted:
            return fmt::format("the server's certificate is not trusted{}",
                               f.issuer.empty() ? std::string()
                                                : fmt::format(": it was issued by \"{}\", which "
                                                              "is not in ca-bundle.crt",
                                                              f.issuer));
        case tls::FailureKind::name_mismatch:
            return fmt::format("the server's certificate is not for {}{}", host,
                               f.names.empty()
                                   ? std::string()
                                   : fmt::format(" but for {}", fmt::join(f.names, ", ")));
        case tls::FailureKind::expired:
            return "the server's certificate has expired";
        case tls::FailureKind::not_yet_valid:
            return "the server's certificate is not valid yet";
        case tls::FailureKind::connection:
            return "the connection broke during the TLS handshake";
        case tls::FailureKind::handshake:
            break;
    }
    return "the TLS handshake failed";
}

std::string tls_advice(const tls::Failure& f) {
    switch (f.kind) {
        case tls::FailureKind::not_trusted:
            return "a proxy or security product on the way may intercept TLS: let connections to "
                   "the agent server pass unchanged; or the CA bundle is outdated: install the "
                   "current version";
        case tls::FailureKind::name_mismatch:
            return "check host in the [server] section: it must be the name the vendor gave; a "
                   "proxy that intercepts TLS also shows this";
        case tls::FailureKind::expired:
        case tls::FailureKind::not_yet_valid:
            return "check this machine's date and time; if they are right, tell the vendor";
        default:
            return "a proxy or firewall may interfere with TLS; check that host and port are the "
                   "agent server's";
    }
}

// A TCP connection to the server's port, straight (no proxy applies).
Result check_direct_connection(asio::io_context& io, const tcp::resolver::results_type& endpoints,
                               const std::string& host, const std::string& port,
                               std::chrono::milliseconds limit) {
    std::exception_ptr error;
    auto connected = run_with_limit<tcp::endpoint>(
        io, limit,
        [&]() -> asio::awaitable<tcp::endpoint> {
            // The socket belongs to the coroutine and closes when that ends, so this connection is
            // only a probe. The TLS step later opens one of its own.
            tcp::socket socket(co_await asio::this_coro::executor);
            // The resolved addresses are tried one after another until one accepts. The limit
            // covers the whole list, not each address, so a silent first address can use up the
            // time of those after it.
            auto ep = co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
            co_return ep;
        },
        error);
    // The texts start out as those for a timeout, the case with no value and no error. A stored
    // error is thrown again below, which is the way to learn its type, and then replaces them.
    if (error || !connected) {
        std::string what =
            fmt::format("no connection to {}:{} within {}", host, port, seconds_text(limit));
        std::string advice =
            "a firewall may drop the connection: allow outgoing TCP to this "
            "host and port";
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const boost::system::system_error& e) {
                // A refusal means that something replied to the attempt, so the advice turns to
                // the port. Other errors keep the firewall advice set above.
                if (e.code() == asio::error::connection_refused) {
                    what = fmt::format("{}:{} refused the connection", host, port);
                    advice = "check port in the [server] section; nothing listens there";
                } else {
                    what =
                        fmt::format("no connection to {}:{}: {}", host, port, e.code().message());
                }
            } catch (const std::exception& e) {
                what = fmt::format("no connection to {}:{}: {}", host, port, e.what());
            }
        }
        return fail(std::move(what), std::move(advice));
    }
    return pass(fmt::format("connected to {}:{}", connected->address().to_string(),
                            connected->port()));
}

// Works through name, proxy, TCP and TLS in that order, since each step needs the one before. Each
// way out fills all four slots: after a failure the remaining ones are skipped with the reason. A
// new early return must do the same, because Board::finish turns an unfilled slot into a failure.
void check_server(const std::shared_ptr<Context>& c, std::size_t first, const Sink& sink) {
    const std::size_t resolve_slot = first, proxy_slot = first + 1, connect_slot = first + 2,
                      tls_slot = first + 3;
    std::optional<proxy::Endpoint> proxy;
    std::string proxy_error;
    // A bad proxy setting throws here. Its text is kept so that it can be reported in the proxy's
    // slot, while an empty `proxy` with no error text means that no proxy was found to be set or
    // that there is no configuration.
    try {
        if (c->config) proxy = proxy_setting(*c->config);
    } catch (const std::exception& e) {
        proxy_error = e.what();
    }
    if (!c->server_host || !c->server_port || !c->verify_peer || !proxy_error.empty()) {
        // With first = 7 and a proxy error, slot 8 gets the failure and slots 7, 9 and 10 are
        // skipped. Without a proxy error all four are skipped, as check_config has already
        // reported the unreadable values.
        for (std::size_t i = 0; i < 4; ++i) {
            if (i + first == proxy_slot && !proxy_error.empty()) {
                sink(proxy_slot,
                     fail(proxy_error, "correct the proxy settings in the [server] section"));
            } else {
                sink(first + i, skip("the [server] settings cannot be read"));
            }
        }
        return;
    }
    const std::string host = *c->server_host;
    const std::string port = std::to_string(*c->server_port);
    const auto limit = c->options.network_step;
    // A loopback destination is reached directly even when a proxy is set. Its name must then
    // resolve on this machine, so a failed lookup is not excused below.
    const bool via_proxy = proxy && !proxy::is_loopback_destination(host);
    asio::io_context io;

    // Name resolution.
    std::exception_ptr error;
    // The addresses are kept for the direct connection. The port goes into the lookup as well, so
    // the endpoints it returns are ready to connect to.
    auto endpoints = run_with_limit<tcp::resolver::results_type>(
        io, limit,
        [&]() -> asio::awaitable<tcp::resolver::results_type> {
            tcp::resolver resolver(co_await asio::this_coro::executor);
            co_return co_await resolver.async_resolve(host, port, asio::use_awaitable);
        },
        error);
    if ((error || !endpoints) && via_proxy) {
        // Behind a proxy this machine often cannot resolve outside names: the proxy does.
        sink(resolve_slot, pass(fmt::format("{} is not resolved here; the proxy resolves it", host)));
    } else if (error || !endpoints) {
        // This is the text for a timeout, when there is no error to ask; a stored error replaces
        // it with its own message.
        std::string why = "no answer from the name service within " + seconds_text(limit);
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                why = e.what();
            }
        }
        sink(resolve_slot, fail(fmt::format("the name {} cannot be resolved: {}", host, why),
                                "check host in the [server] section and this machine's DNS "
                                "settings"));
        sink(proxy_slot, skip("the server's name is not resolved"));
        sink(connect_slot, skip("the server's name is not resolved"));
        sink(tls_slot, skip("the server's name is not resolved"));
        return;
    } else {
        std::vector<std::string> addresses;
        for (const auto& e : *endpoints) addresses.push_back(e.endpoint().address().to_string());
        sink(resolve_slot, pass(fmt::format("{} is {}", host, fmt::join(addresses, ", "))));
    }

    // The proxy, when one applies: a tunnel stands in for the direct TCP connection.
    auto proxied = check_proxy(proxy, host, port, limit);
    // The route is read after the result has been moved out, which works because the two are
    // separate members. The route, not the outcome, decides what happens next.
    sink(proxy_slot, std::move(proxied.result));
    if (proxied.route == Route::failed) {
        sink(connect_slot, skip("the proxy opened no tunnel"));
        sink(tls_slot, skip("the proxy opened no tunnel"));
        return;
    }
    if (proxied.route == Route::tunnel) {
        sink(connect_slot, pass(fmt::format("through the proxy {}", proxy->display())));
    } else {
        // The dereference needs a resolved name. A failed lookup has returned above unless a proxy
        // applies, so this branch relies on check_proxy answering with a tunnel or a failure
        // whenever via_proxy is true.
        auto direct = check_direct_connection(io, *endpoints, host, port, limit);
        const bool connected = direct.outcome == Outcome::pass;
        sink(connect_slot, std::move(direct));
        if (!connected) {
            sink(tls_slot, skip("no TCP connection"));
            return;
        }
    }

    // TLS handshake with the programs' own context; nothing is sent after it.
    std::unique_ptr<tls::Context> context;
    // Building the context is kept apart from the handshake so that trouble with the CA bundle
    // leads to the advice to reinstall, not to advice about the network.
    try {
        context = std::make_unique<tls::Context>(
            platform::join_path(c->options.install_dir, "ca-bundle.crt"), *c->verify_peer);
    } catch (const std::exception& e) {
        sink(tls_slot, fail(e.what(), "reinstall the product to restore ca-bundle.crt"));
        return;
    }
    // Must come before the connection: Stream::connect is given only the context, the host and the
    // port, so the context is the one way the proxy setting reaches it.
    context->set_proxy(proxy);
    error = nullptr;
    // The bool carries no information of its own. It only lets a finished handshake be told from a
    // timeout, where `done` is empty and `error` is null.
    auto done = run_with_limit<bool>(
        io, limit,
        [&]() -> asio::awaitable<bool> {
            auto stream = co_await tls::Stream::connect(*context, host, port);
            stream->close();
            co_return true;
        },
        error);
    // The error is tested before `done`, because a failed handshake leaves `done` empty too. The
    // other way round, failures would be reported as timeouts.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const tls::TlsError& e) {
            auto r = fail(fmt::format("{} ({})", tls_problem(e.failure(), host), e.what()),
                          tls_advice(e.failure()));
            if (const auto hint = inspection_hint(e.failure()); !hint.empty())
                r.problem += "; " + hint;
            // This assignment replaces the whole details object, so it has to stand before the
            // lines that add issuer and names to it.
            r.details = {{"reason", tls::to_string(e.failure().kind)}};
            if (!e.failure().issuer.empty()) r.details["issuer"] = e.failure().issuer;
            if (!e.failure().names.empty()) r.details["names"] = e.failure().names;
            sink(tls_slot, std::move(r));
        } catch (const std::exception& e) {
            sink(tls_slot, fail(fmt::format("the TLS connection failed: {}", e.what()),
                                tls_advice(tls::Failure{})));
        }
        return;
    }
    if (!done) {
        sink(tls_slot,
             fail(fmt::format("the TLS handshake did not complete within {}", seconds_text(limit)),
                  "something on the way accepts the connection but does not speak TLS "
                  "(a proxy or firewall); check host and port"));
        return;
    }
    // Reached only after a complete handshake, so real TLS failures are reported first. The
    // handshake alone says nothing about the certificate when it is not verified, hence a warning
    // instead of the pass below.
    if (!*c->verify_peer) {
        sink(tls_slot, warn("TLS works, but verify_peer = false: the server's certificate is "
                            "not checked, so anyone on the way could pose as the server",
                            "remove verify_peer = false from the [server] section"));
        return;
    }
    sink(tls_slot, pass("handshake complete, certificate trusted and issued for " + host));
}

// ---- ODBC -------------------------------------------------------------------------

bool same_name(std::string_view a, std::string_view b) {
    // The form with both end iterators also compares the lengths, so "SQL Server" does not match a
    // longer name that begins with it. The casts are needed because std::tolower is undefined for
    // negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

Result check_driver() {
    try {
        // The driver list needs no data source, so an empty set is enough, and this check can run
        // in its own group even when the data-source sections are unreadable.
        DatabaseConnections connections{DbConfigs{}};
        const auto names = connections.installed_drivers();
        for (const auto& name : names) {
            if (same_name(name, "SQL Server")) return pass("registered");
        }
        auto r = fail("the ODBC driver \"SQL Server\" is not registered",
                      "install the SQL Server ODBC driver that the vendor names");
        // The report lists the drivers that are registered, so that a similar but different driver
        // name can be seen at once.
        r.details = {{"drivers", names}};
        return r;
    } catch (const std::exception& e) {
        return fail(fmt::format("the ODBC driver list cannot be read: {}", e.what()),
                    "check the ODBC installation of this machine");
    }
}

// Logs in and closes the connection again without running a query, so a pass says nothing about
// rights on tables. It builds its own DatabaseConnections, so the login checks that run at the
// same time do not share one.
Result check_data_source(const DbConfigs& sources, std::int64_t id) {
    try {
        DatabaseConnections connections(sources);
        auto connection = connections.open_connection(id);
        connection.close();
        return pass("login succeeded");
    } catch (const DatabaseError& e) {
        // A database error gives its SQLSTATE in brackets before the driver's text, as in "login
        // failed: [28000] ...", and again in the details, where a program can read it without
        // parsing the sentence.
        auto r = fail(fmt::format("login failed: [{}] {}", e.sqlstate(), e.driver_text()),
                      "check host, user, password and database of this data source in "
                      "config.ini, and that the SQL Server accepts SQL logins from this machine");
        r.details = {{"sqlstate", e.sqlstate()}};
        return r;
    } catch (const std::exception& e) {
        return fail(fmt::format("login failed: {}", e.what()),
                    "check this data source in config.ini");
    }
}

// ---- version host -----------------------------------------------------------------

Result check_version_host(const std::shared_ptr<Context>& c) {
    // All three are dereferenced further down, so this test has to come first.
    if (!c->config || !c->version_url || !c->verify_peer)
        return skip("the configuration cannot be read");
    std::unique_ptr<tls::Context> context;
    try {
        context = std::make_unique<tls::Context>(
            platform::join_path(c->options.install_dir, "ca-bundle.crt"), *c->verify_peer);
    } catch (const std::exception& e) {
        return fail(e.what(), "reinstall the product to restore ca-bundle.crt");
    }
    try {
        context->set_proxy(proxy_setting(*c->config));
    } catch (const std::exception& e) {
        // Only a skip, because check_server reports the same bad proxy setting as a failure in its
        // own slot.
        return skip(fmt::format("the proxy settings cannot be read: {}", e.what()));
    }
    // Connecting and reading the document may each take one network step, so the limit around both
    // is twice that: 8 + 8 = 16 s with the defaults, which stays below the 25 s deadline of the
    // run.
    https::Limits limits;
    limits.connect = c->options.network_step;
    limits.document = c->options.network_step;
    asio::io_context io;
    std::exception_ptr error;
    const std::string url = *c->version_url;
    auto doc = run_with_limit<https::Document>(
        io, 2 * c->options.network_step,
        [&]() -> asio::awaitable<https::Document> {
            co_return co_await https::get_document(*context, url, limits);
        },
        error);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return fail(fmt::format("{} cannot be fetched: {}", url, e.what()),
                        "allow outgoing HTTPS to this host; the programs cannot update "
                        "themselves without it");
        }
    }
    if (!doc) {
        return fail(fmt::format("{} gave no answer within {}", url,
                                seconds_text(2 * c->options.network_step)),
                    "allow outgoing HTTPS to this host");
    }
    if (doc->status != 200) {
        return fail(fmt::format("{} answered with HTTP status {}", url, doc->status),
                    "check version_url in config.ini");
    }
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::vector<std::string> lines;
    // This try covers the shape of the document. Text that is not JSON, a missing program or
    // version, and a version that is not a string all throw, since at() and get() do not fill in
    // defaults, and they end in the one failure below.
    try {
        const auto document = json::parse(doc->body);
        for (const char* app : {"agent", "monitor"}) {
            const std::string published = document.at(app).at("version").get<std::string>();
            // An unreadable installed version does not fail this check, which is about the host;
            // check_versions reports it. The text then says "unknown", and the comparison below is
            // left out.
            std::string installed = "unknown";
            try {
                installed = UpdateChecker::read_version_file(*c->config, app);
            } catch (const std::exception&) {
            }
            details[app] = {{"published", published}, {"installed", installed}};
            std::string line =
                fmt::format("{} {} published, {} installed", app, published, installed);
            // The comparison only adds to the note, so version text that cannot be parsed costs
            // the remark and nothing else. With 2.1.0 published and 2.0.0 installed, the line ends
            // in "(an update is due)" and the check still passes.
            try {
                if (installed != "unknown" &&
                    is_newer(Version::parse(published), Version::parse(installed))) {
                    line += " (an update is due)";
                }
            } catch (const std::exception&) {
            }
            lines.push_back(std::move(line));
        }
    } catch (const std::exception& e) {
        return fail(fmt::format("the version document of {} cannot be read: {}", url, e.what()),
                    "check version_url in config.ini");
    }
    return pass(fmt::format("{}", fmt::join(lines, "; ")), std::move(details));
}

// ---- services ---------------------------------------------------------------------

void check_services(std::size_t first, const Sink& sink) {
    // Without a service manager there is nothing to ask about either service, so both slots get
    // the same answer. It is a warning, so a machine that runs the programs without one, such as a
    // container, does not fail the diagnosis for it.
    std::unique_ptr<platform::ServiceControl> control;
    try {
        control = platform::service_control_factory()();
    } catch (const platform::ServiceControlError& e) {
        for (std::size_t i = 0; i < 2; ++i) {
            if (e.code() == platform::service_error::ACCESS_DENIED) {
                sink(first + i, warn("the service manager refused to answer: no rights",
                                     "run as administrator to check the services"));
            } else {
                sink(first + i,
                     warn(fmt::format("no service manager answers ({})", first_line(e.what())),
                          "on a machine without a service manager the programs run "
                          "unsupervised; nothing restarts them"));
            }
        }
        return;
    }
    // The slots follow the order of the names in the loop, agent and then monitor, which has to
    // match the order in make_plan.
    std::size_t slot = first;
    for (const char* app : {"agent", "monitor"}) {
        const std::string name = Service::windows_service_name(app);
        // The try is inside the loop, so trouble with the first service does not keep the second
        // from being checked.
        try {
            auto service = control->open_service(name);
            const auto state = service->query_state();
            // Any state other than Running fails, a service that is just starting included; the
            // text names the state.
            if (state == platform::ServiceState::Running) {
                sink(slot, pass("running"));
            } else {
                sink(slot, fail(fmt::format("{} is {}", name, platform::state_name(state)),
                                fmt::format("start the service {}", name)));
            }
        } catch (const platform::ServiceControlError& e) {
            // Only a service that is known to be missing is a failure. Without the rights to ask,
            // or with an error that leaves the state open, the result is a warning.
            if (e.code() == platform::service_error::DOES_NOT_EXIST) {
                sink(slot, fail(fmt::format("{} is not installed", name),
                                "install the product with its installer"));
            } else if (e.code() == platform::service_error::ACCESS_DENIED) {
                sink(slot, warn(fmt::format("no rights to ask about {}", name),
                                "run as administrator to check the services"));
            } else {
                sink(slot, warn(fmt::format("the service manager gives no state of {}: {}", name,
                                            first_line(e.what())),
                                "on a machine without a service manager (a container) nothing "
                                "restarts the programs; otherwise check the service there"));
            }
        }
        // Stands after the try, so the slot advances whether the service answered or threw.
        ++slot;
    }
}

// ---- the running agent ----------------------------------------------------------------

void check_agent(const std::shared_ptr<Context>& c, std::size_t first, const Sink& sink) {
    // Asks the agent over its local status endpoint, first for its own record and then for the
    // monitor's. Both slots are filled on each return, and when the connection fails the monitor's
    // slot is skipped, because its status is asked for through the same manager.
    if (!c->status_port || !c->status_key) {
        sink(first, skip("the configuration cannot be read"));
        sink(first + 1, skip("the configuration cannot be read"));
        return;
    }
    StatusLimits limits;
    limits.handshake = c->options.network_step;
    limits.reply = c->options.network_step;
    std::optional<StatusRecord> record;
    std::unique_ptr<StatusManager> manager;
    try {
        manager =
            std::make_unique<StatusManager>("127.0.0.1", *c->status_port, *c->status_key, limits);
        // The queue is obtained first, then setting the event sends the request, and get waits for
        // the reply. It gives an empty result when none arrives within record_wait.
        auto queue = manager->get_status();
        auto event = manager->get_event();
        event.set();
        record = queue.get(c->options.record_wait);
        // Whole seconds: 0 is also the first second of a connection. Ask once more
        // after a second before calling the agent disconnected.
        if (record && record->value("connected_time", 0.0) <= 0) {
            // A little over one second, so that a count in whole seconds has moved on: a
            // connection 0.0 s old is 1.2 s old afterwards and reads 1. With the defaults, the
            // waits in this function add up to at most 5 + 1.2 + 5 + 5 = 16.2 s, besides the time
            // for connecting.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            event.set();
            // A second reply replaces the first only if it arrives. Otherwise the first record
            // stays and the agent is judged by its 0, instead of being reported as giving no
            // status.
            if (auto again = queue.get(c->options.record_wait)) record = std::move(again);
        }
    } catch (const StatusConnectionError& e) {
        sink(first, fail(fmt::format("the agent does not answer on 127.0.0.1:{} ({})",
                                     *c->status_port, e.what()),
                         "start the agent's service; if it runs, check status_port in config.ini"));
        sink(first + 1, skip("the agent does not answer"));
        return;
    } catch (const StatusAuthError& e) {
        sink(first, fail(fmt::format("the key proof failed ({})", e.what()),
                         "status_key in config.ini differs from the one the running agent read "
                         "at its start: restart the agent after changing it"));
        sink(first + 1, skip("the agent's endpoint refused the key"));
        return;
    } catch (const StatusError& e) {
        sink(first, fail(fmt::format("another program answers on 127.0.0.1:{} ({})",
                                     *c->status_port, e.what()),
                         "stop that program, or give the agent another status_port"));
        sink(first + 1, skip("the agent's endpoint is not reachable"));
        return;
    }
    // No return here: the connection itself worked, so the monitor is still asked below.
    if (!record) {
        sink(first, fail(fmt::format("the agent gave no status within {}",
                                     seconds_text(c->options.record_wait)),
                         "the agent may be stuck: restart its service"));
    } else {
        // The details are an ordered_json, so the record is converted by writing it out as text
        // and parsing that again.
        nlohmann::ordered_json details = nlohmann::ordered_json::parse(record->dump());
        // A missing field counts as 0 or false, so an incomplete record leads to a failure or a
        // warning, not to a pass. A record with 42 and false gives "connected for 42 s, but no
        // data source is authorized".
        const auto connected = record->value("connected_time", 0.0);
        const bool authorized = record->value("authorized", false);
        if (connected <= 0) {
            auto r = fail("the agent runs but is not connected to its server",
                          "see the agent server checks above, and agent.log");
            r.details = std::move(details);
            sink(first, std::move(r));
        } else if (!authorized) {
            auto r = warn(
                fmt::format("connected for {:.0f} s, but no data source is authorized", connected),
                "check each data source's id and password with the vendor");
            r.details = std::move(details);
            sink(first, std::move(r));
        } else {
            sink(first, pass(fmt::format("connected for {:.0f} s, authorized", connected),
                             std::move(details)));
        }
    }

    // The same exchange as for the agent, over a second queue and event. A silent monitor or an
    // error here gives only a warning, since the agent can be connected without it.
    try {
        auto queue = manager->get_monitor_status_queue();
        auto event = manager->get_monitor_status_event();
        event.set();
        auto monitor = queue.get(c->options.record_wait);
        if (!monitor) {
            sink(first + 1, warn(fmt::format("the monitor gave no status within {}",
                                             seconds_text(c->options.record_wait)),
                                 "start the monitor's service VARNMonitor: without it nothing "
                                 "restarts a stuck agent"));
        } else {
            sink(first + 1, pass("answers", nlohmann::ordered_json::parse(monitor->dump())));
        }
    } catch (const std::exception& e) {
        sink(first + 1, warn(fmt::format("the monitor's status cannot be asked for: {}", e.what()),
                             "start the monitor's service VARNMonitor"));
    }
}

}  // namespace

// Lays out the report and the work for it. check_config runs here, before the deadline of run_plan
// applies, which is why run measures the time this function takes and subtracts it.
Plan make_plan(const Options& options) {
    auto c = std::make_shared<Context>();
    // The options are copied, and the groups hold the Context through shared pointers. A thread
    // left behind after the run therefore does not reach into the caller's objects.
    c->options = options;
    c->config_path = options.config_file ? *options.config_file
                                         : platform::join_path(options.data_folder, "config.ini");

    Plan plan;
    std::vector<std::pair<std::size_t, Result>> ready;
    // Appends a slot and returns its index, starting at 0. The order of the calls is the order of
    // the report. Where a group owns several slots only the first index is kept, so its calls must
    // follow one another with no other slot in between.
    auto slot = [&](std::string id, std::string title) {
        plan.slots.emplace_back(std::move(id), std::move(title));
        return plan.slots.size() - 1;
    };

    // The configuration is read here, before anything else: it decides what follows.
    ready.emplace_back(slot("config", "configuration file"), check_config(*c));
    // This and the next line read what check_config has just stored in the Context, so they must
    // stay behind it.
    ready.emplace_back(slot("config.status_key", "status key"), check_status_key(*c));
    ready.emplace_back(slot("config.debug", "debug mode"), check_debug(*c));

    // Three slots exist by now, so this is index 3 and the group owns 3 to 6. The offsets in the
    // lambda follow the order of these four calls.
    const std::size_t files = slot("files.ca_bundle", "CA bundle");
    slot("files.versions", "version files");
    slot("files.data_folder", "data folder writable");
    slot("files.config_rights", "config.ini protected");
    // One thread runs the four checks in turn. An exception that leaves one of them ends the
    // group, and the slots not yet filled get their verdict from Board::finish.
    plan.groups.push_back([c, files](const Sink& sink) {
        sink(files, check_ca_bundle(*c));
        sink(files + 1, check_versions(*c));
        sink(files + 2, check_data_folder(*c));
        sink(files + 3, check_config_rights(*c));
    });

    const std::size_t server = slot("server.resolve", "agent server name");
    slot("server.proxy", "outbound proxy");
    slot("server.connect", "agent server reachable");
    slot("server.tls", "agent server TLS");
    plan.groups.push_back([c, server](const Sink& sink) { check_server(c, server, sink); });

    const std::size_t driver = slot("odbc.driver", "ODBC driver \"SQL Server\"");
    plan.groups.push_back([driver](const Sink& sink) { sink(driver, check_driver()); });

    // When the sections cannot be read there are no ids to list, so one skipped entry takes the
    // place of the logins. Its result is known already and joins the ready ones.
    if (!c->data_sources_read) {
        ready.emplace_back(slot("data_sources", "data sources"),
                           skip("the data-source sections cannot be read"));
    }
    // Each data source gets a slot and a group of its own, so a server that does not answer holds
    // up no other login. With the ids 3 and 5, the slots are 12 and 13, named "data_source.3" and
    // "data_source.5".
    for (const auto& [id, db] : c->data_sources) {
        const std::size_t index =
            slot(fmt::format("data_source.{}", id), fmt::format("data source {} login", id));
        plan.groups.push_back([sources = c->data_sources, id = id, index](const Sink& sink) {
            sink(index, check_data_source(sources, id));
        });
    }

    // From here on the indexes depend on the number of data sources, so they have to come from
    // slot and cannot be written as constants.
    const std::size_t version = slot("version_host", "version host");
    plan.groups.push_back([c, version](const Sink& sink) { sink(version, check_version_host(c)); });

    const std::size_t services = slot("service.agent", "service VARNAgent");
    slot("service.monitor", "service VARNMonitor");
    plan.groups.push_back([services](const Sink& sink) { check_services(services, sink); });

    const std::size_t agent = slot("agent.status", "running agent");
    slot("agent.monitor", "running monitor");
    plan.groups.push_back([c, agent](const Sink& sink) { check_agent(c, agent, sink); });

    // The checks done already are a group of their own, so the runner fills them
    // like any other.
    plan.groups.push_back([ready = std::move(ready)](const Sink& sink) {
        // The index was stored with each result when its slot was created, so the order of this
        // list has no influence on the order of the report.
        for (const auto& [index, result] : ready) sink(index, result);
    });
    return plan;
}

}  // namespace courier::diagnose
