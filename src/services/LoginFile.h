#pragma once

// Debian's Firebird server packages keep SYSDBA's login in /etc/firebird/<series>/SYSDBA.password,
// root's alone (0600), "for any database maintenance scripts that need to connect as SYSDBA": lines
// of a shell script (ISC_USER=sysdba, ISC_PASSWORD="..."), which scripts source and systemd's
// EnvironmentFile= reads. tarsel reads it as data, never through a shell: only the values whose
// reading the shell and systemd agree on, with nothing to expand or run, count.

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// What a login file assigns; a name assigned nowhere, or assigned last with a value that only a
// shell could read (an expansion, a command, a quote left open), is empty.
struct FileLogin {
    std::optional<std::string> user;     // ISC_USER
    std::optional<std::string> password; // ISC_PASSWORD
};

// The assignments of ISC_USER and ISC_PASSWORD in the file's text, the last of each counting as
// in the shell. A line is a comment ("#", ";") or "[export ]NAME=VALUE" with an optional comment
// after a blank; VALUE is made of plain characters, backslash escapes, 'single-quoted' text taken
// as it is and "double-quoted" text in which a backslash escapes only \ " $ and `. A value with
// an unquoted $ ` ; & | < > ( ) or blank before more text, or an unclosed quote, is not read.
// Pure.
FileLogin ParseLoginFile(std::string_view text);

// The file's login when the runner may read it and the file is one that only root or the runner
// could have written: a regular file (not a link) and its folder, each owned by root or the runner
// and writable by nobody else. Empty otherwise, and for a file over 64 KiB.
std::optional<FileLogin> ReadLoginFile(const std::string& path);

// Debian's file of the Firebird series this program was built for.
std::string DebianLoginFile();

// That series: "3.0" (Debian 12), "4.0" (Debian 13).
std::string FirebirdSeries();

} // namespace tarsel
