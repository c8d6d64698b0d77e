// Reading a small file whole, telling a file that does not exist from one that exists
// but cannot be read, and that from one that another program holds open right now
// (Windows: a sharing or lock violation).
#pragma once

#include <cstddef>
#include <string>

namespace courier::platform {

enum class ReadOutcome {
    Read,     // bytes holds the whole file
    Missing,  // no file of that name (nor its folder)
    Busy,     // the file exists but another program holds it so that we cannot read it now
    Failed,   // any other failure, error says which
};

struct FileBytes {
    ReadOutcome outcome = ReadOutcome::Failed;
    std::string bytes;
    std::string error;  // the system's reason, for Busy and Failed
};

// Reads the file at the UTF-8 path. A folder at that path counts as Missing. A file
// larger than max_size is Failed.
FileBytes read_file_bytes(const std::string& path, std::size_t max_size);

}  // namespace courier::platform
