/*
 * Builds the service parameter blocks as plain byte strings: the attach block from "key=value"
 * lines, the role item, and the start blocks of the backup, restore and properties actions. A
 * number item is its tag followed by four little-endian bytes. A text item is its tag, a 2-byte
 * length and the bytes. Path lists pass through AppendPathLines, which can split "path=length".
 * All checks raise before any byte is returned, so a refused block is never partly built.
 */
#include "ServiceBlocks.h"

#include "Errors.h"

#include <array>
#include <charconv>

namespace tarsel {

namespace {

// Service parameter block tags (values of <ibase.h>; kept here so blocks build without it).
constexpr char spb_version = 2;
constexpr char spb_user_name = 28;
constexpr char spb_password = 29;
constexpr char spb_sql_role_name = 60;
constexpr char action_backup = 1;
constexpr char action_restore = 2;
constexpr char spb_dbname = 106;
constexpr char spb_verbose = 107;
constexpr char spb_options = 108;
constexpr char spb_bkp_file = 5;
constexpr char spb_bkp_factor = 6;
constexpr char spb_bkp_length = 7;
constexpr char spb_res_buffers = 9;
constexpr char spb_res_page_size = 10;
constexpr char spb_res_length = 11;
constexpr char action_properties = 8;
constexpr char spb_res_access_mode = 12;
constexpr char spb_prp_access_mode = 13;
constexpr char spb_prp_am_readonly = 39;
constexpr char spb_prp_am_readwrite = 40;
constexpr char spb_prp_force_shutdown = 41;
constexpr char spb_prp_shutdown_mode = 44;

// Every byte at or below a space counts as blank, control characters included; the empty string is
// blank too.
bool IsBlank(const std::string& text) {
    for (unsigned char c : text)
        if (c > ' ')
            return false;
    return true;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// AppendNumber(block, 108, 0x01020304) appends 108, then 04, 03, 02, 01.
void AppendNumber(std::string& block, char tag, std::uint32_t value) {
    block += tag;
    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char>((value >> shift) & 0xFF);
}

void AppendText(std::string& block, char tag, const std::string& text) {
    // Two length bytes cannot carry more; refuse rather than send a cut path.
    if (text.size() > 0xFFFF)
        throw EIBClientError("start Parameters missing or incorrect (a path is longer than "
                             "65535 bytes)");
    block += tag;
    // The low byte comes first: a 300-byte path gets the length bytes 0x2C, 0x01.
    block += static_cast<char>(text.size() & 0xFF);
    block += static_cast<char>((text.size() >> 8) & 0xFF);
    block += text;
}

// Path lines: "path" or "path=length"; blank lines are skipped, others are sent untrimmed. With
// whole paths no line is split: "=" is a character of the path.
void AppendPathLines(std::string& block, const std::vector<std::string>& lines, char pathTag,
                     char lengthTag, PathLines form) {
    for (const std::string& line : lines) {
        if (IsBlank(line))
            continue;
        // The split is at the first "=": "db.fdb=2048" sends path db.fdb followed by a length item
        // of 2048. "a=b=3" tries to read "b=3" as the length and raises EConvertError.
        const auto equals = form == PathLines::WithLengths ? line.find('=') : std::string::npos;
        if (equals == std::string::npos) {
            AppendText(block, pathTag, line);
            continue;
        }
        const int length = ParseIntegerValue(line.substr(equals + 1));
        AppendText(block, pathTag, line.substr(0, equals));
        AppendNumber(block, lengthTag, static_cast<std::uint32_t>(length));
    }
}

} // namespace

// Only leading spaces and one "+" are skipped. Anything after the digits, a trailing space
// included, is refused, as are an empty text and a value too large for int. " +12" gives 12; "12 "
// raises.
int ParseIntegerValue(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (first != last && *first == '+')
        ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || error != std::errc() || end != last)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

std::string RoleItem(const std::string& role) {
    if (role.empty())
        return {};
    if (role.size() > 0xFF)
        throw EIBClientError("SPB Constant Not supported (a value is longer than 255 bytes)");
    // The role item is the tag, one length byte and the name.
    return std::string{spb_sql_role_name, static_cast<char>(role.size())} + role;
}

std::string BuildAttachBlock(const std::vector<std::string>& params) {
    static const std::array<const char*, 12> known = {"user_name",
                                                      "sys_user_name",
                                                      "sys_user_name_enc",
                                                      "password",
                                                      "password_enc",
                                                      "command_line",
                                                      "db_name",
                                                      "verbose",
                                                      "options",
                                                      "connect_timeout",
                                                      "dummy_packet_interval",
                                                      "sql_role_name"};
    // The block opens with two bytes, each holding spb_version, before any item.
    std::string block{spb_version, spb_version};
    for (const std::string& line : params) {
        const auto equals = line.find('=');
        // A line without "=" gets an empty name and is skipped like a blank name, so a bare
        // "verbose" line adds nothing.
        const std::string name = equals == std::string::npos ? "" : line.substr(0, equals);
        if (IsBlank(name))
            continue;
        // The name is not trimmed: " user_name=x" is an unknown constant. "ISC_SPB_USER_NAME=x" is
        // read as user_name after lowering and removing the prefix.
        std::string key = LowerAscii(name);
        if (key.rfind("isc_spb_", 0) == 0)
            key.erase(0, 8);
        const std::string value = line.substr(equals + 1);
        char tag = 0;
        if (key == "user_name")
            tag = spb_user_name;
        else if (key == "password")
            tag = spb_password;
        else {
            // Every other key throws; the list only chooses between the two messages.
            bool isKnown = false;
            for (const char* k : known)
                isKnown = isKnown || key == k;
            throw EIBClientError(isKnown ? "SPB Constant Not supported" : "SPB Constant Unknown");
        }
        // One length byte; the value itself is never part of the message (it may be a password).
        if (value.size() > 0xFF)
            throw EIBClientError("SPB Constant Not supported (a value is longer than 255 bytes)");
        block += tag;
        block += static_cast<char>(value.size());
        block += value;
    }
    return block;
}

std::string BuildBackupStartBlock(const std::string& databaseName,
                                  const std::vector<std::string>& backupFiles,
                                  std::uint32_t options, bool verbose, int blockingFactor,
                                  PathLines form) {
    if (databaseName.empty())
        throw EIBClientError("start Parameters missing or incorrect");
    // The order is database, options, the verbose flag (a tag with no value), the blocking factor
    // only when positive, then the backup files.
    std::string block{action_backup};
    AppendText(block, spb_dbname, databaseName);
    AppendNumber(block, spb_options, options);
    if (verbose)
        block += spb_verbose;
    if (blockingFactor > 0)
        AppendNumber(block, spb_bkp_factor, static_cast<std::uint32_t>(blockingFactor));
    AppendPathLines(block, backupFiles, spb_bkp_file, spb_bkp_length, form);
    return block;
}

std::string BuildRestoreStartBlock(const std::vector<std::string>& databaseNames,
                                   const std::vector<std::string>& backupFiles,
                                   std::uint32_t options, bool verbose, int pageSize,
                                   int pageBuffers, PathLines form, bool readWrite) {
    // The options come first, then the optional items. Access mode is a tag byte followed by its
    // value byte. The backup files are written before the database names.
    std::string block{action_restore};
    AppendNumber(block, spb_options, options);
    if (verbose)
        block += spb_verbose;
    if (pageSize > 0)
        AppendNumber(block, spb_res_page_size, static_cast<std::uint32_t>(pageSize));
    if (pageBuffers > 0)
        AppendNumber(block, spb_res_buffers, static_cast<std::uint32_t>(pageBuffers));
    if (readWrite) {
        block += spb_res_access_mode;
        block += spb_prp_am_readwrite;
    }
    AppendPathLines(block, backupFiles, spb_bkp_file, spb_bkp_length, form);
    AppendPathLines(block, databaseNames, spb_dbname, spb_res_length, form);
    return block;
}

std::string BuildPropertiesBlock(const std::string& databaseName, bool makeReadOnly,
                                 int shutdownMode) {
    // Exactly one change is allowed: (read-only, mode 0) and (not read-only, mode 2) pass, while
    // (read-only, mode 2) and (not read-only, mode 0) are refused.
    const bool oneChange = makeReadOnly != (shutdownMode != 0);
    if (databaseName.empty() || !oneChange || shutdownMode < 0 || shutdownMode > 3)
        throw EIBClientError("start Parameters missing or incorrect");
    std::string block{action_properties};
    AppendText(block, spb_dbname, databaseName);
    if (makeReadOnly) {
        block += spb_prp_access_mode;
        block += spb_prp_am_readonly;
    } else {
        block += spb_prp_shutdown_mode;
        // The mode is one byte right after its tag, followed by the force-shutdown number item
        // with 0 seconds.
        block += static_cast<char>(shutdownMode);
        // No grace period: nobody but this program can be attached to a file it just restored.
        AppendNumber(block, spb_prp_force_shutdown, 0);
    }
    return block;
}

} // namespace tarsel
