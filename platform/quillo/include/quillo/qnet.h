/* qnet: talking to a groupware server (console, latency, statistics, ping) and the task side of a server's
   control pipe. Valid C and C++. */
#ifndef QUILLO_QNET_H
#define QUILLO_QNET_H

#include <quillo/qstatus.h>
#include <quillo/qtypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A server name may be any name form; null or "" is the process's own server. */
QUILLO_API QSTATUS QSFRemoteConsole(const char* server, const char* command, QMEMHANDLE* hReply);
QUILLO_API QSTATUS QSFGetServerLatency(const char* server, uint32_t timeoutMs, uint32_t* clientToServer,
                                       uint32_t* serverToClient, uint16_t* version);
QUILLO_API QSTATUS QSFGetServerStats(const char* server, const char* facility, const char* name,
                                     QMEMHANDLE* hText, uint32_t* len);
QUILLO_API QSTATUS NSPingServer(const char* server, uint32_t* loadIndex, uint32_t* tasks);

/* Tasks of a server: the stop flag and the texts a console "tell" sent. */
QUILLO_API QBOOL qcTaskShouldStop(void);
QUILLO_API QBOOL qcTaskIdle(void);
QUILLO_API QBOOL qcTaskGetCommand(char* out, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif
