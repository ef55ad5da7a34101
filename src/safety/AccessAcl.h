#pragma once

// A file's access ACL as the kernel keeps it in "system.posix_acl_access": a version, then
// entries of a tag, permissions and an id (the user's or group's number, or none), sorted by tag
// and id. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarsel {

enum class AclTag : std::uint16_t {
    Owner = 0x01,
    User = 0x02,
    OwningGroup = 0x04,
    Group = 0x08,
    Mask = 0x10,
    Others = 0x20,
};

struct AclEntry {
    AclTag tag;
    unsigned permissions; // rwx as the mode's three bits
    std::uint32_t id;     // the user's or group's number; AclEntry::NoId for the others
    static constexpr std::uint32_t NoId = 0xffffffffu;
    friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

// The entries of an ACL; nothing when it is not one the kernel could have handed out.
std::optional<std::vector<AclEntry>> ParseAcl(const std::string& acl);

// The ACL of these entries, put in the kernel's order.
std::string EncodeAcl(std::vector<AclEntry> entries);

// The three entries that a file of this mode has without an ACL.
std::vector<AclEntry> AclOfMode(mode_t mode);

} // namespace tarsel
