// What the new database file keeps of the original: owner, group, mode, the access ACL and the
// user and security attributes, and the refusal when any of them can't be given.

#include "defrag/DefragTestSupport.h"
#include "safety/AccessAcl.h"
#include "safety/DatabaseSwap.h"
#include "safety/FileCopy.h"
#include "safety/FileFunctions.h"
#include "safety/FilePermissions.h"
#include "safety/Names.h"
#include "safety/SafetyCopyPermissions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tarsel {
namespace {

using test::FolderEntries;
using test::ReadAll;
using test::TempFolder;
using test::WriteAll;

constexpr const char* Acl = "system.posix_acl_access";

// An attribute's value, or "(none)".
std::string Attribute(const std::string& path, const char* name) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

bool SetFacl(const std::string& entries, const std::string& path) {
    return std::system(("setfacl -m " + entries + " '" + path + "' 2>/dev/null").c_str()) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The folders the database may lie in: on the temporary folder's file system (the restored file
// is renamed) and, where there is one, on another (a copy is written beside the database).
std::vector<std::string> DatabaseParents() {
    std::vector<std::string> parents{""};
    struct stat shm {};
    struct stat tmp {};
    if (::stat("/dev/shm", &shm) == 0 && ::stat(TempFolder().path().c_str(), &tmp) == 0 &&
        shm.st_dev != tmp.st_dev)
        parents.push_back("/dev/shm");
    return parents;
}

TEST(KeptPermissions, TheNewFileGetsExactlyTheOriginalsAclAndAttributes) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool originalAcl; // u:4321:rw on 0640: the mode then shows the mask rw- as group bits
    } cases[] = {{"an original with an ACL entry and attributes", true},
                 {"an original without any, a restored file with some", false}};
    for (const auto& c : cases) {
        for (const std::string& parent : DatabaseParents()) {
            SCOPED_TRACE(std::string(c.name) + " in " + (parent.empty() ? "TMPDIR" : parent));
            TempFolder temporary;
            const TempFolder beside = parent.empty() ? TempFolder() : TempFolder(parent);
            const std::string db = beside / "baza.fdb";
            const std::string restored = temporary / "baza.fdb 14-5-07.fb";
            WriteAll(db, "original");
            WriteAll(restored, "restored database");
            ::chmod(db.c_str(), 0640);
            if (c.originalAcl) {
                if (!SetFacl("u:4321:rw", db))
                    GTEST_SKIP() << "setfacl is missing or ACLs are not supported here";
                SetAttribute(db, "user.application", "ksiegowosc");
                if (root)
                    SetAttribute(db, "security.tarsel-test", "label");
            } else {
                // As a default ACL of the temporary folder would have given it.
                if (!SetFacl("u:4321:rwx", restored))
                    GTEST_SKIP() << "setfacl is missing or ACLs are not supported here";
                SetAttribute(restored, "user.leftover", "x");
            }
            const std::string acl = Attribute(db, Acl);
            const mode_t mode = ModeOf(db);
            ASSERT_EQ(mode, c.originalAcl ? 0660u : 0640u);

            const SwapOutcome outcome = ReplaceDatabase(restored, test::TargetOf(db));
            ASSERT_TRUE(outcome) << outcome.notKept;
            EXPECT_EQ(ReadAll(db), "restored database");
            EXPECT_EQ(Attribute(db, Acl), acl);
            EXPECT_EQ(ModeOf(db), mode);
            EXPECT_EQ(Attribute(db, "user.application"), c.originalAcl ? "ksiegowosc" : "(none)");
            EXPECT_EQ(Attribute(db, "user.leftover"), "(none)");
            if (root) {
                EXPECT_EQ(Attribute(db, "security.tarsel-test"),
                          c.originalAcl ? "label" : "(none)");
            }
            EXPECT_EQ(FolderEntries(beside.path()).size(), 1u);
        }
    }
}

TEST(KeptPermissions, WhatCannotBeGivenIsNamedWithTheSystemsReason) {
    TempFolder folder;
    const std::string path = folder / "new.fdb";
    WriteAll(path, "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    FilePermissions plain;
    plain.uid = info.st_uid;
    plain.gid = info.st_gid;
    plain.mode = 0640;
    const struct {
        const char* name;
        void (*change)(FilePermissions&);
        const char* expected; // the start of the text
    } cases[] = {
        {"an ACL the kernel refuses", [](FilePermissions& p) { p.accessAcl = "not an ACL"; },
         "lista ACL: "},
        {"a user attribute with a name too long",
         [](FilePermissions& p) {
             p.attributes.emplace_back("user." + std::string(300, 'n'), "v");
         },
         "atrybut user.nnn"},
        {"everything given", [](FilePermissions&) {}, ""},
    };
    for (const auto& c : cases) {
        FilePermissions permissions = plain;
        c.change(permissions);
        const FileHandle fd(::open(path.c_str(), O_RDWR));
        const std::string notGiven = GivePermissions(fd.get(), permissions);
        EXPECT_EQ(notGiven.substr(0, std::string(c.expected).size()), c.expected) << c.name;
        EXPECT_EQ(notGiven.empty(), std::string(c.expected).empty()) << c.name << ": " << notGiven;
    }
    EXPECT_EQ(ModeOf(path), 0640u);
}

// As an ordinary user (a child with ids of its own) the restored file can't be given another
// user's ownership or a group the user is not in: nothing is replaced and the text says which.
TEST(KeptPermissions, AnOwnerOrGroupThatCannotBeGivenReplacesNothingAndIsNamed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        const char* expected;
    } cases[] = {{"another user's file", 1234, 4321, "oryginału: właściciel "},
                 {"a group the user is not in", 4321, 1234, "oryginału: grupa "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Under /tmp, whatever TMPDIR is: the other user must be able to reach the files.
        TempFolder temporary("/tmp");
        TempFolder beside("/tmp");
        const std::string db = beside / "baza.fdb";
        const std::string restored = temporary / "new.fb";
        WriteAll(db, "original");
        WriteAll(restored, "restored database");
        ASSERT_EQ(::chown(db.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chown(restored.c_str(), 4321, 4321), 0);
        ::chmod(temporary.path().c_str(), 0777);
        ::chmod(beside.path().c_str(), 0777);
        const std::string text =
            test::TextMadeAs(4321, 4321, {}, [&] {
                return SwapFailureText(ReplaceDatabase(restored, test::TargetOf(db)));
            }).value_or("the child could not take the ids");
        EXPECT_EQ(text.rfind(std::string(RunTexts::CopyBackFailed), 0), 0u) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(text.find("1234"), std::string::npos) << text; // with its name, where it has one
        EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
        EXPECT_EQ(ReadAll(db), "original");
        EXPECT_EQ(ReadAll(restored), "restored database");
    }
}

// The safety copy belongs to whoever the database belongs to, exactly as the swap's new file
// does: run as root, a copy of another account's database with an ACL and attributes gets all of
// them; run by an ordinary user who can't give the database's group, no copy is made and the
// reason is said.
TEST(KeptPermissions, TheSafetyCopyGetsTheDatabasesPermissionsOrIsNotMade) {
    TempFolder folder;
    const std::string db = folder / "baza.fdb";
    const std::string bak = folder / "baza.bak";
    WriteAll(db, "database");
    ::chmod(db.c_str(), 0640);
    if (!SetFacl("u:4321:r", db))
        GTEST_SKIP() << "setfacl is missing or ACLs are not supported here";
    SetAttribute(db, "user.application", "ksiegowosc");
    WriteAll(bak, "older copy");
    SetAttribute(bak, "user.leftover", "x");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(db.c_str(), 4001, 4002), 0);
    }
    struct stat original {};
    ASSERT_EQ(::stat(db.c_str(), &original), 0);

    ASSERT_TRUE(CopyDbFile(db, bak));
    struct stat copy {};
    ASSERT_EQ(::stat(bak.c_str(), &copy), 0);
    EXPECT_EQ(ReadAll(bak), "database");
    EXPECT_EQ(copy.st_uid, original.st_uid);
    EXPECT_EQ(copy.st_gid, original.st_gid);
    EXPECT_EQ(copy.st_mode & 07777, original.st_mode & 07777);
    EXPECT_EQ(Attribute(bak, Acl), Attribute(db, Acl));
    EXPECT_EQ(Attribute(bak, "user.application"), "ksiegowosc");
    EXPECT_EQ(Attribute(bak, "user.leftover"), "(none)");
    EXPECT_EQ(FolderEntries(folder.path()).size(), 2u);

    if (::geteuid() != 0)
        return;
    // The database's owner runs it, but the database's group is not one of the owner's.
    TempFolder shared("/tmp");
    const std::string other = shared / "baza.fdb";
    WriteAll(other, "database");
    WriteAll(shared / "baza.bak", "older copy");
    ASSERT_EQ(::chown(other.c_str(), 4001, 4002), 0);
    ASSERT_EQ(::chown(shared.path().c_str(), 4001, 4001), 0);
    const std::string text = test::TextMadeAs(4001, 4001, {}, [&] {
                                 const WrittenCopy written =
                                     WriteSafetyCopy(other, shared / "baza.bak");
                                 return written.copy ? "a copy was made" : written.failure;
                             }).value_or("the child could not take the ids");
    EXPECT_NE(text.find("grupa 4002"), std::string::npos) << text;
    EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
    EXPECT_EQ(ReadAll(shared / "baza.bak"), "older copy");
    EXPECT_EQ(FolderEntries(shared.path()).size(), 2u);
}

// Whose a safety copy is, for each runner: root and the database's owner give it the database's
// permissions exactly; an administrator in the database's group keeps it as its own, with an ACL
// entry through which the database's owner reads it as the database; anyone else is refused.
TEST(SafetyCopyPermissions, TheCopyIsReadableByWhomTheDatabaseIs) {
    using E = AclEntry;
    constexpr std::uint32_t none = AclEntry::NoId;
    const std::string namedAcl = EncodeAcl({{AclTag::Owner, 6, none},
                                            {AclTag::User, 4, 4005},
                                            {AclTag::OwningGroup, 4, none},
                                            {AclTag::Mask, 4, none},
                                            {AclTag::Others, 0, none}});
    const struct {
        const char* name;
        mode_t mode;
        std::optional<std::string> acl;
        uid_t runner;
        uid_t uid;              // the copy's
        mode_t copyMode;        // the copy's
        std::vector<E> entries; // the copy's ACL; none: the database's own
    } cases[] = {
        {"root", 0660, std::nullopt, 0, 4001, 0660, {}},
        {"the owner", 0660, std::nullopt, 4001, 4001, 0660, {}},
        {"a group member, 0660",
         0660,
         std::nullopt,
         4003,
         4003,
         0660,
         {{AclTag::Owner, 6, none},
          {AclTag::User, 6, 4001},
          {AclTag::OwningGroup, 6, none},
          {AclTag::Mask, 6, none},
          {AclTag::Others, 0, none}}},
        {"a group member, 2640: the group's bits stay its own",
         02640,
         std::nullopt,
         4003,
         4003,
         02660,
         {{AclTag::Owner, 6, none},
          {AclTag::User, 6, 4001},
          {AclTag::OwningGroup, 4, none},
          {AclTag::Mask, 6, none},
          {AclTag::Others, 0, none}}},
        {"a group member, an ACL: its mask holds the owner's entry too",
         0640,
         namedAcl,
         4003,
         4003,
         0640,
         {{AclTag::Owner, 6, none},
          {AclTag::User, 4, 4001},
          {AclTag::User, 4, 4005},
          {AclTag::OwningGroup, 4, none},
          {AclTag::Mask, 4, none},
          {AclTag::Others, 0, none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilePermissions database;
        database.uid = 4001;
        database.gid = 4002;
        database.mode = c.mode;
        database.accessAcl = c.acl;
        database.attributes = {{"user.application", "ksiegowosc"}};
        EXPECT_EQ(SafetyCopyPermissionsRefusal(database, c.runner, {4002, 4010}), "");
        const FilePermissions copy = SafetyCopyPermissions(database, c.runner);
        EXPECT_EQ(copy.uid, c.uid);
        EXPECT_EQ(copy.gid, 4002u);
        EXPECT_EQ(copy.mode, c.copyMode);
        EXPECT_EQ(copy.attributes, database.attributes);
        if (c.entries.empty()) {
            EXPECT_EQ(copy.accessAcl, database.accessAcl);
        } else {
            ASSERT_TRUE(copy.accessAcl);
            EXPECT_EQ(ParseAcl(*copy.accessAcl), std::optional(c.entries));
        }
    }
    FilePermissions database;
    database.uid = 4001;
    database.gid = 4002;
    database.mode = 0660;
    const std::string outside = SafetyCopyPermissionsRefusal(database, 4003, {4003});
    EXPECT_NE(outside.find("nie należy do grupy 4002"), std::string::npos) << outside;
    database.accessAcl = "not an ACL";
    EXPECT_NE(SafetyCopyPermissionsRefusal(database, 4003, {4002}), "");
}

// An administrator in the group of another account's database makes a copy of its own that the
// database's owner and group read as they read the database, and nobody else; outside the group
// it is refused before anything is written.
TEST(SafetyCopyPermissions, AGroupMembersCopyIsMadeAndReadAsTheDatabaseIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other accounts";
    TempFolder shared("/tmp");
    const std::string db = shared / "baza.fdb";
    WriteAll(db, "database");
    ASSERT_EQ(::chown(db.c_str(), 4001, 4002), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0660), 0);
    ASSERT_EQ(::chown(shared.path().c_str(), 4001, 4002), 0);
    ASSERT_EQ(::chmod(shared.path().c_str(), 0770), 0);
    const auto reads = [&](uid_t uid, std::vector<gid_t> groups) {
        return test::TextMadeAs(
                   uid, uid, groups,
                   [&] {
                       const std::string bak = shared / "baza.bak";
                       const FileHandle file(::open(bak.c_str(), O_RDONLY | O_CLOEXEC));
                       return file.valid() ? ReadAll(bak) : std::string(std::strerror(errno));
                   })
            .value_or("the child could not take the ids");
    };

    const std::string made = test::TextMadeAs(4003, 4003, {4002}, [&] {
                                 return CopyDbFile(db, shared / "baza.bak")
                                            ? std::string("made")
                                            : std::string(std::strerror(errno));
                             }).value_or("the child could not take the ids");
    ASSERT_EQ(made, "made");
    struct stat copy {};
    ASSERT_EQ(::stat((shared / "baza.bak").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, 4003u);
    EXPECT_EQ(copy.st_gid, 4002u);
    EXPECT_EQ(copy.st_mode & 07777, 0660u);
    EXPECT_EQ(reads(4001, {}), "database");     // the database's owner, outside its group
    EXPECT_EQ(reads(4004, {4002}), "database"); // another member of the group
    EXPECT_EQ(reads(4005, {4005}), std::strerror(EACCES)); // nobody else
    // Outside the group, an ACL entry lets an account read the database: it can't give its copy
    // the database's group, and is told so before anything is written.
    ASSERT_TRUE(SetFacl("u:4003:rwx", shared.path()) && SetFacl("u:4003:r", db));
    const std::string refused = test::TextMadeAs(4003, 4003, {4003}, [&] {
                                    const WrittenCopy written =
                                        WriteSafetyCopy(db, shared / "baza.bak");
                                    return written.copy ? "a copy was made" : written.failure;
                                }).value_or("the child could not take the ids");
    EXPECT_NE(refused.find("nie należy do grupy 4002"), std::string::npos) << refused;
    EXPECT_EQ(ReadAll(shared / "baza.bak"), "database");
    EXPECT_EQ(FolderEntries(shared.path()).size(), 2u);
}

} // namespace
} // namespace tarsel
