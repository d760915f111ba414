// The crash detection watchdog: blocks on the utility's mutex "crash_detect_sem" while the utility watches,
// then tells an orderly end (the semaphore "hvcrdet_alive_sem" exists: acknowledged once) from the death of
// the utility or the agent, and then takes the configured corrective action itself unless the present time
// lies in the monitor's idle window.
#pragma once

// The watchdog's whole run after hvMainInit; 0, or 2 after starting a reboot.
int WatchdogMain();
