#include "LoginFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARSEL_FIREBIRD_SERIES
#error "TARSEL_FIREBIRD_SERIES names the Firebird series of the build (CMake sets it)"
#endif

namespace tarsel {

namespace {

constexpr std::size_t kMostBytes = 64 * 1024;

bool OneOf(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// The text of a double-quoted part from just after its opening quote; `at` ends after the
// closing one. Empty where the shell and systemd would read it differently or the shell would
// expand something (older systemd takes a backslash before any character as an escape).
std::optional<std::string> DoubleQuoted(std::string_view line, std::size_t& at) {
    std::string text;
    while (at < line.size()) {
        const char c = line[at++];
        if (c == '"')
            return text;
        if (c == '$' || c == '`')
            return std::nullopt;
        if (c == '\\') {
            if (at == line.size() || !OneOf(line[at], "\\\"$`"))
                return std::nullopt;
            text += line[at++];
        } else {
            text += c;
        }
    }
    return std::nullopt;
}

// The value of an assignment, from just after its "=" to the end of the line.
std::optional<std::string> Value(std::string_view line) {
    std::string value;
    std::size_t at = 0;
    while (at < line.size() && !OneOf(line[at], " \t")) {
        const char c = line[at++];
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::nullopt;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', at);
            // Older systemd takes a backslash in single quotes as an escape, the shell never.
            if (end == std::string_view::npos ||
                line.substr(at, end - at).find('\\') != std::string_view::npos)
                return std::nullopt;
            value.append(line.substr(at, end - at));
            at = end + 1;
        } else if (c == '"') {
            const std::optional<std::string> quoted = DoubleQuoted(line, at);
            if (!quoted)
                return std::nullopt;
            value += *quoted;
        } else if (c == '\\') {
            if (at == line.size()) // a line continued
                return std::nullopt;
            value += line[at++];
        } else if (OneOf(c, "$`;&|<>()")) {
            return std::nullopt;
        } else {
            value += c;
        }
    }
    // The shell would run what follows a blank as a command; systemd would keep it in the value.
    if (line.find_first_not_of(" \t", at) != std::string_view::npos)
        return std::nullopt;
    return value;
}

// What is left to read behind `fd`; nothing on an error or past the limit.
std::optional<std::string> WholeFile(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0)
            return text;
        if (got < 0 && errno != EINTR)
            return std::nullopt;
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMostBytes)
            return std::nullopt;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

FileLogin ParseLoginFile(std::string_view text) {
    FileLogin login;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        for (auto [name, value] :
             {std::pair{"ISC_USER", &login.user}, std::pair{"ISC_PASSWORD", &login.password}}) {
            const std::string_view key(name);
            // "NAME=" alone assigns the name in both readers; "NAME =", "export NAME=" or
            // "NAME" followed by more only in one of them: the name is then not known.
            const std::size_t found = line.find(key);
            if (found == std::string_view::npos)
                continue;
            const bool wordStarts = found == 0 || IsBlank(line[found - 1]);
            const std::size_t after = found + key.size();
            const bool wordEnds =
                after == line.size() || line[after] == '=' || IsBlank(line[after]);
            if (!wordStarts || !wordEnds)
                continue;
            if (found == 0 && after < line.size() && line[after] == '=')
                *value = Value(line.substr(after + 1));
            else
                value->reset();
        }
    }
    return login;
}

std::optional<FileLogin> ReadLoginFile(const std::string& path) {
    const auto trusted = [](const struct stat& info) {
        return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & 022) == 0;
    };
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat folderInfo {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) ||
        !trusted(folderInfo))
        return std::nullopt;
    // O_NONBLOCK: a named pipe put there must not hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && trusted(info))
        text = WholeFile(fd);
    ::close(fd);
    if (!text)
        return std::nullopt;
    return ParseLoginFile(*text);
}

std::string FirebirdSeries() {
    return TARSEL_FIREBIRD_SERIES;
}

std::string DebianLoginFile() {
    return "/etc/firebird/" TARSEL_FIREBIRD_SERIES "/SYSDBA.password";
}

} // namespace tarsel
