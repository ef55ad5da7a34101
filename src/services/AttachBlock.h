#pragma once

#include <string>

namespace tarsel {

// The database parameter block of the run's own attachments (the facts read at the start, the
// watch, the check of the restored file): the account, one-byte lengths, and two items that keep
// the run invisible to the database. No database trigger fires for the attachment (on connect,
// on disconnect, on a transaction's start or end), and the engine closes the file as soon as the
// last attachment has gone instead of keeping it open for the database's LINGER seconds. Only the
// database's owner or an administrator may skip its triggers: the engine refuses anybody else
// (isc_adm_task_denied). Pure; raises EIBClientError when a value does not fit. Holds the
// password: never log or show it.
// `role`, when not empty, is the SQL role of the attachment.
std::string BuildDatabaseAttachBlock(const std::string& user, const std::string& password,
                                     const std::string& role = {});

// The same with the account of the service components (ISC_USER, ISC_PASSWORD, ISC_ROLE).
std::string DatabaseAttachBlock();

// The account alone, for an attachment to a database that is not the one the run works on (the
// server's own database of accounts), where only an administrator could skip the triggers.
std::string BuildAccountBlock(const std::string& user, const std::string& password,
                              const std::string& role = {});
std::string AccountBlock();

} // namespace tarsel
