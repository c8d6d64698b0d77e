// Windows: the owner of a listening socket from GetExtendedTcpTable. Needs
// iphlpapi.lib.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "platform/port_owner.h"

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace courier::platform {

std::optional<std::int64_t> listening_port_owner(std::uint16_t port) noexcept {
    try {
        std::vector<unsigned char> buffer(16 * 1024);
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD rc = ERROR_INSUFFICIENT_BUFFER;
        // The table can grow between the calls: ask again with the size it names.
        for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
            buffer.resize(size);
            rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
        }
        if (rc != NO_ERROR) return std::nullopt;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port && row.dwOwningPid != 0)
                return static_cast<std::int64_t>(row.dwOwningPid);
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace courier::platform
