/*
 * Turns the command line into an Options value, or into a message and an exit status.
 * parse_options walks the arguments once from left to right and stores each value in its result,
 * while small helpers convert and check single values and throw UsageError. Checks that involve
 * several options wait until the loop is over, because options may come in any order. A single
 * catch turns each UsageError into status 2, so the caller handles bad usage and a request for
 * help in the same way. The defaults named in the help text have to agree with the initial values
 * in Options.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace courier::devserver {

namespace {

// Marks a mistake in the command line. parse_options catches this type alone, so other exceptions,
// such as a failed allocation, go on to its caller.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole text must be one number that fits T. As uint16_t, "9852" gives 9852, while "70000"
// (out of range), "98x" (stops at the x), "+5" and the empty text throw. A minus sign is refused
// for unsigned types; for int64_t it is accepted here, and parse_options checks the sign later.
template <typename T>
T parse_number(std::string_view option, std::string_view text) {
    T value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        throw UsageError(std::string(option) + ": not a valid number: '" + std::string(text) + "'");
    return value;
}

// Splits "A:B" at the first colon.
std::pair<std::string, std::string> split_pair(std::string_view option, std::string_view text) {
    // Only the first colon separates, so B may hold further ones: "7:a:b" gives "7" and "a:b". A
    // password can therefore contain a colon, an id cannot. Either half may be empty at this
    // point; callers that expect numbers get their error from parse_number.
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        throw UsageError(std::string(option) + ": expected A:B, got '" + std::string(text) + "'");
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// "HOST:PORT", "[V6ADDR]:PORT".
void parse_listen(std::string_view text, Options& o) {
    // The last colon ends the host, because an IPv6 address has colons of its own: "[::1]:9852"
    // splits into "[::1]" and "9852".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw UsageError("--listen: expected HOST:PORT, got '" + std::string(text) + "'");
    std::string_view host = text.substr(0, colon);
    // The host is kept without its brackets, since the server hands it to make_address, which
    // takes the bare form "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    o.listen_host = std::string(host);
    // The type sets the range: 0 to 65535 is accepted, with 0 asking for a free port. An empty
    // port, as in "localhost:", throws.
    o.listen_port = parse_number<std::uint16_t>("--listen", text.substr(colon + 1));
}

}  // namespace

// parse_options puts this text into the result's message and main prints it with fputs, so percent
// signs and braces need no escaping. A closing parenthesis directly followed by a double quote
// would end the raw string early and must not appear in the text.
std::string usage_text() {
    return R"(usage: courier-devserver --cert FILE --key FILE [options]

Stand-in agent server for development, demos and end-to-end tests. Accepts one
agent connection at a time over TLS, answers the authorization handshake, greets
with the last sequence id it holds, answers keep-alive probes and forwards the
request lines of a script to the agent. Prints what it sends and receives, and a
report of the received sequence ids at the end.

TLS and listening:
  --cert FILE             server certificate chain (PEM)
  --key FILE              server private key (PEM)
  --listen HOST:PORT      address to listen on (default 127.0.0.1:9852; IPv6 as
                          [ADDR]:PORT); port 0 picks a free port. The first stdout
                          line is always "listening HOST PORT".
  --port-file FILE        also write the chosen port to FILE

Handshake and greeting:
  --source ID:PASSWORD    authorize this pair (repeatable; id and password must
                          both match). Without any --source every pair is
                          authorized.
  --refuse ID             always refuse this id (repeatable)
  --first-greeting N      sequence id the server claims to hold before it has
                          received any (default 0): the greeting names the larger
                          of N and what it holds. The agent numbers its replies
                          on above it.
  --greeting-offset K     greet with that value minus K (not below 0), so the
                          agent resends replies the server already has

Resume rules (the defaults are those of docs/protocol.md):
  --greet-contiguous      greet with the highest sequence id up to which every
                          reply has arrived or is known lost (the default)
  --greet-highest         greet with the highest sequence id received instead:
                          after a drop during a resend (newest first) the replies
                          below the hole are never asked for again
  --single-process        one numbering for every agent process (the default: the
                          agent numbers on above the greeting after a restart):
                          a reply at or below the link's greeting is a duplicate
  --detect-restarts       take a reply at or below the link's greeting for the
                          first of a new agent process whose numbering starts
                          afresh (for agents that number from 1 in every
                          process); requests sent to the old process and not
                          complete are then no longer waited for (orphaned)
  --final-ends-request    a request is answered at its final reply. By default
                          it is complete only once every sequence id below its
                          final reply has arrived too (a resend brings the final
                          reply before the data below it).
  --resend-abandoned      send a request again, under the query id QID~N (N = 2,
                          3, ...), when the agent gave it up at a link drop
                          (REQUEST_ABANDONED) or when it ended with loss (a
                          sequence id that may have been one of its replies is
                          lost), and a request written on a link that dropped
                          that has no reply at all --unanswered-after seconds
                          after the drop (it may have been lost unread). By
                          default these are only reported. A greeting
                          of 0 always sends again, in the same way, every
                          request without a final reply: nothing can be asked
                          for by such a greeting.
  --unanswered-after S    seconds for --resend-abandoned to wait (default 10)
  --no-probe-answer       do not answer the agent's keep-alive probes

Script (requests and commands):
  --requests FILE         read the script from FILE instead of stdin
  --keep-running          at the end of the script keep serving until a signal,
                          !quit or --exit-after-final (default: wait until every
                          sent request has its final reply, report, exit)
  Each script line is either a request envelope (one JSON object, sent to the
  agent as it stands, queued while no agent is connected and authorized), an
  empty line or a line starting with "#" (ignored), or a command:
    !drop                 close the current agent connection
    !sleep MS             pause the script for MS milliseconds
    !wait QID             wait until query QID is complete (QID as in the
                          request: 17 or q-17 or "q-17")
    !waitall              wait until every request sent so far, and every
                          queued one, is complete
    !waitcomplete         like !waitall, and also until no sequence id below
                          the highest one received is missing
    !quit                 print the report and exit

Fault injection:
  --drop-after N          drop the connection after every N replies received
  --drop-random MIN:MAX   drop after a random number of replies in [MIN,MAX],
                          drawn again for every connection; only replies with a
                          sequence id not received before count
  --seed S                seed for --drop-random (default: random; the report
                          names the seed used)
  --max-drops D           drop at most D times in all
  --ignore-replies N:K    once: after the first N replies (counted over every
                          link), read the next K without keeping them, as if the
                          link had lost them, then drop the link (the agent has numbered replies the server
                          lacks: the next greeting starts a resend)
  --drop-in-resend R      once: drop a link after R replies of its resend (the
                          agent resends newest first, so the server is left
                          holding the newest of the missing replies only)

Output:
  --quiet                 print only the "listening" line and the report
  --show-secrets          print the agent's handshake line as received; by
                          default each password in it is shown as asterisks
  --count-only            do not print or fully parse reply lines; only track
                          query ids, sequence ids and final flags, count lines
                          and bytes (for benchmarks)
  --exit-after-final N    print the report and exit after N final replies
  --help                  show this text

Output lines: "< LINE" received from the agent (exactly as received, without
the line end; only the handshake's passwords are masked unless --show-secrets), "> LINE" sent to it, "# EVENT" connection events
("# connected PEER", "# disconnected", ...). The report is printed at the end
(end of script, !quit, SIGINT/SIGTERM, --exit-after-final) as lines starting with
"report " and one machine-readable line "report-json {...}". A sequence id is
counted as a duplicate when the same link delivers it twice, or when it is at
or below the link's greeting (unless --detect-restarts takes it for a new
process); a gap is a sequence id between a query's first and last that was
never received. Events "# complete QID" (a request is complete), "# abandoned
QID" (the agent gave it up at a link drop), "# ended with loss QID", "# sending
again QID as QID~N", "# agent restarted ..." (--detect-restarts only) and "# lost
..." (ids the agent will not resend) show what the resume rules decided. Exit
status 0; 1 on start-up failure; 2 on a usage error.
)";
}

// When an option is repeated the last value counts, except for --source and --refuse, whose values
// add up. After an error the options hold whatever was read up to that point, so they may be used
// only when exit_now is false.
ParseResult parse_options(int argc, char** argv) {
    ParseResult result;
    Options& o = result.options;
    // Both greeting switches write the same bool, which afterwards cannot show that both were
    // given; this list can. --single-process and --detect-restarts have no such check: the later
    // one wins.
    std::vector<std::string_view> greet_given;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            // Takes the next argument as the value of the current option and moves i past it, so
            // that the loop does not read it as an option. Each branch must therefore call it
            // exactly once per value. The value is taken as it stands, even with leading dashes:
            // "--cert --key" makes "--key" the certificate path.
            auto value = [&]() -> std::string_view {
                if (i + 1 >= argc) throw UsageError(std::string(arg) + ": missing value");
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                // Help returns at once, before the check for required options, so it works without
                // --cert and --key. A mistake further left on the command line is still reported
                // first, because it throws before this point is reached.
                result.exit_now = true;
                result.exit_status = 0;
                result.message = usage_text();
                return result;
            } else if (arg == "--cert") {
                o.cert_file = value();
            } else if (arg == "--key") {
                o.key_file = value();
            } else if (arg == "--listen") {
                parse_listen(value(), o);
            } else if (arg == "--port-file") {
                o.port_file = value();
            } else if (arg == "--source") {
                // The first pair given changes the server's rule: with an empty list every pair is
                // authorized, with one entry only that one is.
                o.sources.push_back(split_pair(arg, value()));
            } else if (arg == "--refuse") {
                o.refused_ids.emplace_back(value());
            } else if (arg == "--first-greeting") {
                // Parsed as a signed number so that "-5" gets the message about negative values at
                // the end, not the one about an invalid number. The same holds for
                // --greeting-offset.
                o.first_greeting = parse_number<std::int64_t>(arg, value());
            } else if (arg == "--greet-contiguous") {
                o.greet_contiguous = true;
                greet_given.push_back(arg);
            } else if (arg == "--greet-highest") {
                o.greet_contiguous = false;
                greet_given.push_back(arg);
            } else if (arg == "--single-process") {
                o.detect_restarts = false;
            } else if (arg == "--detect-restarts") {
                o.detect_restarts = true;
            } else if (arg == "--resend-abandoned") {
                o.resend_abandoned = true;
            } else if (arg == "--unanswered-after") {
                o.unanswered_after = parse_number<std::uint64_t>(arg, value());
                // With 0 the first check on a resumed link would already repeat a request, without
                // giving a late reply any time.
                if (o.unanswered_after == 0) throw UsageError("--unanswered-after: need S > 0");
            } else if (arg == "--final-ends-request") {
                o.final_ends_request = true;
            } else if (arg == "--greeting-offset") {
                o.greeting_offset = parse_number<std::int64_t>(arg, value());
            } else if (arg == "--no-probe-answer") {
                o.answer_probes = false;
            } else if (arg == "--requests") {
                o.requests_file = value();
            } else if (arg == "--keep-running") {
                o.keep_running = true;
            } else if (arg == "--drop-after") {
                // A value of 0 is accepted and means the same as leaving the option out.
                o.drop_after = parse_number<std::uint64_t>(arg, value());
            } else if (arg == "--drop-random") {
                auto [lo, hi] = split_pair(arg, value());
                auto min = parse_number<std::uint64_t>(arg, lo);
                auto max = parse_number<std::uint64_t>(arg, hi);
                // A threshold of 0 means "no drop" to the server, so MIN must be at least 1. MIN
                // above MAX would break the precondition of uniform_int_distribution, which draws
                // from the pair later. Equal values are fine: "5:5" drops after 5 replies on every
                // link.
                if (min == 0 || min > max) throw UsageError("--drop-random: need 0 < MIN <= MAX");
                o.drop_random = std::make_pair(min, max);
            } else if (arg == "--seed") {
                // Stored as an optional, so a seed of 0 is a seed like any other and differs from
                // none given.
                o.seed = parse_number<std::uint64_t>(arg, value());
            } else if (arg == "--max-drops") {
                // Here 0 is a real limit that allows no such drop at all; no limit is the empty
                // optional.
                o.max_drops = parse_number<std::uint64_t>(arg, value());
            } else if (arg == "--ignore-replies") {
                // "3:2" keeps the first three replies and throws away the next two. N may be 0,
                // which starts with the very first reply.
                auto [n, k] = split_pair(arg, value());
                const auto after = parse_number<std::uint64_t>(arg, n);
                const auto count = parse_number<std::uint64_t>(arg, k);
                // The server counts a reply before it compares with K, so a K of 0 would still
                // swallow one.
                if (count == 0) throw UsageError("--ignore-replies: need K > 0");
                o.ignore_replies = std::make_pair(after, count);
            } else if (arg == "--drop-in-resend") {
                o.drop_in_resend = parse_number<std::uint64_t>(arg, value());
                // In Options 0 means that the feature is off, so a 0 given on purpose is reported
                // instead of being quietly without effect.
                if (o.drop_in_resend == 0) throw UsageError("--drop-in-resend: need R > 0");
            } else if (arg == "--show-secrets") {
                o.show_secrets = true;
            } else if (arg == "--quiet") {
                o.quiet = true;
            } else if (arg == "--count-only") {
                o.count_only = true;
            } else if (arg == "--exit-after-final") {
                // As with --drop-after, 0 leaves the feature off.
                o.exit_after_final = parse_number<std::uint64_t>(arg, value());
            } else {
                throw UsageError("unknown option '" + std::string(arg) + "'");
            }
        }
        // Tests only that both were given, and an empty value counts as not given. Whether the
        // files can be read shows when the server loads them.
        if (o.cert_file.empty() || o.key_file.empty())
            throw UsageError("--cert and --key are required");
        if (o.greeting_offset < 0) throw UsageError("--greeting-offset: must not be negative");
        if (o.first_greeting < 0) throw UsageError("--first-greeting: must not be negative");
        // The order of the two switches does not matter, and repeating the same one is allowed.
        if (std::find(greet_given.begin(), greet_given.end(), "--greet-contiguous") !=
                greet_given.end() &&
            std::find(greet_given.begin(), greet_given.end(), "--greet-highest") !=
                greet_given.end())
            throw UsageError("--greet-contiguous and --greet-highest exclude each other");
        // Both would feed the one threshold that a connection has, so only one can apply. An
        // explicit "--drop-after 0" counts as off and may stand beside --drop-random.
        if (o.drop_after && o.drop_random)
            throw UsageError("--drop-after and --drop-random exclude each other");
    } catch (const UsageError& e) {
        // main chooses the stream by the status: anything but 0 sends the message to stderr.
        result.exit_now = true;
        result.exit_status = 2;
        result.message =
            std::string("courier-devserver: ") + e.what() + "\n(see courier-devserver --help)\n";
    }
    return result;
}

}  // namespace courier::devserver
