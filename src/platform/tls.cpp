/*
 * Maps each failure kind to a string literal, so the returned view stays valid for the life of the
 * program.
 */
#include "platform/tls.h"

namespace courier::tls {

std::string_view to_string(FailureKind kind) {
    switch (kind) {
        case FailureKind::connection:
            return "connection";
        case FailureKind::handshake:
            return "handshake";
        case FailureKind::not_trusted:
            return "not_trusted";
        case FailureKind::name_mismatch:
            return "name_mismatch";
        case FailureKind::expired:
            return "expired";
        case FailureKind::not_yet_valid:
            return "not_yet_valid";
    }
    // Reached only by a value outside the enumerators, such as a cast integer; it gets the same
    // text as a default Failure's kind.
    return "handshake";
}

}  // namespace courier::tls
