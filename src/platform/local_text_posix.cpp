#include "platform/local_text.h"

namespace courier::platform {

std::string local_text_to_utf8(std::string bytes) { return bytes; }

std::string local_text_encoding() { return "UTF-8"; }

}  // namespace courier::platform
