/*
 * Reads /proc/locks to find which processes hold locks on a file with a given inode number.
 * LockHoldersOf splits the text into lines, and HolderOfLine takes the holder and inode fields of
 * each line, skipping the "->" that marks a waiting lock. LockedByAnotherProcess reads the
 * kernel's list and asks whether any holder is not this process.
 */
#include "FileLockHolders.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tarsel {

namespace {

// A line reads "1: FLOCK  ADVISORY  WRITE 1234 08:01:131090 0 EOF", a waiting lock
// "1: -> FLOCK ..."; the fields after the kind, the mode and the access are the holder and
// MAJOR:MINOR:INODE.
bool HolderOfLine(std::string_view line, ino_t inode, pid_t& holder) {
    std::istringstream fields{std::string(line)};
    std::string field;
    std::vector<std::string> words;
    // Dropping "->" keeps a waiting lock's fields at the same indices as a held lock's; seven
    // words are enough, since the range fields after the inode are not needed.
    while (fields >> field && words.size() < 7)
        if (field != "->")
            words.push_back(field);
    if (words.size() < 6)
        return false;
    const std::string& where = words[5];
    // The inode is read after the last colon, so "08:01:131090" gives 131090 whatever the device
    // numbers are.
    const std::size_t lastColon = where.rfind(':');
    if (lastColon == std::string::npos)
        return false;
    unsigned long long number = 0;
    const char* first = where.data() + lastColon + 1;
    const char* last = where.data() + where.size();
    if (std::from_chars(first, last, number).ptr != last || number != inode)
        return false;
    long long pid = 0;
    const std::string& holderText = words[4];
    // Parsing into a signed type lets a holder of -1 through as it stands.
    if (std::from_chars(holderText.data(), holderText.data() + holderText.size(), pid).ptr !=
        holderText.data() + holderText.size())
        return false;
    holder = static_cast<pid_t>(pid);
    return true;
}

} // namespace

std::vector<pid_t> LockHoldersOf(std::string_view locks, ino_t inode) {
    std::vector<pid_t> holders;
    while (!locks.empty()) {
        const std::size_t end = locks.find('\n');
        const std::string_view line = locks.substr(0, end);
        pid_t holder = 0;
        if (HolderOfLine(line, inode, holder))
            holders.push_back(holder);
        if (end == std::string_view::npos)
            break;
        locks.remove_prefix(end + 1);
    }
    return holders;
}

bool LockedByAnotherProcess(ino_t inode) {
    std::ifstream file("/proc/locks");
    // A list that can't be read counts as locked, so a doubt falls on the lock being another
    // process's.
    if (!file)
        return true;
    const std::string locks{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        return true;
    for (const pid_t holder : LockHoldersOf(locks, inode))
        if (holder != ::getpid())
            return true;
    return false;
}

} // namespace tarsel
