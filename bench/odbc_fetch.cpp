// Raw ODBC fetch loop: the floor the agent's query path is compared with. Connects with the
// given connection string the way the agent does (wide API, manual commit), runs one SELECT and
// reads every column of every row with SQLGetData, nothing else.
//
//   odbc_fetch [--threaded] [--block] [--streams N] CONNECTION_STRING SQL
// Prints: "odbc_fetch streams=K rows=N seconds=S rows_per_s=R exec_s=E vmhwm_kib=K start_kib=K0 cpu_s=C"
// (exec_s: the part of S spent in SQLExecDirect; start_kib: resident memory before connecting;
// cpu_s: user + system time of the process)
//
// --threaded starts and joins one thread before connecting and is otherwise the same loop.
// Once a process has had a second thread, glibc's malloc and pthread mutexes (which the
// drivers and the driver manager lock for every value) use atomic instructions instead of
// their single-threaded shortcuts. The agent always runs in that mode, so this variant shows
// how much of the gap between the agent and the plain loop comes from it.
//
// --block fetches blocks of 100 rows into bound column arrays (column-wise, the element
// sizes the agent uses) and does nothing else with them: what the driver can give when it
// is asked once per block instead of once per value.
//
// --streams N runs the loop on N connections in N threads of one process, started together
// once every connection is open: the most a single ODBC client process gets from the driver
// with that many queries at once (rows: all streams together; seconds: until the last ends).
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::u16string widen(const std::string& s) { return {s.begin(), s.end()}; }  // ASCII input

SQLWCHAR* w(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

[[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE h, const char* what) {
    SQLCHAR state[6] = {0};
    SQLCHAR text[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLGetDiagRecA(type, h, 1, state, &native, text, sizeof text, &len);
    std::fprintf(stderr, "odbc_fetch: %s failed: %s %s\n", what, state, text);
    std::exit(2);
}

void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) fail(type, h, what);
}

long status_kib(const char* key) {  // key with its colon, e.g. "VmHWM:"
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n));
    return -1;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Fetches the whole result in blocks of `rows` into bound column arrays; returns the rows.
long long fetch_blocks(SQLHANDLE stmt, const std::vector<SQLSMALLINT>& ctype,
                       const std::vector<SQLULEN>& sizes, long long& sink) {
    constexpr SQLULEN rows = 100;
    SQLULEN fetched = 0;
    std::vector<SQLUSMALLINT> status(rows);
    check(SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rows), 0),
          SQL_HANDLE_STMT, stmt, "row array size");
    check(SQLSetStmtAttrW(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_HANDLE_STMT, stmt,
          "rows fetched");
    check(SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, stmt,
          "row status");
    const std::size_t ncols = ctype.size() - 1;
    std::vector<std::vector<unsigned long long>> data(ncols + 1);
    std::vector<std::vector<SQLLEN>> ind(ncols + 1, std::vector<SQLLEN>(rows));
    for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
        SQLLEN width = 8;
        switch (ctype[c]) {
            case SQL_C_BIT: width = 1; break;
            case SQL_C_TYPE_TIMESTAMP: width = sizeof(SQL_TIMESTAMP_STRUCT); break;
            case SQL_C_WCHAR:
                width = static_cast<SQLLEN>(
                    (std::min<SQLULEN>(sizes[c] == 0 ? 512 : sizes[c], 512) + 1) * sizeof(SQLWCHAR));
                break;
            default: break;
        }
        data[c].resize((static_cast<std::size_t>(width) * rows + 7) / 8);
        check(SQLBindCol(stmt, c, ctype[c], data[c].data(), width, ind[c].data()), SQL_HANDLE_STMT,
              stmt, "bind");
    }
    long long total = 0;
    for (;;) {
        const SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        check(rc, SQL_HANDLE_STMT, stmt, "fetch");
        total += static_cast<long long>(fetched);
        sink += ind[1][0];
    }
    return total;
}

struct Stream {
    long long rows = 0;
    double exec_seconds = 0;
    long long sink = 0;  // keeps the reads from being optimised away
};

// One connection, one SELECT, every value read; `connected` is called once the connection
// is open, and the clock starts when it returns.
Stream run_stream(SQLHANDLE env, const std::string& connection, const std::string& query,
                  bool block, const std::function<void()>& connected) {
    SQLHANDLE dbc = nullptr, stmt = nullptr;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::u16string dsn = widen(connection);
    check(SQLDriverConnectW(dbc, nullptr, w(dsn), static_cast<SQLSMALLINT>(dsn.size()), nullptr,
                            0, nullptr, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, "connect");
    SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                       0);
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_HANDLE_DBC, dbc, "statement");
    connected();

    Stream out;
    const auto start = std::chrono::steady_clock::now();
    std::u16string sql = widen(query);
    check(SQLExecDirectW(stmt, w(sql), static_cast<SQLINTEGER>(sql.size())), SQL_HANDLE_STMT,
          stmt, "execute");
    out.exec_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt, &ncols);
    std::vector<SQLSMALLINT> ctype(static_cast<std::size_t>(ncols) + 1);
    std::vector<SQLULEN> sizes(static_cast<std::size_t>(ncols) + 1);
    for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
        SQLWCHAR name[128];
        SQLSMALLINT nlen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeColW(stmt, c, name, 128, &nlen, &type, &size, &digits, &nullable);
        sizes[c] = size;
        switch (type) {
            case SQL_BIT: ctype[c] = SQL_C_BIT; break;
            case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT:
                ctype[c] = SQL_C_SBIGINT; break;
            case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: ctype[c] = SQL_C_DOUBLE; break;
            case SQL_TYPE_TIMESTAMP: case SQL_TIMESTAMP: ctype[c] = SQL_C_TYPE_TIMESTAMP; break;
            default: ctype[c] = SQL_C_WCHAR; break;  // text, decimals as text
        }
    }

    std::u16string wbuf(512, u'\0');
    long long& rows = out.rows;
    long long& sink = out.sink;
    if (block) rows = fetch_blocks(stmt, ctype, sizes, sink);
    for (; !block;) {
        SQLRETURN rc = SQLFetch(stmt);
        if (rc == SQL_NO_DATA) break;
        check(rc, SQL_HANDLE_STMT, stmt, "fetch");
        for (SQLUSMALLINT c = 1; c <= ncols; ++c) {
            SQLLEN ind = 0;
            switch (ctype[c]) {
                case SQL_C_BIT: {
                    unsigned char v = 0;
                    check(SQLGetData(stmt, c, SQL_C_BIT, &v, sizeof v, &ind), SQL_HANDLE_STMT,
                          stmt, "get");
                    sink += v;
                    break;
                }
                case SQL_C_SBIGINT: {
                    long long v = 0;
                    check(SQLGetData(stmt, c, SQL_C_SBIGINT, &v, sizeof v, &ind),
                          SQL_HANDLE_STMT, stmt, "get");
                    sink += v;
                    break;
                }
                case SQL_C_DOUBLE: {
                    double v = 0;
                    check(SQLGetData(stmt, c, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT,
                          stmt, "get");
                    sink += static_cast<long long>(v);
                    break;
                }
                case SQL_C_TYPE_TIMESTAMP: {
                    SQL_TIMESTAMP_STRUCT v{};
                    check(SQLGetData(stmt, c, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind),
                          SQL_HANDLE_STMT, stmt, "get");
                    sink += v.second;
                    break;
                }
                default: {
                    SQLRETURN r;
                    do {  // long text arrives in pieces (01004)
                        r = SQLGetData(stmt, c, SQL_C_WCHAR, w(wbuf),
                                       static_cast<SQLLEN>(wbuf.size() * sizeof(SQLWCHAR)), &ind);
                        check(r, SQL_HANDLE_STMT, stmt, "get");
                        sink += ind;
                        // Room for the rest at once where the driver tells its length: a
                        // driver may copy the whole remainder for every piece, so small
                        // pieces of a long cell would cost its length squared.
                        if (r == SQL_SUCCESS_WITH_INFO && ind != SQL_NO_TOTAL &&
                            static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) >= wbuf.size()) {
                            wbuf.resize(static_cast<std::size_t>(ind) / sizeof(SQLWCHAR) + 1);
                        }
                    } while (r == SQL_SUCCESS_WITH_INFO);
                    break;
                }
            }
        }
        ++rows;
    }
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return out;
}

int main(int argc, char** argv) {
    bool threaded = false;
    bool block = false;
    int streams = 0;  // 0: the loop on the main thread
    while (argc > 1 && std::string_view(argv[1]).starts_with("--")) {
        const std::string_view flag = argv[1];
        if (flag == "--threaded") threaded = true;
        else if (flag == "--block") block = true;
        else if (flag == "--streams" && argc > 2) {
            streams = std::max(1, std::atoi(argv[2]));
            --argc;
            ++argv;
        } else break;
        --argc;
        ++argv;
    }
    if (threaded) std::thread([] {}).join();
    if (argc != 3) {
        std::fprintf(stderr, "usage: odbc_fetch [--threaded] [--block] [--streams N] "
                             "CONNECTION_STRING SQL\n");
        return 1;
    }
    const long start_kib = status_kib("VmRSS:");
    SQLHANDLE env = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);

    const std::string connection = argv[1], query = argv[2];
    std::vector<Stream> results(static_cast<std::size_t>(std::max(streams, 1)));
    std::chrono::steady_clock::time_point start;
    if (streams == 0) {  // no second thread unless --threaded asked for one
        results[0] = run_stream(env, connection, query, block,
                                [&] { start = std::chrono::steady_clock::now(); });
    } else {
        std::barrier ready(static_cast<std::ptrdiff_t>(results.size()) + 1);
        std::vector<std::thread> threads;
        for (auto& result : results)
            threads.emplace_back([&, out = &result] {
                *out = run_stream(env, connection, query, block, [&] { ready.arrive_and_wait(); });
            });
        ready.arrive_and_wait();
        start = std::chrono::steady_clock::now();
        for (auto& t : threads) t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long rows = 0, sink = 0;
    double exec_seconds = 0;
    for (const auto& r : results) {
        rows += r.rows;
        sink += r.sink;
        exec_seconds = std::max(exec_seconds, r.exec_seconds);
    }
    std::printf("odbc_fetch streams=%d rows=%lld seconds=%.3f rows_per_s=%.0f exec_s=%.3f "
                "vmhwm_kib=%ld start_kib=%ld cpu_s=%.2f sink=%lld\n",
                std::max(streams, 1), rows, seconds, static_cast<double>(rows) / seconds,
                exec_seconds, status_kib("VmHWM:"), start_kib, cpu_seconds(), sink % 10);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
