/*
 * Checks that a monitor_status request is answered with one final message holding the monitor's
 * record, taken out ahead of lower-priority rows. The first tests feed the handler from a plain
 * function, so only the handler's own work counts. The later ones give it a started StatusServer:
 * handle() then signals the monitor's event, waits for a record on the matching queue, and replies
 * with a time-out record if none comes.
 */
#include "service/monitor_status_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "config_fixtures.h"
#include "fake_agent_facade.h"
#include "queue_drain.h"

namespace courier {
namespace {

using test::QueueDrain;
using namespace std::chrono_literals;

MessagePtr request() {
    return test::parse_request(R"({"query_id": "m1", "payload": {"method": "monitor_status"}})");
}

// Holds nested objects, a null and a path with backslashes, so the relayed text also proves
// nesting, null and escaping.
StatusRecord monitor_record() {
    // Members in the monitor's order, which is not alphabetical.
    StatusRecord r = StatusRecord::object();
    r["run_time"] = 321;
    r["update_check"] = StatusRecord::object();
    r["update_check"]["updating"] = "agent";
    r["update_check"]["restart_code"] = nullptr;
    r["version"] = "1.4.0";
    r["log"] = StatusRecord::object();
    r["log"]["path"] = "C:\\ProgramData\\Talvero\\Agent\\monitor.log";
    r["pid"] = 4242;
    return r;
}

TEST(MonitorStatusHandlerTest, RelaysRecordInArrivalOrderFinalAtHighPriority) {
    struct Case {
        StatusRecord record;
        const char* payload;
    };
    StatusRecord timeout = StatusRecord::object();
    timeout["timeout"] = "monitor may not be running";
    const std::vector<Case> cases = {
        {monitor_record(),
         R"({"run_time": 321, "update_check": {"updating": "agent", "restart_code": null}, )"
         R"("version": "1.4.0", "log": {"path": "C:\\ProgramData\\Talvero\\Agent\\monitor.log"}, )"
         R"("pid": 4242})"},
        {timeout, R"({"timeout": "monitor may not be running"})"},
    };
    for (const auto& c : cases) {
        MonitorStatusHandler handler([&] { return c.record; });
        EXPECT_EQ(handler.method(), "monitor_status");
        QueueDrain drain;
        // These two go in before the reply, so the reply can only come out as out[0] through its
        // higher priority.
        drain.queue().put(Queue::PRIORITY_LOW, Message::create_final("row"));
        drain.queue().put(Queue::PRIORITY_MED, Message::create_final("err"));
        handler.handle(request(), drain.queue());
        auto out = drain.take_all();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0]->get_query_id(), QueryId("m1"));
        EXPECT_TRUE(out[0]->is_final());
        // The raw text is compared, so spacing and member order count too.
        EXPECT_EQ(out[0]->get_payload_raw(), c.payload);
    }
}

TEST(MonitorStatusHandlerTest, SourceFailureLeavesHandleWithoutReply) {
    MonitorStatusHandler handler(
        []() -> StatusRecord { throw std::runtime_error("endpoint gone"); });
    QueueDrain drain;
    EXPECT_THROW(handler.handle(request(), drain.queue()), std::runtime_error);
    // The source's exception has left handle() before anything was queued.
    EXPECT_EQ(drain.queue().count_messages(), 0u);
}

// Through a real status server: the monitor side is played by a thread that answers the
// signal on the server's own objects.
class MonitorStatusThroughServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so the test cannot clash with another listener.
    test::TempConfig conf{"[DEFAULT]\nstatus_port = 0\n"};
    test::FakeAgentFacade app{conf.config()};
    QueueDrain drain;
};

TEST_F(MonitorStatusThroughServerTest, SilentMonitorGivesTheTimeOutRecord) {
    // Nobody answers, so the wait always runs out; it is short to keep the test quick.
    StatusServer server{
        app, StatusServer::Timing{std::chrono::milliseconds(50), std::chrono::milliseconds(300)}};
    MonitorStatusHandler handler{server};
    server.start();
    ASSERT_NE(server.manager(), nullptr);
    handler.handle(request(), drain.queue());
    auto out = drain.take_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->get_payload_raw(), R"({"timeout": "monitor may not be running"})");
    EXPECT_TRUE(out[0]->is_final());
}

TEST_F(MonitorStatusThroughServerTest, AnsweringMonitorGivesItsRecord) {
    // The monitor answers however late the machine lets it: the wait is far longer than
    // any scheduling delay, so only a record that never comes would end it.
    StatusServer server{
        app, StatusServer::Timing{std::chrono::milliseconds(50), std::chrono::minutes(5)}};
    MonitorStatusHandler handler{server};
    server.start();
    ASSERT_NE(server.manager(), nullptr);
    std::atomic<bool> stop{false};
    std::thread monitor([&] {
        auto& event = server.manager()->monitor_status_event();
        // The 20 ms wait lets the loop look at stop again when no request comes; with an endless
        // wait the join below could hang.
        while (!stop) {
            if (!event.wait(20ms)) continue;
            // Cleared before the record is put, so a request signalled after the answer is not
            // wiped out with this one.
            event.clear();
            server.manager()->monitor_status_queue().put(monitor_record());
        }
    });
    handler.handle(request(), drain.queue());
    // The thread uses the server's objects, so it must be joined before the server is destroyed at
    // the end of the test.
    stop = true;
    monitor.join();
    auto out = drain.take_all();
    ASSERT_EQ(out.size(), 1u);
    auto r = StatusRecord::parse(out[0]->get_payload_raw());
    EXPECT_EQ(r, monitor_record());
    EXPECT_EQ(r["update_check"]["updating"], "agent");
}

}  // namespace
}  // namespace courier
