// Services on POSIX hosts, through systemd's systemctl. The service "NAME" is the
// unit "NAME.service" and its display name is the unit's Description. systemctl
// is always run with an argument list (posix_spawn, no shell), so names never
// pass through a command interpreter.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "platform/service_control.h"

extern char** environ;

namespace courier::platform {

namespace {

constexpr std::string_view UNIT_SUFFIX = ".service";

struct RunResult {
    // The exit status, 128 plus the signal number when a signal ended the program, or -1 for
    // neither.
    int status = 0;
    std::string out;
    std::string err;
};

// Sole owner of a descriptor, with -1 for none. reset() may close it early; the destructor then
// finds -1 and closes nothing a second time.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Takes the code as an argument because the posix_spawn family returns it, while pipe2 and waitpid
// leave it in errno.
[[noreturn]] void throw_errno(std::string_view call, int error) {
    throw ServiceControlError(call, error, std::strerror(error));
}

class SpawnActions {
  public:
    SpawnActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throw_errno("posix_spawn_file_actions_init", rc);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Runs the program with the arguments, collecting both output streams.
RunResult run_program(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these descriptors out of other programs started meanwhile, where a stray
    // write end would hold back end-of-file. The copies that dup2 makes as 1 and 2 do not carry
    // the flag and survive into the child.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno("pipe2", errno);
    // Wrapped before the second pipe2, so a failure there still closes the first pair.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno("pipe2", errno);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnActions actions;
    // Standard input reads as empty, so the program cannot wait on or consume the caller's input.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only once argv_text is complete: a later reallocation would move the
    // strings and leave short ones' pointers dangling. argv_text must also outlive the spawn call.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
        rc != 0)
        throw ServiceControlError(program, rc, std::strerror(rc));
    // The parent has to drop its write ends: while one stays open the reads below never see
    // end-of-file and the loop does not finish.
    out_write.reset();
    err_write.reset();

    RunResult result;
    // Both streams are drained together. Reading one to its end first could deadlock, with the
    // child blocked on a full pipe for the other.
    std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up also sets revents, even without POLLIN; the read then returns 0 and is
            // counted as the end of that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips entries with a negative descriptor. The descriptor itself stays open
                // until its Fd owner goes out of scope.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int wstatus = 0;
    // Collects the child so that it does not remain as a zombie; a signal that interrupts the wait
    // only causes another try.
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid", errno);
    }
    // A program ended by SIGKILL (9) gives 137, as shells report it, so check() treats it as a
    // failure like any other nonzero status.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    else
        result.status = -1;
    return result;
}

// The result is a view into the argument and is valid only as long as that text; blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
    const char* ws = " \t\r\n";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

// Returns views into text, which must outlive them. "a\n\nb\n" gives "a", "" and "b": inner empty
// lines are kept because parse_show needs them as separators, while the final newline adds no
// line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// "Key=Value" lines of `systemctl show`, one block per unit, blocks separated by
// an empty line.
std::vector<std::map<std::string, std::string>> parse_show(std::string_view text) {
    std::vector<std::map<std::string, std::string>> blocks;
    bool in_block = false;
    for (auto line : split_lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            in_block = false;
            continue;
        }
        // A block opens at its first non-empty line, so repeated or leading empty lines create no
        // empty blocks.
        if (!in_block) {
            blocks.emplace_back();
            in_block = true;
        }
        // Only the first '=' splits, so "Description=a=b" keeps the value "a=b". A line without
        // one is skipped.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        blocks.back()[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return blocks;
}

// Splits off the next whitespace-separated token.
std::string_view next_token(std::string_view& line) {
    // Advances the caller's view past the token: " a.service loaded" returns "a.service" and
    // leaves " loaded". A line with no more tokens becomes empty and gives an empty token.
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t");
    auto token = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return token;
}

// The strict size comparison refuses a bare ".service", which would give an empty service name.
bool is_service_unit(std::string_view unit) {
    return unit.size() > UNIT_SUFFIX.size() && unit.ends_with(UNIT_SUFFIX);
}

// Expects a unit that is_service_unit accepted, since the suffix is cut off by length alone.
std::string service_name_of(std::string_view unit) {
    return std::string(unit.substr(0, unit.size() - UNIT_SUFFIX.size()));
}

// Holds just the program's name and is used as const, so the control object and its services share
// one instance. Each call starts a new process and waits for it to end.
class Systemctl {
  public:
    explicit Systemctl(std::string program) : program_(std::move(program)) {}

    RunResult run(const std::vector<std::string>& args) const {
        return run_program(program_, args);
    }

    // Runs and fails with the tool's own message when it reports an error.
    std::string check(std::string_view call, const std::vector<std::string>& args) const {
        auto result = run(args);
        if (result.status != 0) {
            auto text = trim(result.err);
            throw ServiceControlError(call, result.status,
                                      text.empty()
                                          ? "systemctl exit status " + std::to_string(result.status)
                                          : std::string(text));
        }
        return std::move(result.out);
    }

    std::map<std::string, std::string> show(const std::string& unit,
                                            std::string_view properties) const {
        // The "--" ends the options, so a unit name that starts with a dash is still taken as a
        // name.
        auto out = check("systemctl show", {"show", "--no-pager",
                                            "--property=" + std::string(properties), "--", unit});
        auto blocks = parse_show(out);
        // With no output the map is empty, and the callers' [] lookups then yield empty strings
        // instead of failing.
        if (blocks.empty()) return {};
        return std::move(blocks.front());
    }

  private:
    std::string program_;
};

class SystemdService : public ControlledService {
  public:
    SystemdService(std::shared_ptr<const Systemctl> systemctl, std::string unit)
        : systemctl_(std::move(systemctl)), unit_(std::move(unit)) {}

    void start() override {
        // systemctl accepts a start of a running unit as a success, so the refusal promised by the
        // interface has to come from this check. Paused and pending states are refused too.
        if (query_state() != ServiceState::Stopped)
            throw ServiceControlError("systemctl start", service_error::ALREADY_RUNNING,
                                      "An instance of the service is already running.");
        control("systemctl start", "start");
    }

    void stop() override {
        // A failed unit counts as stopped, so stopping it gives NOT_ACTIVE as well.
        if (query_state() == ServiceState::Stopped)
            throw ServiceControlError("systemctl stop", service_error::NOT_ACTIVE,
                                      "The service has not been started.");
        control("systemctl stop", "stop");
    }

    void end_process() override {
        systemctl_->check("systemctl kill", {"kill", "--signal=SIGKILL", "--kill-whom=main",
                                             "--no-ask-password", "--", unit_});
    }

    // Neither call checks the state first; a refusal comes from systemctl with its own exit
    // status. The effect shows in query_state through FreezerState.
    void pause() override { control("systemctl freeze", "freeze"); }
    void resume() override { control("systemctl thaw", "thaw"); }

    std::optional<std::int64_t> query_process_id() override {
        const std::string pid = systemctl_->show(unit_, "MainPID")["MainPID"];
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
        // systemd reports MainPID as 0 when there is no main process. Empty text, or digits
        // followed by anything else, also gives nullopt.
        if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return std::nullopt;
        return value;
    }

    ServiceState query_state() override {
        // One run fetches all the properties, so they describe the unit at about the same moment.
        auto props = systemctl_->show(unit_, "LoadState,ActiveState,SubState,FreezerState");
        // This must come before ActiveState: systemctl show succeeds for an unknown unit and calls
        // it inactive, which would pass for a stopped service.
        if (props["LoadState"] == "not-found")
            throw ServiceControlError("systemctl show", service_error::DOES_NOT_EXIST,
                                      "The unit " + unit_ + " does not exist.");
        const auto& active = props["ActiveState"];
        const auto& freezer = props["FreezerState"];
        // A frozen unit still reports itself as active, so the freezer state is what tells paused
        // from running. Where the property is absent it reads as empty and the unit counts as
        // running.
        if (active == "active" || active == "reloading" || active == "refreshing") {
            if (freezer == "frozen") return ServiceState::Paused;
            if (freezer == "freezing") return ServiceState::PausePending;
            if (freezer == "thawing") return ServiceState::ContinuePending;
            return ServiceState::Running;
        }
        if (active == "activating") return ServiceState::StartPending;
        if (active == "deactivating") return ServiceState::StopPending;
        if (active == "inactive" || active == "failed") return ServiceState::Stopped;
        // Cleaning of a stopped unit's resources: it is neither running nor stopped.
        if (active == "maintenance") return ServiceState::StopPending;
        throw ServiceControlError("systemctl show", service_error::INVALID_PARAMETER,
                                  "unknown ActiveState \"" + active + "\" of " + unit_);
    }

    std::optional<std::uint32_t> query_start_type() override {
        auto state = systemctl_->show(unit_, "UnitFileState")["UnitFileState"];
        // Other values, such as "generated", "transient" or an empty one, fall through to nullopt.
        if (state == "enabled" || state == "enabled-runtime") return start_type::AUTOMATIC;
        if (state == "disabled" || state == "static" || state == "indirect")
            return start_type::MANUAL;
        if (state == "masked" || state == "masked-runtime") return start_type::DISABLED;
        return std::nullopt;
    }

    void change_start_type(std::uint32_t type, const std::string&) override {
        switch (type) {
            case start_type::AUTOMATIC:
                // A masked unit cannot be enabled, so the mask goes first. Neither command starts
                // the service; only later boots are affected.
                systemctl_->check("systemctl unmask", {"unmask", "--no-ask-password", "--", unit_});
                systemctl_->check("systemctl enable", {"enable", "--no-ask-password", "--", unit_});
                return;
            case start_type::MANUAL:
                systemctl_->check("systemctl unmask", {"unmask", "--no-ask-password", "--", unit_});
                // Disabling removes the links that start the unit at boot but still allows a start
                // by hand, which matches a manual start type.
                systemctl_->check("systemctl disable",
                                  {"disable", "--no-ask-password", "--", unit_});
                return;
            case start_type::DISABLED:
                // Masking blocks starts by hand as well, which disabling does not; a running
                // service is not stopped by it.
                systemctl_->check("systemctl mask", {"mask", "--no-ask-password", "--", unit_});
                return;
            default:
                // Boot and system start apply to drivers only.
                throw ServiceControlError(
                    "change start type", service_error::INVALID_PARAMETER,
                    "start type " + std::to_string(type) + " is not supported for " + unit_);
        }
    }

  private:
    // The job is queued without waiting for it: callers poll the state themselves.
    void control(std::string_view call, const std::string& verb) {
        // Success here means that the request was accepted, not that the new state is reached.
        // Without --no-ask-password the tool could wait for a password.
        systemctl_->check(call, {verb, "--no-block", "--no-ask-password", "--", unit_});
    }

    std::shared_ptr<const Systemctl> systemctl_;
    std::string unit_;
};

class SystemdControl : public ServiceControl {
  public:
    explicit SystemdControl(std::string program)
        : systemctl_(std::make_shared<const Systemctl>(std::move(program))) {}

    std::vector<ServiceEntry> list_services() override {
        std::vector<ServiceEntry> entries;
        // Full unit names from both listings. Loaded units are entered first, so a unit in both
        // keeps the entry with the description already at hand.
        std::set<std::string> seen;

        // Loaded units, with their descriptions.
        auto units = systemctl_->check("systemctl list-units",
                                       {"list-units", "--type=service", "--all", "--no-legend",
                                        "--plain", "--no-pager", "--full"});
        // For example "cron.service loaded active running Job runner" becomes the name "cron" and
        // the display name "Job runner". The description is whatever is left after four tokens,
        // since it may hold spaces itself.
        for (auto line : split_lines(units)) {
            auto unit = next_token(line);
            if (unit == "\u25cf" || unit == "*") unit = next_token(line);  // failure marker
            if (!is_service_unit(unit)) continue;
            for (int column = 0; column < 3; ++column) next_token(line);  // LOAD ACTIVE SUB
            if (!seen.insert(std::string(unit)).second) continue;
            entries.push_back({service_name_of(unit), std::string(trim(line))});
        }

        // Installed units that systemd has not loaded (a stopped, disabled unit, say).
        auto files = systemctl_->check(
            "systemctl list-unit-files",
            {"list-unit-files", "--type=service", "--no-legend", "--no-pager", "--full"});
        std::vector<std::string> unloaded;
        for (auto line : split_lines(files)) {
            auto unit = next_token(line);
            auto state = next_token(line);
            // A template such as "x@.service" cannot run without an instance name, and an alias is
            // a second name for another unit.
            if (!is_service_unit(unit) || unit.ends_with("@.service") || state == "alias") continue;
            if (seen.insert(std::string(unit)).second) unloaded.emplace_back(unit);
        }
        // Without unit names, systemctl show would print the properties of the manager itself.
        if (!unloaded.empty()) {
            std::vector<std::string> args{"show", "--no-pager", "--property=Description", "--"};
            args.insert(args.end(), unloaded.begin(), unloaded.end());
            auto blocks = parse_show(systemctl_->check("systemctl show", args));
            for (std::size_t i = 0; i < unloaded.size(); ++i) {
                // Blocks come in the order of the arguments.
                std::string description;
                // Blocks are matched to units by position alone, so with a different count no
                // description can be assigned; the services are then listed with empty display
                // names.
                if (blocks.size() == unloaded.size()) description = blocks[i]["Description"];
                entries.push_back({service_name_of(unloaded[i]), std::move(description)});
            }
        }
        return entries;
    }

    std::unique_ptr<ControlledService> open_service(const std::string& service_name) override {
        auto unit = service_name + std::string(UNIT_SUFFIX);
        auto props = systemctl_->show(unit, "LoadState");
        // A masked unit reports "masked" and passes, so a disabled service can be opened and given
        // another start type.
        if (props["LoadState"].empty() || props["LoadState"] == "not-found")
            throw ServiceControlError("open service", service_error::DOES_NOT_EXIST,
                                      "The unit " + unit + " does not exist.");
        return std::make_unique<SystemdService>(systemctl_, std::move(unit));
    }

  private:
    std::shared_ptr<const Systemctl> systemctl_;
};

}  // namespace

std::unique_ptr<ServiceControl> open_service_control() {
    const char* program = std::getenv("COURIER_SYSTEMCTL");
    // Nothing is run yet, so a missing systemctl program shows up only at the first call made
    // through the object.
    return std::make_unique<SystemdControl>(program && *program ? program : "systemctl");
}

}  // namespace courier::platform
