/*
 * Works out the owner, mode and access ACL a safety copy gets, and whether the runner can set
 * them. Root or the database's owner copies the permissions unchanged. Any other runner stays the
 * owner, and the database's owner is added as a named ACL user with its former owner bits, limited
 * by any mask already there. SafetyCopyPermissionsRefusal checks the same cases first. Runner and
 * RunnersGroups give it this process's effective ids.
 */
#include "SafetyCopyPermissions.h"

#include "AccessAcl.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace tarsel {

namespace {

// Root may give a file to anyone, and the owner's own copy already has the right owner, so both
// copy the permissions unchanged.
bool GivesExactly(const FilePermissions& database, uid_t runner) {
    return runner == 0 || runner == database.uid;
}

} // namespace

FilePermissions SafetyCopyPermissions(const FilePermissions& database, uid_t runner) {
    if (GivesExactly(database, runner))
        return database;
    FilePermissions copy = database;
    copy.uid = runner;
    const unsigned ownerBits = (database.mode >> 6) & 07u;
    const std::optional<std::vector<AclEntry>> parsed =
        database.accessAcl ? ParseAcl(*database.accessAcl) : AclOfMode(database.mode);
    if (!parsed)
        return copy; // refused by SafetyCopyPermissionsRefusal
    std::vector<AclEntry> entries = *parsed;
    // Any named entry for the database's owner is removed, so the entry appended below is the only
    // one for that uid.
    std::erase_if(entries, [&](const AclEntry& entry) {
        return entry.tag == AclTag::User && entry.id == database.uid;
    });
    const auto mask = std::find_if(entries.begin(), entries.end(),
                                   [](const AclEntry& entry) { return entry.tag == AclTag::Mask; });
    if (mask == entries.end()) {
        // Without an ACL the group's bits were its own: the new mask keeps them and lets the
        // owner's entry through.
        entries.push_back({AclTag::Mask, ((database.mode >> 3) & 07u) | ownerBits, AclEntry::NoId});
        entries.push_back({AclTag::User, ownerBits, static_cast<std::uint32_t>(database.uid)});
    } else {
        // The mask stays, so that no other entry gets more than it had on the database.
        entries.push_back({AclTag::User, ownerBits & mask->permissions,
                           static_cast<std::uint32_t>(database.uid)});
    }
    copy.accessAcl = EncodeAcl(entries);
    const auto newMask = std::find_if(entries.begin(), entries.end(), [](const AclEntry& entry) {
        return entry.tag == AclTag::Mask;
    });
    // With an ACL the mode's group bits show its mask.
    copy.mode = (database.mode & ~static_cast<mode_t>(S_IRWXG)) | (newMask->permissions << 3);
    return copy;
}

std::string SafetyCopyPermissionsRefusal(const FilePermissions& database, uid_t runner,
                                         const std::vector<gid_t>& runnerGroups) {
    if (GivesExactly(database, runner))
        return {};
    if (database.accessAcl && !ParseAcl(*database.accessAcl))
        return "Lista ACL bazy danych ma postać, której tarsel nie zna, więc kopia nie może jej "
               "dostać.";
    // Changing a file's group needs membership of that group, and the copy keeps database.gid.
    if (std::find(runnerGroups.begin(), runnerGroups.end(), database.gid) == runnerGroups.end())
        return "Kopia należałaby do użytkownika " + UserText(runner) + ", który nie należy do " +
               "grupy " + GroupText(database.gid) +
               " bazy danych: nadać jej tę grupę może tylko jej członek, właściciel bazy " +
               UserText(database.uid) + " lub root.";
    return {};
}

uid_t Runner() {
    return ::geteuid();
}

std::vector<gid_t> RunnersGroups() {
    // getgroups(0, nullptr) returns the count. A failing -1 becomes an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    // The second call may report fewer groups, or -1, so the vector is cut to what was actually
    // filled.
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    // The effective gid is added because the supplementary list may not contain it. A duplicate
    // does no harm to the find in the refusal.
    groups.push_back(::getegid());
    return groups;
}

} // namespace tarsel
