/*
 * Turns a failed call's status vector into an exception. The SQL code picks the exception class,
 * and the message is built by calling fb_interpret repeatedly, once for each text in the vector.
 */
#include "ServerError.h"

#include "ClientLibrary.h"
#include "Errors.h"

#include <string>

namespace tarsel {

void RaiseStatusError(const ClientLibrary& library, const std::intptr_t* status) {
    const long sqlCode = library.isc_sqlcode(status);
    // status[1] is the vector's first error code; it is carried in the exception alongside the SQL
    // code.
    const long errorCode = static_cast<long>(status[1]);
    // fb_interpret is told the buffer's size, so no text can overrun it.
    std::string buffer(20480, '\0');
    std::string message;
    const fb::Status* walker = status;
    // Each call moves walker past one message and returns its length; a length of zero or less
    // ends the loop.
    for (;;) {
        const fb::Long length =
            library.fb_interpret(buffer.data(), static_cast<unsigned int>(buffer.size()), &walker);
        if (length <= 0)
            break;
        // Pieces are joined with CR LF unless the text so far already ends in a line feed.
        if (!message.empty() && message.back() != '\n')
            message += "\r\n";
        message.append(buffer.data(), static_cast<std::size_t>(length));
    }
    if (!message.empty() && message.back() == '.')
        message.pop_back();
    if (sqlCode == -551)
        throw EIBInterBaseRoleError(message, sqlCode, errorCode);
    throw EIBInterBaseError(message, sqlCode, errorCode);
}

} // namespace tarsel
