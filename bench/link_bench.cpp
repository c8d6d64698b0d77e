// Plays the server side of the agent's link for the benchmarks: starts the agent as a child
// process, accepts its TLS connection, authorizes every pair, greets, sends requests and only
// counts the lines and bytes that come back (replies are recognised by their leading
// query_id/final fields, nothing else is parsed).
//
//   link_bench query --sql SQL --rows N --label L [common options]
//       one query, timed from writing the request to reading its final reply; prints the
//       agent's resident memory before the query, its peak (VmHWM) and its CPU time after.
//   link_bench link --sql SQL --rows N --streams K --pings P [common options]
//       ping round trips while idle and while K queries of N rows each stream (one ping
//       at a time), the streams' aggregate throughput, and the throughput of a plain TLS
//       connection carrying the same bytes in lines of the same mean size over loopback,
//       read by the same receiver (so that the receiver is shown not to be the limit).
//       Exits 3 when no ping was answered while the streams ran: a figure of no samples.
//   link_bench flood --sql SQL --requests R --request-bytes B [common options]
//       the agent's memory under a flood of requests: nine queries of SQL held up by a
//       server that reads nothing (they take the workers that bulk requests may use),
//       then R query requests of B bytes each written as fast as the agent takes them for
//       a few seconds; prints how many bytes the agent took and its resident memory
//       before and after (VmRSS, VmHWM).
// Common options: --cert FILE --key FILE --agent PATH --config-template FILE --config FILE
// (the template's @PORT@ is replaced with the listening port). The environment is passed on
// to the agent (ALLUSERSPROFILE, ODBCSYSINI).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = ssl::stream<tcp::socket>;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Options {
    std::string mode, cert, key, agent, config_template, config, sql, label = "query";
    long long rows = 0;
    int streams = 10, pings = 200;
    long long requests = 2000, request_bytes = 60000;
};

Options parse(int argc, char** argv) {
    if (argc < 2) throw std::runtime_error("usage: link_bench query|link [options]");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--cert") o.cert = v;
        else if (k == "--key") o.key = v;
        else if (k == "--agent") o.agent = v;
        else if (k == "--config-template") o.config_template = v;
        else if (k == "--config") o.config = v;
        else if (k == "--sql") o.sql = v;
        else if (k == "--label") o.label = v;
        else if (k == "--rows") o.rows = std::stoll(v);
        else if (k == "--streams") o.streams = std::stoi(v);
        else if (k == "--pings") o.pings = std::stoi(v);
        else if (k == "--requests") o.requests = std::stoll(v);
        else if (k == "--request-bytes") o.request_bytes = std::stoll(v);
        else throw std::runtime_error("unknown option " + k);
    }
    return o;
}

// Reads lines off a TLS stream with as little work per byte as a counting receiver needs.
class LineReader {
public:
    explicit LineReader(Stream& s) : s_(s) { buf_.reserve(1 << 20); }

    std::string_view next() {
        for (;;) {
            // Search only the bytes not searched yet: a line of 100 MB arrives in many reads.
            const std::size_t from = std::max(start_, scanned_);
            if (const void* nl = std::memchr(buf_.data() + from, '\n', buf_.size() - from)) {
                const std::size_t end = static_cast<const char*>(nl) - buf_.data();
                std::string_view line(buf_.data() + start_, end - start_);
                start_ = end + 1;
                scanned_ = start_;
                bytes_ += line.size() + 1;
                ++lines_;
                return line;
            }
            scanned_ = buf_.size();
            if (start_ > 0) {
                buf_.erase(0, start_);
                scanned_ -= start_;
                start_ = 0;
            }
            const std::size_t old = buf_.size();
            buf_.resize(old + 65536);
            const std::size_t n = s_.read_some(asio::buffer(buf_.data() + old, 65536));
            buf_.resize(old + n);
        }
    }

    unsigned long long bytes() const { return bytes_; }
    unsigned long long lines() const { return lines_; }

private:
    Stream& s_;
    std::string buf_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // bytes before this offset hold no line end
    unsigned long long bytes_ = 0, lines_ = 0;
};

// The query id text of a reply line ("\"q-1\"" or "5") and whether it is final.
struct Head {
    std::string_view id;
    bool final = false;
    bool error = false;
};

Head head_of(std::string_view line) {
    Head h;
    constexpr std::string_view prefix = "{\"query_id\": ";
    if (!line.starts_with(prefix)) return h;
    std::string_view rest = line.substr(prefix.size());
    h.id = rest.substr(0, rest.find(','));
    std::string_view after = rest.substr(h.id.size(), 64);
    h.final = after.find("\"final\": true") != std::string_view::npos;
    h.error = h.final && rest.substr(h.id.size(), 96).find("\"error\":") != std::string_view::npos;
    return h;
}

void write_line(Stream& s, const std::string& line) {
    std::string data = line + "\n";
    asio::write(s, asio::buffer(data));
}

long status_kib(pid_t pid, const std::string& key) {  // key with its colon, e.g. "VmHWM:"
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// User + system time the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)  // fields 14 and 15: utime, stime
        if (i >= 14) ticks += std::stod(f);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Agent {
    pid_t pid = -1;
    ~Agent() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
};

// The server's side of one agent link.
struct Link {
    asio::io_context io;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    Agent agent;
    std::unique_ptr<Stream> stream;
    std::unique_ptr<LineReader> reader;

    explicit Link(const Options& o) {
        ctx.use_certificate_chain_file(o.cert);
        ctx.use_private_key_file(o.key, ssl::context::pem);
        std::ifstream in(o.config_template);
        std::stringstream text;
        text << in.rdbuf();
        std::string config = text.str();
        const std::string port = std::to_string(acceptor.local_endpoint().port());
        for (std::size_t at; (at = config.find("@PORT@")) != std::string::npos;)
            config.replace(at, 6, port);
        std::ofstream(o.config) << config;
        char* args[] = {const_cast<char*>(o.agent.c_str()), nullptr};
        agent.pid = fork();
        if (agent.pid < 0) throw std::runtime_error("cannot start " + o.agent);
        if (agent.pid == 0) {
            // The agent goes with us even when we are killed (time-out, crash).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execv(o.agent.c_str(), args);
            _exit(127);
        }
        stream = std::make_unique<Stream>(io, ctx);
        acceptor.accept(stream->lowest_layer());
        stream->lowest_layer().set_option(tcp::no_delay(true));
        stream->handshake(ssl::stream_base::server);
        reader = std::make_unique<LineReader>(*stream);
        const auto pairs = nlohmann::json::parse(reader->next());
        for (const auto& p : pairs) {
            std::string answer = "[";  // built up in steps: g++ 12 -O3 misreads the chained form
            answer += p[0].dump();
            answer += ", true]";
            write_line(*stream, answer);
        }
        write_line(*stream, R"({"query_id": 0, "payload": {"prev_sequence": 0}})");
    }

    // Next reply line; keep-alive probes are answered on the way.
    Head next() {
        for (;;) {
            std::string_view line = reader->next();
            if (line.size() == 1) {
                write_line(*stream, "k");
                continue;
            }
            Head h = head_of(line);
            if (h.error) {
                std::fprintf(stderr, "link_bench: error reply: %.*s\n",
                             static_cast<int>(std::min<std::size_t>(line.size(), 400)),
                             line.data());
                throw std::runtime_error("agent answered with an error");
            }
            return h;
        }
    }

    std::string query_request(const std::string& id, const std::string& sql) const {
        return "{\"query_id\": \"" + id + "\", \"agent_id\": 1, \"payload\": {\"method\": " +
               "\"query\", \"sql\": " + nlohmann::json(sql).dump() + "}}";
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");  // printed as nan: no samples, no figure
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int run_query(const Options& o) {
    Link link(o);
    // The idle agent: linked, authorized and greeted, no query yet (the database driver is
    // loaded with the first query's connection).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle_kib = status_kib(link.agent.pid, "VmRSS:");
    const unsigned long long bytes0 = link.reader->bytes(), lines0 = link.reader->lines();
    const auto start = Clock::now();
    write_line(*link.stream, link.query_request("q-1", o.sql));
    for (;;) {
        Head h = link.next();
        if (h.final && h.id == "\"q-1\"") break;
    }
    const double secs = seconds_since(start);
    const unsigned long long bytes = link.reader->bytes() - bytes0;
    std::printf("query label=%s rows=%lld lines=%llu bytes=%llu seconds=%.3f rows_per_s=%.0f "
                "mb_per_s=%.1f agent_vmhwm_kib=%ld agent_idle_kib=%ld agent_cpu_s=%.2f\n",
                o.label.c_str(), o.rows, link.reader->lines() - lines0, bytes, secs,
                static_cast<double>(o.rows) / secs, static_cast<double>(bytes) / secs / 1e6,
                status_kib(link.agent.pid, "VmHWM:"), idle_kib, cpu_seconds(link.agent.pid));
    return 0;
}

// Sends one ping and waits for its answer, counting whatever else arrives meanwhile; returns
// the round trip in microseconds. Final replies of queries are counted into `finals`.
double ping(Link& link, int n, int& finals) {
    const std::string id = "p-" + std::to_string(n);
    const std::string quoted = "\"" + id + "\"";
    const auto start = Clock::now();
    write_line(*link.stream, "{\"query_id\": \"" + id + "\", \"payload\": {\"method\": \"ping\"}}");
    for (;;) {
        Head h = link.next();
        if (h.id == quoted) return seconds_since(start) * 1e6;
        if (h.final && h.id.starts_with("\"q-")) ++finals;
    }
}

// Throughput of a plain TLS connection over loopback writing `total` bytes as lines of
// `line_size` bytes, in 64 KiB writes, read by the same line reader.
double raw_tls_mb_per_s(const Options& o, unsigned long long total, std::size_t line_size) {
    asio::io_context io;
    ssl::context sctx{ssl::context::tls_server};
    sctx.use_certificate_chain_file(o.cert);
    sctx.use_private_key_file(o.key, ssl::context::pem);
    tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    const unsigned short port = acceptor.local_endpoint().port();
    std::string writer_error;
    std::thread writer([&] {
      try {
        asio::io_context cio;
        ssl::context cctx{ssl::context::tls_client};
        cctx.set_verify_mode(ssl::verify_none);  // loopback measurement only
        Stream s(cio, cctx);
        s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        s.lowest_layer().set_option(tcp::no_delay(true));
        s.handshake(ssl::stream_base::client);
        std::string line(std::max<std::size_t>(line_size, 2) - 1, 'x');
        line += '\n';
        std::string chunk;
        while (chunk.size() < 65536) chunk += line;
        unsigned long long sent = 0;
        while (sent < total) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<unsigned long long>(chunk.size(), total - sent));
            asio::write(s, asio::buffer(chunk.data(), n));
            sent += n;
        }
        asio::write(s, asio::buffer("\n!\n", 3));
        // Close only after the reader has seen everything: a close with unread data (session
        // tickets) resets the connection and the reader would lose the tail.
        char c;
        boost::system::error_code ignored;
        s.read_some(asio::buffer(&c, 1), ignored);
      } catch (const std::exception& e) {
        writer_error = e.what();
      }
    });
    double secs = 0;
    unsigned long long got = 0;
    try {
        Stream s(io, sctx);
        acceptor.accept(s.lowest_layer());
        s.handshake(ssl::stream_base::server);
        LineReader reader(s);
        const auto start = Clock::now();
        while (reader.next() != "!") {
        }
        secs = seconds_since(start);
        got = reader.bytes();
    } catch (...) {
        writer.join();
        throw;
    }
    writer.join();
    if (!writer_error.empty()) throw std::runtime_error("raw TLS writer: " + writer_error);

    return static_cast<double>(got) / secs / 1e6;
}

int run_link(const Options& o) {
    Link link(o);
    int finals = 0, n = 0;
    for (int i = 0; i < 20; ++i) ping(link, n++, finals);  // warm-up
    std::vector<double> idle;
    for (int i = 0; i < o.pings; ++i) idle.push_back(ping(link, n++, finals));

    const unsigned long long bytes0 = link.reader->bytes(), lines0 = link.reader->lines();
    const double cpu0 = cpu_seconds(link.agent.pid);
    const auto start = Clock::now();
    for (int i = 0; i < o.streams; ++i)
        write_line(*link.stream, link.query_request("q-" + std::to_string(i), o.sql));
    std::vector<double> busy;
    while (finals < o.streams) {
        const double rtt = ping(link, n++, finals);
        if (finals < o.streams) busy.push_back(rtt);
    }
    const double secs = seconds_since(start);
    const double cpu = cpu_seconds(link.agent.pid) - cpu0;
    const unsigned long long bytes = link.reader->bytes() - bytes0;
    const unsigned long long lines = link.reader->lines() - lines0;
    std::printf("ping idle_p50_us=%.0f idle_p99_us=%.0f busy_p50_us=%.0f busy_p99_us=%.0f "
                "idle_n=%zu busy_n=%zu\n",
                percentile(idle, 0.5), percentile(idle, 0.99), percentile(busy, 0.5),
                percentile(busy, 0.99), idle.size(), busy.size());
    const double mbps = static_cast<double>(bytes) / secs / 1e6;
    const double raw = raw_tls_mb_per_s(o, bytes, lines ? bytes / lines : 100);
    std::printf("stream streams=%d lines=%llu bytes=%llu seconds=%.3f replies_per_s=%.0f "
                "rows_per_s=%.0f mb_per_s=%.1f raw_tls_mb_per_s=%.1f agent_cpu_s=%.2f\n",
                o.streams, lines, bytes, secs, static_cast<double>(lines) / secs,
                static_cast<double>(o.rows) * o.streams / secs, mbps, raw, cpu);
    // The figures are printed for the record, but a percentile of nothing is no figure.
    if (idle.empty() || busy.empty()) {
        std::fprintf(stderr, "link_bench: no ping answered %s: %zu idle, %zu while %d streams ran\n",
                     idle.empty() ? "while idle" : "while the streams ran", idle.size(),
                     busy.size(), o.streams);
        return 3;
    }
    return 0;
}

// The agent's memory under a flood of requests that must wait for a worker.
int run_flood(const Options& o) {
    Link link(o);
    for (int n = 0, finals = 0; n < 5; ++n) ping(link, n, finals);
    // Nine long queries take the bulk workers and, unread, fill the queue and block.
    for (int i = 0; i < 9; ++i)
        write_line(*link.stream, link.query_request("hold-" + std::to_string(i), o.sql));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long rss0 = status_kib(link.agent.pid, "VmRSS:");
    const long hwm0 = status_kib(link.agent.pid, "VmHWM:");
    // Each request: a query whose payload carries padding up to the asked size.
    std::string line = link.query_request("f-000000", "SELECT 1");
    line.insert(line.size() - 2, ", \"pad\": \"\"");
    const std::size_t pad = static_cast<std::size_t>(
        std::max<long long>(0, o.request_bytes - static_cast<long long>(line.size()) - 1));
    line.insert(line.size() - 3, std::string(pad, 'x'));
    std::atomic<unsigned long long> written{0};
    std::atomic<bool> writer_done{false};
    // Plain writes on the socket's own thread; the TLS stream is not touched elsewhere
    // until the writer has ended (the agent is stopped first when it blocks).
    std::thread writer([&] {
        try {
            std::string data;
            for (long long i = 0; i < o.requests; ++i) {
                std::string l = line;
                const std::string id = std::to_string(i);
                l.replace(16 + 6 - id.size(), id.size(), id);  // "f-000000" -> "f-000123"
                data = l + "\n";
                asio::write(*link.stream, asio::buffer(data));
                written += data.size();
            }
        } catch (const std::exception&) {
        }
        writer_done = true;
    });
    const auto start = Clock::now();
    unsigned long long last = 0;
    // Until everything is written, or the agent has taken nothing for two seconds.
    for (auto still = Clock::now(); !writer_done && seconds_since(start) < 30;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (written != last) {
            last = written;
            still = Clock::now();
        } else if (seconds_since(still) > 2) {
            break;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double secs = seconds_since(start);
    const long rss1 = status_kib(link.agent.pid, "VmRSS:");
    const long hwm1 = status_kib(link.agent.pid, "VmHWM:");
    const bool all = writer_done;
    // Ends the writer if the agent holds it back.
    kill(link.agent.pid, SIGKILL);
    writer.join();
    std::printf("flood requests=%lld request_bytes=%zu offered_bytes=%llu taken_bytes=%llu "
                "all_taken=%d seconds=%.1f agent_rss_before_kib=%ld agent_rss_after_kib=%ld "
                "agent_rss_growth_kib=%ld agent_vmhwm_growth_kib=%ld\n",
                o.requests, line.size() + 1,
                static_cast<unsigned long long>(o.requests) * (line.size() + 1),
                written.load(), all ? 1 : 0, secs, rss0, rss1, rss1 - rss0, hwm1 - hwm0);
    if (rss0 <= 0 || rss1 <= 0) {
        std::fprintf(stderr, "link_bench: the agent's memory was not read\n");
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    try {
        Options o = parse(argc, argv);
        if (o.mode == "query") return run_query(o);
        if (o.mode == "link") return run_link(o);
        if (o.mode == "flood") return run_flood(o);
        throw std::runtime_error("unknown mode " + o.mode);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_bench: %s\n", e.what());
        return 2;
    }
}
