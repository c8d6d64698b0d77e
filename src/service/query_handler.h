// "query": runs one SQL statement against a data source's database and streams the
// result back in replies of at most 100 rows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/database.h"
#include "service/request_handlers.h"

namespace courier {

class QueryHandler : public BaseHandler {
  public:
    static constexpr std::size_t ROWS_PER_REPLY = 100;

    explicit QueryHandler(std::shared_ptr<DatabaseConnections> connections);

    std::string method() const override { return "query"; }
    void handle(const MessagePtr& message, Queue& queue) override;

    void _handle(const MessagePtr& message, Queue& queue);
    // A reply carrying {"fields": [...], "data": [rows]}; `rows_json` is the text of the
    // rows already written, comma-separated, and `qty_rows` their number.
    MessagePtr _build_response(const Message& message, const std::vector<std::string>& fields,
                               std::string_view rows_json, std::size_t qty_rows);

  private:
    std::shared_ptr<DatabaseConnections> connections_;
};

}  // namespace courier
