#include "fake_service_control.h"

#include <stdexcept>
#include <utility>

namespace courier::test {

namespace {

using platform::ServiceControlError;
namespace service_error = platform::service_error;

class FakeService : public platform::ControlledService {
  public:
    FakeService(std::shared_ptr<FakeServiceControl> fake, std::string name)
        : fake_(std::move(fake)), name_(std::move(name)) {
        // Must go through the member: the parameter was moved from above and is null here.
        fake_->object_opened();
    }
    ~FakeService() override { fake_->object_closed(); }

    void start() override { fake_->start(name_); }
    void stop() override { fake_->stop(name_); }
    void end_process() override { fake_->end_process(name_); }
    void pause() override { fake_->pause(name_); }
    void resume() override { fake_->resume(name_); }
    platform::ServiceState query_state() override { return fake_->query(name_); }
    std::optional<std::int64_t> query_process_id() override {
        return fake_->query_process_id(name_);
    }
    std::optional<std::uint32_t> query_start_type() override {
        return fake_->query_start_type(name_);
    }
    void change_start_type(std::uint32_t type, const std::string& display_name) override {
        fake_->change_start_type(name_, type, display_name);
    }

  private:
    // Shared ownership keeps the fake alive until the destructor has lowered the open-object
    // count.
    std::shared_ptr<FakeServiceControl> fake_;
    std::string name_;
};

class FakeConnection : public platform::ServiceControl {
  public:
    explicit FakeConnection(std::shared_ptr<FakeServiceControl> fake) : fake_(std::move(fake)) {
        fake_->object_opened();
    }
    ~FakeConnection() override { fake_->object_closed(); }

    std::vector<platform::ServiceEntry> list_services() override {
        fake_->record("list");
        fake_->check_failure("list");
        return fake_->entries();
    }

    std::unique_ptr<platform::ControlledService> open_service(
        const std::string& service_name) override {
        fake_->record("open_service " + service_name);
        // An injected failure is tested before the lookup, so it wins even when the service does
        // not exist.
        fake_->check_failure("open_service");
        // Service names are matched exactly here, as the manager's lookup would.
        if (!fake_->has_service(service_name))
            throw ServiceControlError("OpenService", service_error::DOES_NOT_EXIST,
                                      "The specified service does not exist.");
        return std::make_unique<FakeService>(fake_, service_name);
    }

  private:
    std::shared_ptr<FakeServiceControl> fake_;
};

}  // namespace

// The constructor is private, which rules out make_shared. Handing out a shared_ptr from the start
// is what lets factory() call shared_from_this.
std::shared_ptr<FakeServiceControl> FakeServiceControl::create() {
    return std::shared_ptr<FakeServiceControl>(new FakeServiceControl());
}

void FakeServiceControl::add_service(std::string service_name, std::string display_name,
                                     State state, std::uint32_t start_type) {
    std::lock_guard lock(mutex_);
    Entry entry;
    entry.service_name = std::move(service_name);
    entry.display_name = std::move(display_name);
    entry.state = state;
    entry.start_type = start_type;
    // Duplicate names are not rejected: both entries are listed, but lookups by name reach the
    // first one.
    services_.push_back(std::move(entry));
}

void FakeServiceControl::remove_service(const std::string& service_name) {
    std::lock_guard lock(mutex_);
    // Drops every entry with this name. An unknown name is ignored here, while the setters below
    // throw for it.
    std::erase_if(services_, [&](const Entry& e) { return e.service_name == service_name; });
}

void FakeServiceControl::set_state(const std::string& service_name, State state) {
    std::lock_guard lock(mutex_);
    auto& entry = find(service_name);
    entry.state = state;
    // Cancels a pending transition; otherwise a later query would overwrite the state just set.
    entry.settle_to.reset();
}

void FakeServiceControl::set_process_id(const std::string& service_name,
                                        std::optional<std::int64_t> pid) {
    std::lock_guard lock(mutex_);
    find(service_name).process_id = pid;
}

FakeServiceControl::State FakeServiceControl::state(const std::string& service_name) const {
    std::lock_guard lock(mutex_);
    // Reads the table without logging or advancing a transition: after a start this stays
    // StartPending until query() settles it.
    return find(service_name).state;
}

std::optional<std::uint32_t> FakeServiceControl::start_type(const std::string& service_name) const {
    std::lock_guard lock(mutex_);
    return find(service_name).start_type;
}

std::string FakeServiceControl::last_display_name(const std::string& service_name) const {
    std::lock_guard lock(mutex_);
    return find(service_name).last_display_name;
}

void FakeServiceControl::set_transition_queries(const std::string& service_name, int queries) {
    std::lock_guard lock(mutex_);
    // Copied into the entry's countdown by start and stop, so a change made during a transition
    // applies from the next one. With 0 the first query already reports the settled state.
    find(service_name).transition_queries = queries;
}

void FakeServiceControl::set_start_outcome(const std::string& service_name, State state) {
    std::lock_guard lock(mutex_);
    find(service_name).start_outcome = state;
}

void FakeServiceControl::set_stop_outcome(const std::string& service_name, State state) {
    std::lock_guard lock(mutex_);
    find(service_name).stop_outcome = state;
}

void FakeServiceControl::fail_call(std::string kind, long code) {
    std::lock_guard lock(mutex_);
    // A second call for the same kind replaces the code. Entries are not removed, so the failure
    // lasts for the life of the fake.
    failures_[std::move(kind)] = code;
}

std::vector<std::string> FakeServiceControl::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeServiceControl::count_calls(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    int count = 0;
    // Plain prefix match: "query" also counts "query_process_id NAME" and "query_start_type NAME",
    // while "query " with the trailing space counts state queries alone.
    for (const auto& call : calls_)
        if (std::string_view(call).starts_with(prefix)) ++count;
    return count;
}

int FakeServiceControl::open_objects() const {
    std::lock_guard lock(mutex_);
    return open_objects_;
}

platform::ServiceControlFactory FakeServiceControl::factory() {
    // The returned factory owns a share of the fake, so it stays usable after the test drops its
    // own pointer.
    auto self = shared_from_this();
    return [self]() -> std::unique_ptr<platform::ServiceControl> {
        self->record("open");
        // Throws before a connection is built, so a refused open leaves open_objects() unchanged.
        self->check_failure("open");
        return std::make_unique<FakeConnection>(self);
    };
}

void FakeServiceControl::set_call_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    call_hook_ = std::move(hook);
}

void FakeServiceControl::record(std::string call) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        // The hook is copied under the lock and run after its release. The mutex is not recursive,
        // so a hook that calls set_state or calls() would deadlock if it ran inside the block.
        hook = call_hook_;
    }
    // An exception from the hook leaves through the calling operation before that operation
    // touches the table.
    if (hook) hook(call);
}

void FakeServiceControl::check_failure(const std::string& kind) {
    std::lock_guard lock(mutex_);
    // The kind must match exactly and is separate from the log text: "query" covers both the state
    // and the process id query.
    if (auto it = failures_.find(kind); it != failures_.end())
        throw ServiceControlError(kind, it->second, "injected failure");
}

void FakeServiceControl::object_opened() {
    std::lock_guard lock(mutex_);
    ++open_objects_;
}

void FakeServiceControl::object_closed() {
    std::lock_guard lock(mutex_);
    --open_objects_;
}

std::vector<platform::ServiceEntry> FakeServiceControl::entries() {
    std::lock_guard lock(mutex_);
    std::vector<platform::ServiceEntry> out;
    for (const auto& e : services_) out.push_back({e.service_name, e.display_name});
    return out;
}

bool FakeServiceControl::has_service(const std::string& service_name) {
    std::lock_guard lock(mutex_);
    for (const auto& e : services_)
        if (e.service_name == service_name) return true;
    return false;
}

void FakeServiceControl::start(const std::string& service_name) {
    // record and check_failure each take the mutex themselves, so they must run before the lock
    // below.
    record("start " + service_name);
    check_failure("start");
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    // Any state but Stopped is refused with the same code, including Paused and StopPending.
    if (e.state != State::Stopped)
        throw ServiceControlError("StartService", service_error::ALREADY_RUNNING,
                                  "An instance of the service is already running.");
    e.state = State::StartPending;
    // With transition_queries at 1 and a Running outcome, the first query returns StartPending and
    // lowers this to 0, and the second returns Running.
    e.queries_left = e.transition_queries;
    e.settle_to = e.start_outcome;
}

void FakeServiceControl::stop(const std::string& service_name) {
    record("stop " + service_name);
    check_failure("stop");
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    if (e.state == State::Stopped)
        throw ServiceControlError("ControlService", service_error::NOT_ACTIVE,
                                  "The service has not been started.");
    // Running and Paused services get past both checks and can be stopped.
    if (e.state == State::StartPending || e.state == State::StopPending)
        throw ServiceControlError("ControlService", service_error::CANNOT_ACCEPT_CTRL,
                                  "The service cannot accept control messages at this time.");
    e.state = State::StopPending;
    e.queries_left = e.transition_queries;
    // The outcome is copied now, so a set_stop_outcome call made later does not affect this stop.
    e.settle_to = e.stop_outcome;
}

void FakeServiceControl::end_process(const std::string& service_name) {
    record("end_process " + service_name);
    check_failure("end_process");
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    if (e.state == State::Stopped) return;
    e.state = State::Stopped;
    e.queries_left = 0;
    e.settle_to.reset();
    e.process_id.reset();
}

void FakeServiceControl::pause(const std::string& service_name) {
    record("pause " + service_name);
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    if (e.state != State::Running)
        throw ServiceControlError("ControlService", service_error::NOT_ACTIVE,
                                  "The service has not been started.");
    // Takes effect at once, with no pending state for queries to work through.
    e.state = State::Paused;
}

void FakeServiceControl::resume(const std::string& service_name) {
    record("resume " + service_name);
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    // Resuming a service that is already running is refused as well, not treated as a no-op.
    if (e.state != State::Paused)
        throw ServiceControlError("ControlService", service_error::CANNOT_ACCEPT_CTRL,
                                  "The service cannot accept control messages at this time.");
    e.state = State::Running;
}

std::optional<std::int64_t> FakeServiceControl::query_process_id(
    const std::string& service_name) {
    record("query_process_id " + service_name);
    // Shares the "query" failure kind with the state query, but does not use up any of its
    // countdown.
    check_failure("query");
    std::lock_guard lock(mutex_);
    return find(service_name).process_id;
}

FakeServiceControl::State FakeServiceControl::query(const std::string& service_name) {
    record("query " + service_name);
    check_failure("query");
    std::lock_guard lock(mutex_);
    auto& e = find(service_name);
    // Set only while a transition is waiting to settle; without it the state is returned as it
    // stands.
    if (e.settle_to) {
        if (e.queries_left > 0) {
            // This query still reports the pending state. With 2 left, two queries see it and the
            // third settles the service.
            --e.queries_left;
        } else {
            e.state = *e.settle_to;
            e.settle_to.reset();
        }
    }
    return e.state;
}

std::optional<std::uint32_t> FakeServiceControl::query_start_type(const std::string& service_name) {
    record("query_start_type " + service_name);
    std::lock_guard lock(mutex_);
    return find(service_name).start_type;
}

void FakeServiceControl::change_start_type(const std::string& service_name, std::uint32_t type,
                                           const std::string& display_name) {
    record("change_start_type " + service_name);
    std::lock_guard lock(mutex_);
    // Looked up before the type is checked, so an unknown service reports DOES_NOT_EXIST even when
    // the type is out of range.
    auto& e = find(service_name);
    // Boot and system start are for drivers only.
    if (type < platform::start_type::AUTOMATIC || type > platform::start_type::DISABLED)
        throw ServiceControlError("ChangeServiceConfig", service_error::INVALID_PARAMETER,
                                  "The parameter is incorrect.");
    e.start_type = type;
    // Kept apart from display_name, so listings go on showing the name the service was added with.
    e.last_display_name = display_name;
}

// Does not lock: the caller must hold the mutex and use the reference only while holding it, since
// adding or removing services can invalidate it. Throws instead of returning null, so callers need
// no check.
FakeServiceControl::Entry& FakeServiceControl::find(const std::string& service_name) {
    for (auto& e : services_)
        if (e.service_name == service_name) return e;
    throw ServiceControlError("fake", service_error::DOES_NOT_EXIST,
                              "The specified service does not exist.");
}

// Same lookup and locking rule for the const accessors.
const FakeServiceControl::Entry& FakeServiceControl::find(const std::string& service_name) const {
    for (const auto& e : services_)
        if (e.service_name == service_name) return e;
    throw ServiceControlError("fake", service_error::DOES_NOT_EXIST,
                              "The specified service does not exist.");
}

// The factory is process-wide, so two of these alive at once compete and the later one takes
// effect.
ScopedServiceControl::ScopedServiceControl(const std::shared_ptr<FakeServiceControl>& fake) {
    platform::set_service_control_factory(fake->factory());
}

// Installs an empty factory rather than the previous one, so the end of an inner scope does not
// bring back an outer fake.
ScopedServiceControl::~ScopedServiceControl() { platform::set_service_control_factory({}); }

}  // namespace courier::test
