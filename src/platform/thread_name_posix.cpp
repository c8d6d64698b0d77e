#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace courier::platform {

void set_current_thread_name(std::string_view name) {
    // Linux keeps at most 15 characters plus the terminator.
    std::string text(name.substr(0, 15));
    pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace courier::platform
