// Reading a value in pieces with SQLGetData, against a scripted driver: whatever length a
// piece claims, only what fits in the room it was given is taken.
#include "service/result_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace courier {
namespace {

// One answer of the scripted driver: the characters it writes (cut to the room and
// terminated, as a driver does), the indicator and the return code it reports.
struct Piece {
    std::string writes;
    SQLLEN indicator;
    SQLRETURN rc;
};

struct PieceCase {
    const char* name;
    std::size_t buffer;  // characters, terminator included
    std::vector<Piece> pieces;
    std::optional<std::string> expected;
};

TEST(ReadPieces, TakesNoMoreThanEachPieceCouldHold) {
    const PieceCase cases[] = {
        {"fits", 16, {{"abc", 3, SQL_SUCCESS}}, "abc"},
        {"null", 16, {{"", SQL_NULL_DATA, SQL_SUCCESS}}, std::nullopt},
        {"two pieces, total known", 4, {{"abcdef", 6, SQL_SUCCESS_WITH_INFO}, {"def", 3, SQL_SUCCESS}},
         "abcdef"},
        {"two pieces, total unknown", 4,
         {{"abcdef", SQL_NO_TOTAL, SQL_SUCCESS_WITH_INFO}, {"def", 3, SQL_SUCCESS}}, "abcdef"},
        {"no data after the last piece", 4,
         {{"abcdef", 6, SQL_SUCCESS_WITH_INFO}, {"def", 3, SQL_SUCCESS_WITH_INFO}, {"", 0, SQL_NO_DATA}},
         "abcdef"},
        // A driver that reports more than it could write: the rest of the buffer is not
        // part of the value.
        {"final piece claims more than the room", 8, {{"abcdefg", 5000, SQL_SUCCESS}}, "abcdefg"},
        {"later piece claims more than the room", 4,
         {{"abcdef", 6, SQL_SUCCESS_WITH_INFO}, {"def", 1 << 20, SQL_SUCCESS}}, "abcdef"},
        {"final piece of unknown length ends at its terminator", 16,
         {{"abc", SQL_NO_TOTAL, SQL_SUCCESS}}, "abc"},
        {"negative length other than the known ones", 16, {{"ab", -7, SQL_SUCCESS}}, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a marker so that anything taken from beyond a piece shows.
        std::string buf(c.buffer, '#');
        std::size_t next = 0;
        const auto n = read_pieces(buf, [&](char* place, SQLLEN room, SQLLEN* ind) -> SQLRETURN {
            if (next >= c.pieces.size()) return SQL_NO_DATA;
            const Piece& p = c.pieces[next++];
            const std::size_t fits = static_cast<std::size_t>(room) - 1;
            const std::size_t n = std::min(fits, p.writes.size());
            std::memcpy(place, p.writes.data(), n);
            place[n] = '\0';
            *ind = p.indicator;
            return p.rc;
        });
        if (!c.expected) {
            EXPECT_FALSE(n.has_value());
            continue;
        }
        ASSERT_TRUE(n.has_value());
        ASSERT_LE(*n, buf.size());
        EXPECT_EQ(std::string(buf.data(), *n), *c.expected);
    }
}

TEST(ReadPieces, WideTextIsCountedInCodeUnits) {
    std::u16string buf(4, u'#');
    int calls = 0;
    const auto n = read_pieces(buf, [&](char16_t* place, SQLLEN room, SQLLEN* ind) -> SQLRETURN {
        ++calls;
        const std::u16string value = u"\u00e9t\u00e9s";
        const std::size_t fits = static_cast<std::size_t>(room) / sizeof(char16_t) - 1;
        const std::size_t from = calls == 1 ? 0 : 3;
        const std::size_t n = std::min(fits, value.size() - from);
        std::copy_n(value.data() + from, n, place);
        place[n] = u'\0';
        // Bytes, as ODBC reports them; the second piece claims far more than its room.
        *ind = calls == 1 ? static_cast<SQLLEN>(value.size() * 2) : 4096;
        return calls == 1 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::u16string(buf.data(), *n), u"\u00e9t\u00e9s");
}

}  // namespace
}  // namespace courier
