#include "base/error.hpp"

#include <cstring>

namespace tavrel {

std::string fill_message(std::string_view tmpl, std::initializer_list<std::string_view> parts) {
    std::string text;
    size_t from = 0;
    for (const std::string_view part : parts) {
        const size_t at = tmpl.find("{}", from);
        if (at == std::string_view::npos) break;
        text.append(tmpl.substr(from, at - from)).append(part);
        from = at + 2;
    }
    return text.append(tmpl.substr(from));
}

std::string io_error_to_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message pointer (which may or may not be buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tavrel
