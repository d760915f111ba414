// serverlog: one line (or several, split at line feeds) into the server log documents of a form, the log
// databases kept open by the server, its console sessions, and the history it keeps.
#pragma once
#include <quillo/qadmin.h>
#include <quillo/qtypes.h>

#include <string>
#include <string_view>
#include <vector>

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

// A "Session" document for one remote console request of `user`, whose "Events" text is `events`, in the log
// database at `path`. A request that repeats the one before it of the same user on the same day is counted in
// that document instead of writing another: "FinishTime" becomes this one's `finish` and "Repeats" the number
// of requests the document stands for, so that a command run in a loop does not grow the log by a document
// each.
QUILLO_PRIVATE QSTATUS writeSessionDocument(const std::string& path, const std::string& user,
                                            const std::string& events, const Items& items,
                                            const TIMEDATE& finish);

// Removes for good (no deletion stubs: a log is nobody's replica) the documents of the log database at `path`
// last changed before `before`, a batch per transaction, so that the log's writers wait for one batch at
// most. The number removed.
QUILLO_PRIVATE size_t purgeLogDocuments(const std::string& path, const TIMEDATE& before);

// While on (the server, for its life) a thread of this process keeps the log databases at `paths` to a
// history of "LogHistoryDays" days (default 7; 0 keeps everything): it purges the older documents when it
// starts and then every "LogPurgeInterval" seconds (default 3600), on the platform's clock. Off ends the
// thread.
QUILLO_PRIVATE void keepLogHistory(bool on, const std::vector<std::string>& paths = {});

// Lines into the console transcript (its writer's socket console.sock in the state directory), in the order
// of the calls of this process.
QUILLO_PRIVATE void transcribe(std::vector<std::string> lines);
// While on (the server, while its transcript writer runs), this process's transcript lines go to the writer's
// socket at `socketPath` from a thread of their own, the lines of a moment together. Off sends what is
// pending first. False when the socket cannot be reached (the lines then go as they would without).
QUILLO_PRIVATE bool keepTranscript(bool on, const std::string& socketPath = {});

// The console transcript's datagrams (to console.sock) for `lines`: each line ended by a line feed, as many
// lines to a datagram as fit in kTranscriptDatagram bytes, a longer line alone. One datagram for a console
// exchange wakes the writer once, and the writer's short queue holds whole exchanges instead of a line each.
constexpr size_t kTranscriptDatagram = 60000;  // below the writer's read of 64 KB
QUILLO_PRIVATE std::vector<std::string> transcriptDatagrams(const std::vector<std::string>& lines);
// The lines of a transcript datagram, without their line feeds and a carriage return before them; a datagram
// with no line feed at its end (as one line is sent) is one line more, and an empty one is one empty line.
QUILLO_PRIVATE std::vector<std::string_view> transcriptLines(std::string_view datagram);

// Sets an item of an open note to `value`, replacing every item of that name.
QUILLO_PRIVATE QSTATUS setItem(QNOTEHANDLE n, const std::string& name, const ItemValue& value);
// A new document of `form` with `items` in an open database.
QSTATUS writeDocumentIn(QDBHANDLE db, const std::string& form, const Items& items, QNOTEID* noteId = nullptr);

}  // namespace quillo::admin
