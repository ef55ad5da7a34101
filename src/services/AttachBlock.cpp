/*
 * Builds Firebird database parameter blocks: one leading version byte, then for each item a tag
 * byte, a one-byte length and the bytes themselves. The two database builders add two items to the
 * account block. The two argument-less forms fill the account from AccountUser, AccountPassword
 * and AccountRole.
 */
#include "AttachBlock.h"

#include "Errors.h"
#include "StoredSettings.h"

#include <utility>

namespace tarsel {

namespace {

// Database parameter block tags (values of <ibase.h>; kept here so the block builds without it).
constexpr char dpb_version1 = 1;
constexpr char dpb_user_name = 28;
constexpr char dpb_password = 29;
constexpr char dpb_sql_role_name = 60;
constexpr char dpb_no_db_triggers = 72;
constexpr char dpb_nolinger = 88;

} // namespace

std::string BuildAccountBlock(const std::string& user, const std::string& password,
                              const std::string& role) {
    // Brace initialisation makes a one-character string that holds the version tag, ahead of the
    // items.
    std::string block{dpb_version1};
    for (const auto& [tag, value] :
         {std::pair{dpb_user_name, &user}, std::pair{dpb_password, &password},
          std::pair{dpb_sql_role_name, &role}}) {
        // Only the role is dropped when empty; an empty user or password still gets its tag with
        // length zero.
        if (tag == dpb_sql_role_name && value->empty())
            continue;
        if (value->size() > 255)
            throw EIBClientError("Account setting longer than 255 bytes");
        block += tag;
        // The length check above keeps the cast in range: user "SYSDBA" becomes its tag, the byte
        // 6, then the six bytes.
        block += static_cast<char>(value->size());
        block += *value;
    }
    return block;
}

std::string BuildDatabaseAttachBlock(const std::string& user, const std::string& password,
                                     const std::string& role) {
    std::string block = BuildAccountBlock(user, password, role);
    // Tag, length 1, value 1.
    block += {dpb_no_db_triggers, 1, 1};
    // Tag with length 0: the item carries no value.
    block += {dpb_nolinger, 0};
    return block;
}

std::string DatabaseAttachBlock() {
    return BuildDatabaseAttachBlock(AccountUser(), AccountPassword(), AccountRole());
}

std::string AccountBlock() {
    return BuildAccountBlock(AccountUser(), AccountPassword(), AccountRole());
}

} // namespace tarsel
