// Memos through the platform's router, the owner of a mail file, and the emptying of the suite's own mail
// database.
#pragma once
#include <cstdint>
#include <string>

#include "hvnrt/export.h"

// Composes a memo in the mail database and hands it to the router of the mail server. Names of the send-to,
// copy-to, attach and import lists are separated by ","; an empty sender (a 256-byte buffer) is filled with
// the running identity; the subject is changed in place (line breaks become blanks). 0 handed on; 1 mail
// server or database missing or an import file unreadable; else the failing status (low 14 bits). The error
// text (255 characters and the terminator, may be null) is set when the result is not 0; with logAndLock the
// failures also go to the server log and the process's mail lock is held.
HVNRT_C std::uint16_t SendMemo(char* from, const char* sendTo, const char* copyTo, char* subject,
                               const char* body, const char* attach, const char* import,
                               const char* mailServer, const char* mailDatabase, const char* thisServer,
                               std::int32_t logAndLock, char* errorText, std::uint16_t deliveryReport);
// The full name of the person whose mail file this is (out: 256 bytes), or "NOT FOUND". The file is given
// as a path, with or without the data directory in front; server empty: this server.
HVNRT_C void DetermineMailUser(const char* mailFile, char* userName, const char* dataDirectory,
                               const char* server);
// The server whose router takes the suite's mail: the setting "Mail Server" of section "Mail" (component
// Brevant), or this server's "Server Name" (section "Quillo") when it is missing or empty; *defaulted (may be
// null) tells which.
HVNRT_API std::string GetMailServerName(bool* defaulted = nullptr);
// Deletes every document of the suite's own mail database (its design inherits from the suite's mail
// template); any other database, a person's mail file above all, is refused with a server-log line.
HVNRT_C void DeleteAllMailDocuments(const char* path, std::int32_t lock);
// Whether the database is the suite's own mail database: a mail database whose design comes from the
// suite's mail template.
HVNRT_C int IsSuiteMailDatabase(const char* path);

// The template name that marks the suite's own mail database.
inline constexpr const char* HV_MAIL_TEMPLATE_NAME = "Halvern Mail Template";
