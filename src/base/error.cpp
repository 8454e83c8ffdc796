#include "base/error.hpp"

#include <cstring>

namespace tavrel {

std::string io_error_to_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may or may not be buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tavrel
