// "query": runs one SQL statement against a data source's database and streams the
// result back in replies of at most 100 rows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/database.h"
#include "service/json_text.h"
#include "service/request_handlers.h"

namespace courier {

class QueryHandler : public BaseHandler {
  public:
    static constexpr std::size_t ROWS_PER_REPLY = 100;

    explicit QueryHandler(std::shared_ptr<DatabaseConnections> connections);

    std::string method() const override { return "query"; }
    void handle(const MessagePtr& message, Queue& queue) override;

    // The payload of one row reply, {"fields": [...], "data": [rows]}, written in place:
    // the rows go straight into the text that becomes the reply's payload.
    class RowBatch {
      public:
        explicit RowBatch(const std::vector<std::string>& fields);
        // The writer to append the next row to, as one element; then added().
        json::Writer& writer() { return writer_; }
        void added() { ++count_; }
        std::size_t count() const { return count_; }
        const std::vector<std::string>& fields() const { return fields_; }
        // Replies up to this size are copied out of the batch's buffer, which the batch
        // keeps for the next one; larger ones are moved out.
        static constexpr std::size_t COPIED_REPLY_BYTES = std::size_t{1} << 20;

        // The finished payload text; the batch starts again, empty, with room for as
        // much text as this one held.
        std::string take();

      private:
        void start(std::size_t expected_size);

        const std::vector<std::string>& fields_;
        json::Writer writer_;
        std::size_t count_ = 0;
    };

    void _handle(const MessagePtr& message, Queue& queue);
    // A reply to `message` carrying the batch's payload (see RowBatch::take); the batch
    // starts again empty.
    MessagePtr _build_response(const Message& message, RowBatch& batch);

  private:
    std::shared_ptr<DatabaseConnections> connections_;
};

}  // namespace courier
