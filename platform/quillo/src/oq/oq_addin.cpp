// oq_addin: OQServerAddin, a task's status line, server-log lines and stop request over the add-in calls.
#include <quillo/qnames.h>
#include <quillo/qnet.h>

#include "oq/oq.h"

using quillo::oq::result;

OQServerAddin::OQServerAddin() = default;

OQServerAddin::~OQServerAddin() {
  if (line_) qcStatusLineDelete(line_);
}

OQSTATUS OQServerAddin::SetStatusLineText(const OQString& text) {
  if (!line_) return result(OQ_ERR_NOT_OPEN);
  AddInSetStatusLine(line_, text.GetText());
  return 0;
}

OQSTATUS OQServerAddin::SetDefaultStatusLineText(const OQString& text) {
  if (!line_) return result(OQ_ERR_NOT_OPEN);
  AddInSetDefaultStatusLine(line_);
  AddInSetStatusLine(line_, text.GetText());
  return 0;
}

OQSTATUS OQServerAddin::AppendLogMessage(const OQString& text) {
  // AddInLogMsg takes its text as data, so a '%' in it is logged as it is.
  return result(AddInLogMsg(0, 0, text.GetText()));
}

BOOL OQServerAddin::Idle() {
  return qcTaskIdle();
}

BOOL OQServerAddin::ShouldAddinTerminate() {
  return qcTaskShouldStop();
}

OQSTATUS OQServerAddin::Release() {
  if (line_) qcStatusLineDelete(line_);
  line_ = 0;
  return 0;
}

OQSTATUS OQQuilloSession::GetServerAddin(OQServerAddin& out, const OQString& taskName,
                                         const OQString& statusText) {
  if (!initialized_) return result(OQ_ERR_NOT_OPEN);
  if (taskName.IsEmpty()) return result(OQ_ERR_BAD_ARG);
  out.Release();
  const QHANDLE line = AddInCreateStatusLine(taskName.GetText());
  if (!line) return result(QERR_FILE_IO);  // the state file of the data directory cannot be written
  AddInSetStatusLine(line, statusText.GetText());
  out.line_ = line;
  return 0;
}
