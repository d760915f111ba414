// serverlog: one line (or several, split at line feeds) into the server log documents of a form, and the
// log databases kept open by the server.
#pragma once
#include <quillo/qadmin.h>
#include <quillo/qtypes.h>

#include <string>
#include <string_view>

#include "base/private.h"

namespace quillo::admin {

// Appends the text (and the status text when status is not 0) to this server's newest document of `logForm`
// in log.qsf ("Events", "Mail Routing") and sends it to the console transcript.
void logLine(std::string_view logForm, std::string text, QSTATUS status);

// While on (the server, for its life) this process keeps its log databases open, and the writes its threads
// make at the same time are committed together, one transaction per burst; each call still returns once its
// own write is committed. Off closes them; a process that never turns it on opens the file per write.
QUILLO_PRIVATE void keepLogOpen(bool on);

// A new document of `form` with `items` in the log database at `path` (the server's "Session" documents).
QUILLO_PRIVATE QSTATUS writeLogDocument(const std::string& path, const std::string& form, const Items& items);

// A new document of `form` with `items` in an open database.
QSTATUS writeDocumentIn(QDBHANDLE db, const std::string& form, const Items& items, QNOTEID* noteId = nullptr);

}  // namespace quillo::admin
