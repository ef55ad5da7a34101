#pragma once

// Reads the facts of a database file through the client library: what a restored file must match
// before it takes the place of the original, and what tells a database the run must leave alone.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

struct ClientLibrary;

// A file of a shadow: a copy of the database that the engine keeps up to date beside it.
struct ShadowFile {
    int number = 0; // the shadow's number (CREATE SHADOW <number>)
    std::string path;
    bool operator==(const ShadowFile&) const = default;
};

// A comment on one of the engine's own objects (COMMENT ON CHARACTER SET UTF8 IS ...), which an
// administrator may write and a restore does not carry.
struct SystemComment {
    std::string kind; // as COMMENT ON names it: "CHARACTER SET", "COLLATION", "DOMAIN", ...
    // A routine of a package and a parameter by their dotted path:
    // "RDB$TIME_ZONE_UTIL.TRANSITIONS", "RDB$TIME_ZONE_UTIL.TRANSITIONS.RDB$TIME_ZONE_NAME".
    std::string name;
    std::string text;
    bool operator==(const SystemComment&) const = default;
};

struct DatabaseFacts {
    int shutdownMode = 0;   // mon$shutdown_mode: 0 online, 1 multi-user, 2 single-user, 3 full
    long activeIndexes = 0; // indexes that are not inactive
    // Of those, the database's own (not the engine's, whose number a release changes).
    long activeUserIndexes = 0;
    int pageSize = 0;  // bytes per page
    std::string owner; // the user who created the database (mon$owner)
    int dialect = 0;   // SQL dialect, 1 or 3
    int odsMajor = 0;  // on-disk structure version
    int odsMinor = 0;
    int backupState = 0; // mon$backup_state: 0 normal, 1 locked for a physical backup, 2 merge
    int sweepInterval = 0;
    int pageBuffers =
        0; // the page cache the database asks for (its header's value, else the engine's)
    bool forcedWrites = false;
    bool readOnly = false;
    bool reserveSpace = false;
    // The files of a database laid out in more than one, after the primary one, in their order.
    std::vector<std::string> secondaryFiles;
    std::vector<ShadowFile> shadowFiles; // by shadow, each shadow's files in their order
    // Where a physical backup writes its changes (ALTER DATABASE ADD DIFFERENCE FILE); empty for
    // the engine's default, "<database>.delta".
    std::string differenceFile;
    std::vector<SystemComment> systemComments; // by kind and name
    // The file the engine opened (fb_info_db_file_id): the bytes of its device and inode, in
    // hexadecimal. Where a path may have led elsewhere, this tells which file was read.
    std::string fileId;
    // The database keeps user accounts (the tables of the engine's user managers): a server may
    // check passwords in it, and then holds it open itself.
    bool holdsAccounts = false;
    // The engine's crypt state (fb_info_crypt_state): the database is encrypted, or its pages are
    // being encrypted or decrypted.
    bool encrypted = false;
    // The attachment went through a server (a network protocol), not the engine in this process.
    bool throughServer = false;
    // The process of the engine that serves this attachment (MON$SERVER_PID): through a server on
    // this machine, the server's; 0 when the engine did not say.
    long serverPid = 0;

    bool operator==(const DatabaseFacts&) const = default;
};

// The comments on the engine's own objects from the inspector's encoding of them: per comment
// the kind's letter, then the name and the text each as "<bytes>:<bytes of text>"; sorted by kind
// and name. Nothing for text that does not parse. Pure.
std::optional<std::vector<SystemComment>> ParseSystemComments(const std::string& encoded);

// Attaches to the database with the account of the service components (ISC_USER, ISC_PASSWORD),
// reads its facts and detaches. The query works in both SQL dialects. Raises EIBInterBaseError
// with the engine's text when the file cannot be attached or read.
DatabaseFacts InspectDatabase(const ClientLibrary& library, const std::string& path);

// The account that the login of the service components (ISC_USER) becomes in the database at
// `path` once the mappings have spoken (CURRENT_USER), read through an attachment that asks for
// nothing but the account: for the server's own database of accounts, whose mappings are the
// server's. Raises the engine's error when the database can't be attached.
std::string AccountGivenIn(const ClientLibrary& library, const std::string& path);

} // namespace tarsel
