// The crash detection utility of one groupware server: three threads (the agent's watch, the timing of the
// probes, the database open of each probe) and a headless front end that takes the window's private
// messages from an in-process queue and shows them in root/ui/hvcrdet.status.
//
//   CrashDetectorMain();   // the whole program after hvMainInit; its exit code
#pragma once
#include <string>

// The front end's messages, in place of the window's posted messages.
enum class CrashMessageKind { Start, Quit, Status, Detail, TrayRemove, UserRecycle };
// Queues a message for the front end; `alert` and `show` are the status message's two parameters (alert
// icon; 1 show the window, 2 hide it, 0 leave it).
void PostCrashMessage(CrashMessageKind kind, int alert = 0, int show = 0);

// Runs the utility until it ends: 0 after an orderly end and for a second instance, 2 after a reboot.
int CrashDetectorMain();

// The status shown last (the status line), for the terminal's menu.
std::string CrashStatusText();
