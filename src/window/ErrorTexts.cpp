/*
 * Ends a window error text with a period. The last byte is compared unsigned, so UTF-8 endings
 * also get a period.
 */
#include "ErrorTexts.h"

namespace tarsel {

std::string WindowErrorText(const std::string& message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

} // namespace tarsel
