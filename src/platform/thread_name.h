// Names the calling thread for debuggers and process listings.
#pragma once

#include <string_view>

namespace courier::platform {

// Best effort: a name the platform refuses (too long, not representable) is cut or
// ignored; never throws.
void set_current_thread_name(std::string_view name);

}  // namespace courier::platform
