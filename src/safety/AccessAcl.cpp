/*
 * Reads and writes the byte form of a file's access ACL: a four-byte version, then eight-byte
 * entries of a two-byte tag, two-byte permissions and four-byte id, each number least significant
 * byte first. ParseAcl turns away any size, version, tag or permission value outside that layout;
 * EncodeAcl sorts the entries before writing them; AclOfMode gives the entries a plain mode
 * implies.
 */
#include "AccessAcl.h"

#include <algorithm>
#include <tuple>

namespace tarsel {

namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

void Put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Reads from the highest byte down, so bytes 02 00 00 00 at `at` give 2, matching what Put writes.
std::uint32_t Get(const std::string& in, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

bool IsKnownTag(std::uint32_t tag) {
    switch (static_cast<AclTag>(tag)) {
    case AclTag::Owner:
    case AclTag::User:
    case AclTag::OwningGroup:
    case AclTag::Group:
    case AclTag::Mask:
    case AclTag::Others:
        return true;
    }
    return false;
}

} // namespace

std::optional<std::vector<AclEntry>> ParseAcl(const std::string& acl) {
    // A 12-byte input passes (header plus one entry), a 10-byte one fails; a bare header parses to
    // no entries.
    if (acl.size() < kHeaderSize || (acl.size() - kHeaderSize) % kEntrySize != 0 ||
        Get(acl, 0, 4) != kVersion)
        return std::nullopt;
    std::vector<AclEntry> entries;
    for (std::size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
        const std::uint32_t tag = Get(acl, at, 2);
        const std::uint32_t permissions = Get(acl, at + 2, 2);
        if (!IsKnownTag(tag) || permissions > 07)
            return std::nullopt;
        entries.push_back({static_cast<AclTag>(tag), permissions, Get(acl, at + 4, 4)});
    }
    return entries;
}

std::string EncodeAcl(std::vector<AclEntry> entries) {
    // Sorted by tag, then id, so the output follows the kernel's order whatever order the caller
    // passed.
    std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
        return std::tie(a.tag, a.id) < std::tie(b.tag, b.id);
    });
    std::string acl;
    Put(acl, kVersion, 4);
    for (const AclEntry& entry : entries) {
        Put(acl, static_cast<std::uint32_t>(entry.tag), 2);
        Put(acl, entry.permissions & 07, 2);
        Put(acl, entry.id, 4);
    }
    return acl;
}

std::vector<AclEntry> AclOfMode(mode_t mode) {
    // Mode 0754 gives 7 for the owner, 5 for the owning group and 4 for others.
    return {{AclTag::Owner, (mode >> 6) & 07u, AclEntry::NoId},
            {AclTag::OwningGroup, (mode >> 3) & 07u, AclEntry::NoId},
            {AclTag::Others, mode & 07u, AclEntry::NoId}};
}

} // namespace tarsel
