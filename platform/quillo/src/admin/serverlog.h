// serverlog: one line (or several, split at line feeds) into the server log documents of a form.
#pragma once
#include <quillo/qtypes.h>

#include <string>
#include <string_view>

namespace quillo::admin {

// Appends the text (and the status text when status is not 0) to this server's newest document of `logForm`
// in log.qsf ("Events", "Mail Routing") and sends it to the console transcript.
void logLine(std::string_view logForm, std::string text, QSTATUS status);

}  // namespace quillo::admin
