/*
 * Works out the user name and password a restore attaches under so that the restored database
 * keeps its owner. EngineUserName mirrors how the engine reads a name written in a parameter
 * block. OneReadingForm and OwnerNameForms use it to build written forms that come back as the
 * owner after one or two readings. RestoreParamsKeepingOwner keeps the account's own lines when
 * its name already reads as the owner's. Otherwise it tries each form with the account's password
 * through ServiceManagerAccepts and returns the first one the service manager takes.
 */
#include "OwnerAccount.h"

#include "Errors.h"
#include "ServiceComponents.h"
#include "StoredSettings.h"

namespace tarsel {

namespace {

// Attaches to the service manager under `params` and detaches again; false when it refuses them.
bool ServiceManagerAccepts(const ClientLibrary& library, std::vector<std::string> params) {
    TIBBackupService probe(library);
    probe.SetParams(std::move(params));
    probe.Role = AccountRole();
    probe.LoginPrompt = false;
    // Only an EIBInterBaseError from Attach counts as a refusal; any other exception leaves this
    // function.
    try {
        probe.Attach();
    } catch (const EIBInterBaseError&) {
        return false;
    }
    probe.Detach();
    return true;
}

// A character of an SQL identifier; the first may not be a digit. Bytes above 127 are none.
bool IdentifierCharacter(char c, bool first) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    return (c >= '0' && c <= '9' && !first) || c == '_' || c == '$';
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A form of `name` that the engine reads, once, as `name` itself.
std::string OneReadingForm(const std::string& name) {
    // "sysdba" reads as "SYSDBA", so it is sent as "\"sysdba\""; "SYSDBA" reads as itself and
    // stays bare.
    return EngineUserName(name) == name ? name : InDoubleQuotes(name);
}

} // namespace

std::optional<std::string> EngineUserName(std::string_view written) {
    if (!written.empty() && (written[0] == '"' || written[0] == '\'')) {
        const char quote = written[0];
        std::string name;
        bool identifier = true;
        for (std::size_t i = 1; i < written.size(); ++i) {
            if (written[i] == quote) {
                // A quote at the very end closes the name. A quote followed by a second quote is a
                // doubled quote, and the second one is kept as one character. A quote followed by
                // anything else makes the name unreadable.
                if (++i == written.size()) {
                    // Only single-quoted identifiers are raised to capitals; a double-quoted name
                    // keeps its case, so "\"Ann\"" gives Ann while "'Ann'" gives ANN.
                    if (quote == '\'' && identifier)
                        for (char& c : name)
                            c = UpperAscii(c);
                    return name;
                }
                if (written[i] != quote)
                    return std::nullopt;
            } else if (!IdentifierCharacter(written[i], i == 1)) {
                identifier = false;
            }
            name += written[i];
        }
        return std::nullopt;
    }
    // Without quotes, any non-identifier character returns the text unchanged, so "sys dba" stays
    // as written while "sysdba" becomes SYSDBA; empty text gives an empty name.
    std::string name;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (!IdentifierCharacter(written[i], i == 0))
            return std::string(written);
        name += UpperAscii(written[i]);
    }
    return name;
}

std::vector<std::string> OwnerNameForms(const std::string& owner) {
    const std::string once = OneReadingForm(owner);
    // For "sysdba", once is "\"sysdba\"", which itself reads as sysdba, so twice quotes it again
    // as "\"\"\"sysdba\"\"\"" and both forms are returned. For "SYSDBA", both forms are SYSDBA and
    // only one is returned.
    const std::string twice = OneReadingForm(once);
    if (twice == once)
        return {once};
    return {twice, once};
}

std::optional<std::vector<std::string>> RestoreParamsKeepingOwner(const ClientLibrary& library,
                                                                  const std::string& owner) {
    const std::optional<std::string> account = EngineUserName(AccountUser());
    // The account is kept only if its name survives two readings as the owner: account "sysdba"
    // and owner "SYSDBA" pass. Account "\"Ann\"" and owner "Ann" fail, because reading "Ann" again
    // gives ANN.
    if (owner.empty() || (account == owner && EngineUserName(*account) == owner))
        return AccountParams();
    for (const std::string& name : OwnerNameForms(owner)) {
        std::vector<std::string> asOwner = {"user_name=" + name, "password=" + AccountPassword()};
        if (ServiceManagerAccepts(library, asOwner))
            return asOwner;
    }
    return std::nullopt;
}

// Each quote inside is doubled: InQuotes("it's", '\'') gives 'it''s'.
std::string InQuotes(const std::string& text, char quote) {
    std::string quoted(1, quote);
    for (char c : text) {
        quoted += c;
        if (c == quote)
            quoted += quote;
    }
    return quoted + quote;
}

std::string InDoubleQuotes(const std::string& name) {
    return InQuotes(name, '"');
}

} // namespace tarsel
