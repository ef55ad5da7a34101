/*
 * Implements the pure text rules declared beside it: names built from the database's path, the
 * time stamp, the size figure, quote handling and the engine's path checks. Each function works
 * only on the strings it is given. TemporaryName and PathsFitTheEngine both take the file-name
 * part with the default POSIX separators, so a database path always splits at "/" there.
 */
#include "Names.h"

#include <cstdio>

namespace tarsel {

std::string FileNamePart(std::string_view path, std::string_view separators) {
    const auto last = path.find_last_of(separators);
    return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::string SafetyCopyName(std::string_view path, std::string_view separators) {
    std::string dotAndSeparators(separators);
    dotAndSeparators += '.';
    // Searching for a dot and the separators together means a separator after the last dot wins:
    // "/a.b/db" gives "/a.b/db.bak", while "/x/db.fdb" gives "/x/db.bak".
    const auto last = path.find_last_of(dotAndSeparators);
    if (last != std::string_view::npos && path[last] == '.')
        return std::string(path.substr(0, last)) + ".bak";
    return std::string(path) + ".bak";
}

std::string TimeStamp(const TimeOfDay& time) {
    // 32 bytes hold three ints of any size with the two dashes, so snprintf never cuts the stamp.
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%d-%02d", time.hour, time.minute, time.second);
    return text;
}

std::string SizeFigureText(std::int64_t sizeBytes) {
    // (n + 512) / 1024 in unsigned arithmetic, so that even the largest size cannot overflow.
    const auto figure = (static_cast<std::uint64_t>(sizeBytes) + 512u) / 1024u;
    // Worked case: 5 GiB is 5368709120 bytes, giving a figure of 5242880, a front of 5242 and
    // "880". Below 1000 KiB the front is left out but the space stays: 1000 bytes gives " 1".
    const auto front = figure / 1000u;
    char lastThree[8];
    // Padding to three digits applies only when digits stand in front, so 1000 KiB gives "1 000".
    std::snprintf(lastThree, sizeof lastThree, front == 0 ? "%u" : "%03u",
                  static_cast<unsigned>(figure % 1000u));
    return (front == 0 ? std::string() : std::to_string(front)) + " " + lastThree;
}

std::string TemporaryName(std::string_view folder, std::string_view databasePath,
                          std::string_view stamp, std::string_view extension) {
    std::string name(folder);
    name += FileNamePart(databasePath);
    name += ' ';
    name += stamp;
    name += extension;
    return name;
}

std::string WithoutQuotes(std::string_view name) {
    std::string result;
    for (const char c : name)
        if (c != '"')
            result += c;
    return result;
}

std::string NamedFile(std::string_view fieldText, bool (*exists)(const std::string&)) {
    const std::string asTyped(fieldText);
    // The text is first tried exactly as typed, and only a name that does not exist loses its
    // quotes.
    return exists(asTyped) ? asTyped : WithoutQuotes(fieldText);
}

bool PathsFitTheEngine(std::string_view databaseFullPath, std::string_view temporaryFolder,
                       std::string_view runFolder) {
    // The minute may have one digit, so two digits in every field is the longest stamp; the 1
    // below is the space before it, and ".fbk" is the extension counted.
    constexpr std::string_view longestStamp = "00-00-00";
    const std::size_t longestTemporaryName = temporaryFolder.size() + runFolder.size() +
                                             FileNamePart(databaseFullPath).size() + 1 +
                                             longestStamp.size() + std::string_view(".fbk").size();
    return databaseFullPath.size() <= EnginePathLimit && longestTemporaryName <= EnginePathLimit;
}

bool PathsReachTheEngine(std::string_view databaseFullPath, std::string_view temporaryFolder) {
    return databaseFullPath.find(':') == std::string_view::npos &&
           temporaryFolder.find(':') == std::string_view::npos;
}

} // namespace tarsel
