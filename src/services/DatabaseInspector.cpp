/*
 * Reads a database's facts through the client library's C API. A Session attaches, starts one
 * read-only transaction, fills a hand-built output area from the facts query, then runs a series
 * of one-row text queries and two database-info requests; its destructor rolls back and detaches
 * on every way out. The comments on the engine's own objects come back as one encoded string that
 * ParseSystemComments splits, checks and sorts. AccountGivenIn reuses Session with another
 * attachment block and a single query. An engine error becomes an exception through
 * RaiseStatusError, and an answer that does not parse raises EIBClientError.
 */
#include "DatabaseInspector.h"

#include "AttachBlock.h"
#include "ClientLibrary.h"
#include "Errors.h"
#include "ServerError.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ibase.h>
#include <optional>
#include <tuple>
#include <vector>

namespace tarsel {

namespace {

using StatusVector = std::array<fb::Status, 20>;

// A status vector reports an error when its first entry is 1 and the second holds a non-zero code;
// a zero second entry means success.
bool Failed(const StatusVector& status) {
    return status[0] == 1 && status[1] != 0;
}

// Plain columns and no casts, run as a dialect-1 statement, so that it reads databases of both
// dialects (a dialect-1 database refuses BIGINT); the output area below asks for every number as a
// 32-bit integer and the owner as text, and the engine converts.
constexpr char kFactsQuery[] =
    "select m.mon$shutdown_mode, m.mon$page_size, "
    "(select count(*) from rdb$indices where coalesce(rdb$index_inactive, 0) = 0), "
    "m.mon$sql_dialect, m.mon$ods_major, m.mon$ods_minor, m.mon$backup_state, "
    "m.mon$sweep_interval, m.mon$page_buffers, m.mon$forced_writes, m.mon$read_only, "
    "m.mon$reserve_space, trim(m.mon$owner) "
    "from mon$database m";
// The first twelve columns of kFactsQuery are numbers; the thirteenth, trim(m.mon$owner), is the
// owner text, and Read lays out its output area in that order.
constexpr int kNumberColumns = 12;
// The owner's room in bytes; Read copies at most this many.
constexpr int kOwnerCapacity = 255;

// The database's other files from RDB$FILES, one a line: the secondary files of a database laid
// out in more than one file (not the difference file of a physical backup, which has its own
// flag, 32), and the shadows' files as "<number> <path>".
constexpr int kFilesCapacity = 8000;
// The substring cut of 8000 matches kFilesCapacity, the buffer Text uses by default, so the joined
// names fit the output area.
constexpr char kSecondaryFilesQuery[] =
    "select cast(substring(list(f, ascii_char(10)) from 1 for 8000) as varchar(8000)) from "
    "(select trim(rdb$file_name) f from rdb$files where coalesce(rdb$shadow_number, 0) = 0 "
    "and bin_and(coalesce(rdb$file_flags, 0), 32) = 0 order by rdb$file_sequence)";
// Each line reads "<shadow number> <path>", ordered by shadow and then by sequence; ShadowFiles
// splits each line at its first blank.
constexpr char kShadowFilesQuery[] =
    "select cast(substring(list(f, ascii_char(10)) from 1 for 8000) as varchar(8000)) from "
    "(select rdb$shadow_number || ' ' || trim(rdb$file_name) f from rdb$files "
    "where rdb$shadow_number > 0 order by rdb$shadow_number, rdb$file_sequence)";

// max gives exactly one row: NULL, so empty text, when neither user manager's table exists, so
// holdsAccounts is true when either exists.
constexpr char kAccountsQuery[] = "select max(trim(rdb$relation_name)) from rdb$relations "
                                  "where rdb$relation_name in ('PLG$SRP', 'PLG$USERS')";
// Empty text (NULL) is read as an attachment made without a network protocol, which sets
// throughServer to false.
constexpr char kProtocolQuery[] =
    "select rdb$get_context('SYSTEM', 'NETWORK_PROTOCOL') from rdb$database";
// Cast to text so that Text can read it; Read's strtol turns empty text into 0.
constexpr char kServerPidQuery[] =
    "select cast(mon$server_pid as varchar(20)) from mon$attachments "
    "where mon$attachment_id = current_connection";
// Only the database's own indexes, where the facts query counts every active one; returned as text
// for Text.
constexpr char kActiveUserIndexesQuery[] =
    "select cast(count(*) as varchar(20)) from rdb$indices "
    "where coalesce(rdb$index_inactive, 0) = 0 and coalesce(rdb$system_flag, 0) = 0";
// Flag 32 marks the difference file that kSecondaryFilesQuery leaves out; max yields NULL, then
// empty text, when no file carries it.
constexpr char kDifferenceFileQuery[] = "select max(trim(rdb$file_name)) from rdb$files "
                                        "where bin_and(coalesce(rdb$file_flags, 0), 32) <> 0";

// The comments on the engine's own objects, each as its kind's letter, then the name and the
// text with their lengths in bytes in front, so that any text comes back whole. Every kind of
// object COMMENT ON takes where the engine lets a comment be set on its own ones: its tables,
// views, columns, indexes and triggers take none. A routine in a package and a parameter are
// named by their dotted path, as COMMENT ON names them (the engine's own names hold no dot).
constexpr int kCommentsCapacity = 32000;
// The letter tags each entry of the encoded list so ParseSystemComments can find the kind again;
// table and name build that entry's select.
struct CommentSource {
    char letter;
    const char* kind;
    const char* table;
    const char* name; // an expression over the table's columns
};
// ParseSystemComments takes the last source whose letter matches, so each letter here names one
// kind.
constexpr CommentSource kCommentSources[] = {
    {'C', "CHARACTER SET", "rdb$character_sets", "trim(rdb$character_set_name)"},
    {'L', "COLLATION", "rdb$collations", "trim(rdb$collation_name)"},
    {'D', "DOMAIN", "rdb$fields", "trim(rdb$field_name)"},
    {'R', "ROLE", "rdb$roles", "trim(rdb$role_name)"},
    {'G', "SEQUENCE", "rdb$generators", "trim(rdb$generator_name)"},
    {'E', "EXCEPTION", "rdb$exceptions", "trim(rdb$exception_name)"},
    {'B', "FILTER", "rdb$filters", "trim(rdb$function_name)"},
    {'K', "PACKAGE", "rdb$packages", "trim(rdb$package_name)"},
    {'F', "FUNCTION", "rdb$functions",
     "coalesce(trim(rdb$package_name) || '.', '') || trim(rdb$function_name)"},
    {'P', "PROCEDURE", "rdb$procedures",
     "coalesce(trim(rdb$package_name) || '.', '') || trim(rdb$procedure_name)"},
    {'A', "FUNCTION PARAMETER", "rdb$function_arguments",
     "coalesce(trim(rdb$package_name) || '.', '') || trim(rdb$function_name) || '.' || "
     "trim(rdb$argument_name)"},
    {'Q', "PROCEDURE PARAMETER", "rdb$procedure_parameters",
     "coalesce(trim(rdb$package_name) || '.', '') || trim(rdb$procedure_name) || '.' || "
     "trim(rdb$parameter_name)"},
};

// Joins one select per source with union all. Each row is "<letter><name bytes>:<name><text
// bytes>:<text>", and the rows are then concatenated with no separator. Example: the text "hi" on
// role "R1" gives "R2:R12:hi". Only rows with system flag 1 and a description are taken.
std::string SystemCommentsQuery() {
    std::string parts;
    for (const CommentSource& source : kCommentSources) {
        if (!parts.empty())
            parts += " union all ";
        parts += std::string("select '") + source.letter +
                 "' || octet_length(n) || ':' || n || octet_length(d) || ':' || d e from "
                 "(select " +
                 source.name + " n, rdb$description d from " + source.table +
                 " where rdb$system_flag = 1 and rdb$description is not null)";
    }
    // Character set octets hands the bytes over unconverted, so octet_length agrees with the bytes
    // ParseSystemComments counts.
    return "select cast(list(e, '') as varchar(" + std::to_string(kCommentsCapacity) +
           ") character set octets) from (" + parts + ")";
}

// Splits at each line feed. A final line feed adds no empty line, and empty text gives none, but
// an empty line inside is kept: "a\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A line without a blank is dropped. atoi reads the number before the first blank, and the rest,
// blanks included, is the path: "2 /x y.shd" gives {2, "/x y.shd"}.
std::vector<ShadowFile> ShadowFiles(const std::string& text) {
    std::vector<ShadowFile> files;
    for (const std::string& line : Lines(text)) {
        const std::size_t blank = line.find(' ');
        if (blank != std::string::npos)
            files.push_back({std::atoi(line.substr(0, blank).c_str()), line.substr(blank + 1)});
    }
    return files;
}

// Holds the attachment and the transaction, and lets them go on every way out.
class Session {
public:
    // Holds only a reference, so the library must outlive the session.
    explicit Session(const ClientLibrary& library) : library_(library) {}
    // Rolls back and never commits, because the session only reads. The transaction ends before
    // the detach, and errors are dropped so the destructor cannot throw.
    ~Session() {
        StatusVector ignored{};
        if (transaction_ != 0)
            library_.isc_rollback_transaction(ignored.data(), &transaction_);
        if (database_ != 0)
            library_.isc_detach_database(ignored.data(), &database_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Throws on error and leaves the open handles to the destructor.
    void Check(const StatusVector& status) {
        if (Failed(status))
            RaiseStatusError(library_, status.data());
    }

    // A read-only, concurrency transaction: every later query of the session sees one snapshot. A
    // failed attach throws before any transaction starts.
    void Open(const std::string& path, const std::string& dpb) {
        StatusVector status{};
        library_.isc_attach_database(status.data(), 0, path.c_str(), &database_,
                                     static_cast<short>(dpb.size()), dpb.data());
        Check(status);
        static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency};
        library_.isc_start_transaction(status.data(), &transaction_, 1, &database_,
                                       static_cast<short>(sizeof tpb), tpb);
        Check(status);
    }

    // Read calls Open itself, so each Session is read once.
    DatabaseFacts Read(const std::string& path) {
        Open(path, DatabaseAttachBlock());
        StatusVector status{};

        constexpr int columns = kNumberColumns + 1;
        // XSQLDA_LENGTH sizes the header plus thirteen variables, and the alignment lets the
        // buffer be used as an XSQLDA.
        alignas(XSQLDA) char storage[XSQLDA_LENGTH(columns)] = {};
        auto* output = reinterpret_cast<XSQLDA*>(storage);
        output->version = SQLDA_VERSION1;
        output->sqln = columns;
        output->sqld = columns;
        std::array<ISC_LONG, kNumberColumns> numbers{};
        std::array<short, columns> nulls{};
        for (int i = 0; i < kNumberColumns; ++i) {
            // SQL_LONG + 1 marks a nullable column whose indicator goes to sqlind; the engine
            // converts each number to a 32-bit integer.
            output->sqlvar[i].sqltype = SQL_LONG + 1;
            output->sqlvar[i].sqllen = sizeof(ISC_LONG);
            output->sqlvar[i].sqldata = reinterpret_cast<ISC_SCHAR*>(&numbers[i]);
            output->sqlvar[i].sqlind = &nulls[i];
        }
        // A varying value: a two-byte length, then up to kOwnerCapacity bytes.
        alignas(short) char owner[sizeof(short) + kOwnerCapacity] = {};
        output->sqlvar[kNumberColumns].sqltype = SQL_VARYING + 1;
        output->sqlvar[kNumberColumns].sqllen = kOwnerCapacity;
        output->sqlvar[kNumberColumns].sqldata = owner;
        output->sqlvar[kNumberColumns].sqlind = &nulls[kNumberColumns];
        // Runs the statement and fetches its single row into output with no prepared statement;
        // SQL_DIALECT_V5 is the dialect-1 constant the query's comment relies on.
        library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction_, 0, kFactsQuery,
                                      SQL_DIALECT_V5, nullptr,
                                      reinterpret_cast<fb::XSQLDA*>(output));
        Check(status);

        DatabaseFacts facts;
        facts.shutdownMode = numbers[0];
        facts.pageSize = numbers[1];
        facts.activeIndexes = numbers[2];
        facts.dialect = numbers[3];
        facts.odsMajor = numbers[4];
        facts.odsMinor = numbers[5];
        facts.backupState = numbers[6];
        facts.sweepInterval = numbers[7];
        facts.pageBuffers = numbers[8];
        // Any non-zero flag counts as set.
        facts.forcedWrites = numbers[9] != 0;
        facts.readOnly = numbers[10] != 0;
        facts.reserveSpace = numbers[11] != 0;
        short ownerLength = 0;
        // The length is copied out with memcpy, because the buffer is a char array.
        std::memcpy(&ownerLength, owner, sizeof ownerLength);
        // The owner stays empty for NULL or a zero length, and min clips the copy at the capacity.
        if (nulls[kNumberColumns] == 0 && ownerLength > 0)
            facts.owner.assign(owner + sizeof(short), static_cast<std::size_t>(std::min<int>(
                                                          ownerLength, kOwnerCapacity)));
        // These queries run in the same transaction, so they read the same snapshot as the facts
        // query.
        facts.secondaryFiles = Lines(Text(kSecondaryFilesQuery));
        facts.shadowFiles = ShadowFiles(Text(kShadowFilesQuery));
        facts.differenceFile = Text(kDifferenceFileQuery);
        // The encoded comments get 32000 bytes, where the other text queries get 8000.
        auto comments = ParseSystemComments(Text(SystemCommentsQuery().c_str(), kCommentsCapacity));
        // Unlike the other text answers, one that does not parse is an error rather than being
        // treated as empty.
        if (!comments)
            throw EIBClientError("The engine's list of comments on its own objects in \"" + path +
                                 "\" could not be read");
        facts.systemComments = std::move(*comments);
        facts.fileId = FileId();
        // Both flags count, so a database that is being encrypted or decrypted reads as encrypted.
        facts.encrypted = CryptState() != 0;
        facts.holdsAccounts = !Text(kAccountsQuery).empty();
        facts.throughServer = !Text(kProtocolQuery).empty();
        facts.serverPid = std::strtol(Text(kServerPidQuery).c_str(), nullptr, 10);
        facts.activeUserIndexes = std::strtol(Text(kActiveUserIndexesQuery).c_str(), nullptr, 10);
        return facts;
    }

    // The flags of the engine's crypt state: fb_info_crypt_encrypted, fb_info_crypt_process.
    long CryptState() {
        // The reply is the item byte, a two-byte little-endian length read by isc_vax_integer,
        // then the value. For example {item, 1, 0, 1} gives length 1 and state 1.
        StatusVector status{};
        const char item = fb_info_crypt_state;
        std::array<char, 32> answer{};
        library_.isc_database_info(status.data(), &database_, 1, &item,
                                   static_cast<short>(answer.size()), answer.data());
        Check(status);
        const auto length = static_cast<short>(library_.isc_vax_integer(answer.data() + 1, 2));
        // A zero length is refused here, and the value must fit in the 32-byte reply.
        if (answer[0] != item || length <= 0 ||
            3 + static_cast<std::size_t>(length) > answer.size())
            throw EIBClientError("The engine did not tell whether the database is encrypted");
        return library_.isc_vax_integer(answer.data() + 3, length);
    }

    // The file the engine opened for this attachment, as the engine names it.
    std::string FileId() {
        // Same reply layout as CryptState, but an empty id is accepted; the value can take up to
        // 125 bytes of the 128.
        StatusVector status{};
        const char item = fb_info_db_file_id;
        std::array<char, 128> answer{};
        library_.isc_database_info(status.data(), &database_, 1, &item,
                                   static_cast<short>(answer.size()), answer.data());
        Check(status);
        const auto length = static_cast<short>(library_.isc_vax_integer(answer.data() + 1, 2));
        if (answer[0] != item || length < 0 || 3 + static_cast<std::size_t>(length) > answer.size())
            throw EIBClientError("The engine did not name the file it opened");
        return std::string(answer.data() + 3, static_cast<std::size_t>(length));
    }

    // The one text column of a one-row query in the open transaction; empty for NULL.
    std::string Text(const char* query, int capacity = kFilesCapacity) {
        // A one-column output area for a nullable varying value.
        alignas(XSQLDA) char storage[XSQLDA_LENGTH(1)] = {};
        auto* output = reinterpret_cast<XSQLDA*>(storage);
        output->version = SQLDA_VERSION1;
        output->sqln = 1;
        output->sqld = 1;
        // Two bytes for the length prefix, plus the capacity.
        std::vector<char> value(sizeof(short) + static_cast<std::size_t>(capacity));
        short null = 0;
        output->sqlvar[0].sqltype = SQL_VARYING + 1;
        output->sqlvar[0].sqllen = static_cast<short>(capacity);
        output->sqlvar[0].sqldata = value.data();
        output->sqlvar[0].sqlind = &null;
        StatusVector status{};
        library_.isc_dsql_exec_immed2(status.data(), &database_, &transaction_, 0, query,
                                      SQL_DIALECT_V5, nullptr,
                                      reinterpret_cast<fb::XSQLDA*>(output));
        Check(status);
        short length = 0;
        std::memcpy(&length, value.data(), sizeof length);
        // A NULL and an empty value both give an empty string.
        if (null != 0 || length <= 0)
            return {};
        return std::string(value.data() + sizeof(short),
                           static_cast<std::size_t>(std::min<int>(length, capacity)));
    }

private:
    const ClientLibrary& library_;
    // Zero means no handle is open; the API sets a handle when an attach or a start succeeds.
    fb::Handle database_ = 0;
    fb::Handle transaction_ = 0;
};

} // namespace

// Reads entries of a letter, a counted name and a counted text until the input ends; empty input
// gives an empty list. An unknown letter, a missing colon, an empty count or one longer than nine
// digits, a non-digit, or a count beyond the remaining bytes gives nullopt. "R2:R12:hi" gives
// {ROLE, R1, hi}.
std::optional<std::vector<SystemComment>> ParseSystemComments(const std::string& encoded) {
    std::vector<SystemComment> comments;
    std::size_t at = 0;
    // "<bytes>:<text>" at `at`, or nothing.
    const auto counted = [&](std::string& into) {
        const std::size_t colon = encoded.find(':', at);
        // Nine digits at most keep the count below 10^9, so the accumulation cannot overflow.
        if (colon == std::string::npos || colon == at || colon - at > 9)
            return false;
        std::size_t length = 0;
        for (std::size_t i = at; i < colon; ++i) {
            if (encoded[i] < '0' || encoded[i] > '9')
                return false;
            length = length * 10 + static_cast<std::size_t>(encoded[i] - '0');
        }
        // colon lies inside the string, so the subtraction cannot wrap.
        if (encoded.size() - colon - 1 < length)
            return false;
        into = encoded.substr(colon + 1, length);
        at = colon + 1 + length;
        return true;
    };
    while (at < encoded.size()) {
        const CommentSource* source = nullptr;
        for (const CommentSource& candidate : kCommentSources)
            if (candidate.letter == encoded[at])
                source = &candidate;
        // Steps past the letter before the counted parts are read; an unknown letter has already
        // failed the check below.
        ++at;
        SystemComment comment;
        if (source == nullptr || !counted(comment.name) || !counted(comment.text))
            return std::nullopt;
        comment.kind = source->kind;
        comments.push_back(std::move(comment));
    }
    // The engine lists them in no particular order.
    std::sort(comments.begin(), comments.end(), [](const auto& a, const auto& b) {
        return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
    });
    return comments;
}

// The session's destructor releases whatever Read opened, also when Read throws.
DatabaseFacts InspectDatabase(const ClientLibrary& library, const std::string& path) {
    Session session(library);
    return session.Read(path);
}

// AccountBlock replaces DatabaseAttachBlock; trim(current_user) gives the account the login became
// after the mappings.
std::string AccountGivenIn(const ClientLibrary& library, const std::string& path) {
    Session session(library);
    session.Open(path, AccountBlock());
    return session.Text("select trim(current_user) from rdb$database");
}

} // namespace tarsel
