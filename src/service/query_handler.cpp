#include "service/query_handler.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "service/abandon.h"
#include "service/errors.h"
#include "service/json_text.h"
#include "service/logging_config.h"

namespace courier {

namespace {

logging::Logger& qry_logger() { return logging::get_logger("qry_hndlr"); }

// The "qry_hndlr" logger is one per process, so the escalation state is too. The first
// debug request to start lowers the level (remembering the level it found), the last
// one to end puts that level back as the logger's own.
struct DebugLevelState {
    // Held across the level change as well as the count, so that one request's start cannot
    // interleave with another's end.
    std::mutex mutex;
    int active = 0;
    logging::Level before = logging::Level::Info;
};

DebugLevelState& debug_level_state() {
    static DebugLevelState state;
    return state;
}

class DebugEscalation {
  public:
    explicit DebugEscalation(bool debug) : debug_(debug) {
        if (!debug_) return;
        auto& state = debug_level_state();
        std::lock_guard lock(state.mutex);
        // A later request must not read the level: it would find the lowered one and overwrite the
        // level to restore.
        if (state.active++ > 0) return;
        auto& log = qry_logger();
        state.before = log.effective_level();
        // A level already at Debug or below stays, so escalation does not make the logger quieter.
        if (static_cast<int>(state.before) > static_cast<int>(logging::Level::Debug)) {
            log.set_level(logging::Level::Debug);
            log.debug("Changed from logging level {} to {}", static_cast<int>(state.before),
                      static_cast<int>(logging::Level::Debug));
        }
    }
    ~DebugEscalation() {
        if (!debug_) return;
        auto& state = debug_level_state();
        std::lock_guard lock(state.mutex);
        if (--state.active > 0) return;
        auto& log = qry_logger();
        // Logged before the level goes back, since afterwards a debug line could be filtered out.
        log.debug("reverting to log level {}", static_cast<int>(state.before));
        log.set_level(state.before);
    }
    DebugEscalation(const DebugEscalation&) = delete;
    DebugEscalation& operator=(const DebugEscalation&) = delete;

  private:
    bool debug_;
};

// What counts as "no value" for the request's optional or required members.
bool is_empty_value(const nlohmann::json& v) {
    // Null, false, zero, an empty string and an empty array or object all count as missing. For
    // "params" this means that 5 is bound as one parameter, while 0 gives an empty list.
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return true;
        case nlohmann::json::value_t::boolean:
            return !v.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case nlohmann::json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case nlohmann::json::value_t::number_float:
            return v.get<double>() == 0.0;
        case nlohmann::json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

// Tests only the first six bytes, folding ASCII case, so "update t" and "Update t" match. With
// anything before the keyword, even a blank, the statement takes the row path.
bool is_update(std::string_view sql) {
    static constexpr std::string_view UPDATE = "UPDATE";
    if (sql.size() < UPDATE.size()) return false;
    for (std::size_t i = 0; i < UPDATE.size(); ++i) {
        char c = sql[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != UPDATE[i]) return false;
    }
    return true;
}

// Used for the debug log: the names a and b give ['a', 'b']. Quotes inside a name are not escaped.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
    out += ']';
    return out;
}

}  // namespace

QueryHandler::QueryHandler(std::shared_ptr<DatabaseConnections> connections)
    : connections_(std::move(connections)) {}

void QueryHandler::handle(const MessagePtr& message, Queue& queue) {
    // Declared outside the try block, so the level is restored only after a database error has
    // been queued, and also when another exception leaves handle().
    DebugEscalation escalation(message->get_agent_debug());
    try {
        _handle(message, queue);
    } catch (const DatabaseError& e) {
        queue.put(Queue::PRIORITY_MED,
                  Message::create_error(message->get_query_id(), DATABASE_ERROR,
                                        fmt::format("database error: {}", e.what())));
    }
}

void QueryHandler::_handle(const MessagePtr& message, Queue& queue) {
    auto& log = qry_logger();
    const QueryId& query_id = message->get_query_id();
    if (log.is_enabled_for(logging::Level::Debug))
        log.debug("query_id: {}, payload: {}", query_id, message->get_payload_raw());

    std::optional<Connection> connection;
    if (const auto agent_id = message->get_agent_id())
        connection = connections_->get_connection(*agent_id);
    if (!connection) {
        queue.put(Queue::PRIORITY_MED,
                  Message::create_error(query_id, DATABASE_UNAVAILABLE, "unable to connect to db"));
        return;
    }
    // Nothing but an UPDATE is ever committed.
    Transaction transaction(*connection);

    const nlohmann::json sql_value = message->get_payload_value("sql");
    if (is_empty_value(sql_value)) {
        queue.put(Queue::PRIORITY_MED, Message::create_error(query_id, INVALID_REQUEST,
                                                             "Missing required \"sql\" property"));
        return;
    }
    if (!sql_value.is_string()) throw std::invalid_argument("\"sql\" is not text");
    const std::string& sql = sql_value.get_ref<const std::string&>();

    nlohmann::json params = message->get_payload_value("params");
    if (is_empty_value(params))
        params = nlohmann::json::array();
    else if (!params.is_array())
        params = nlohmann::json::array({std::move(params)});  // a single value is one parameter

    connection->execute(sql, params);
    log.debug("executed sql, query_id: {}", query_id);

    const bool update = is_update(sql);
    if (queue.is_closed()) {
        log.info("didn't finish query {} because application is closing", query_id);
        // The transaction rolls back as it goes out of scope: an UPDATE is not committed.
        put_abandoned(queue, query_id, update ? Abandoned::not_committed : Abandoned::request);
        return;
    }

    if (update) {
        transaction.commit();
        static const std::vector<std::string> SUCCESS_FIELDS = {"success"};
        RowBatch batch(SUCCESS_FIELDS);
        batch.writer().begin_array().value(true).end_array();
        batch.added();
        queue.put(Queue::PRIORITY_MED, _build_response(*message, batch));
        return;
    }

    if (connection->column_count() == 0)
        throw std::runtime_error("the statement returned no result set");
    const std::vector<std::string> fields = connection->column_names();

    RowBatch batch(fields);
    bool any_row = false;
    for (;;) {
        if (queue.is_closed()) {
            log.info("didn't finish query in progress {} because application is closing", query_id);
            // After the rows already queued: the server sees where the result stopped.
            put_abandoned(queue, query_id);
            return;
        }
        if (!connection->fetch()) break;
        any_row = true;
        connection->write_row(batch.writer());
        batch.added();
        if (batch.count() == ROWS_PER_REPLY) {
            queue.put(Queue::PRIORITY_LOW, _build_response(*message, batch));
        }
    }

    if (batch.count() > 0 || !any_row) {
        auto reply = _build_response(*message, batch);
        reply->set_is_final(true);
        log.debug("sending final response, query_id: {}", query_id);
        queue.put(Queue::PRIORITY_LOW, std::move(reply));
    } else {
        log.debug("sending final response with no data, query_id: {}", query_id);
        queue.put(Queue::PRIORITY_LOW, Message::create_final(query_id));
    }
    connection->close();
}

QueryHandler::RowBatch::RowBatch(const std::vector<std::string>& fields) : fields_(fields) {
    start(0);
}

void QueryHandler::RowBatch::start(std::size_t expected_size) {
    writer_.clear();  // keeps its room
    // One allocation for a reply like the last one, instead of a string that doubles
    // its way up (and copies itself) as the rows come.
    if (expected_size > 0) writer_.buffer().reserve(expected_size + expected_size / 8);
    writer_.begin_object().key("fields").begin_array();
    for (const auto& f : fields_) writer_.value(f);
    writer_.end_array().key("data").begin_array();
    count_ = 0;
}

std::string QueryHandler::RowBatch::take() {
    writer_.end_array().end_object();
    // Rows of ordinary size are written into one buffer that stays with this batch, and
    // each reply takes a copy of its text. Handing the buffer itself over would make every
    // reply write into fresh memory, or memory the sending thread read last, one value at
    // a time; the copy writes it in one stream instead. Large replies move out as they are.
    if (writer_.buffer().size() <= COPIED_REPLY_BYTES) {
        std::string payload(writer_.buffer());
        start(0);
        return payload;
    }
    std::string payload = std::move(writer_.buffer());
    start(payload.size());
    return payload;
}

MessagePtr QueryHandler::_build_response(const Message& message, RowBatch& batch) {
    auto& log = qry_logger();
    // Must come before take(), which sets the count back to 0. The level check saves building the
    // name list when debug logging is off.
    if (log.is_enabled_for(logging::Level::Debug))
        log.debug("query_id: {} fields: {}, qty_data: {}", message.get_query_id(),
                  quoted_list(batch.fields()), batch.count());
    auto reply = message.copy();
    reply->set_payload_raw(batch.take());
    return reply;
}

}  // namespace courier
