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
/* Where a server listens, as every call above finds it: its registration on this machine, else its Server
   document in the address books ("NetAddresses" and "NetPorts" at the position of "TCPIP" in "Ports").
   `address` receives the address (at most `size` bytes with the terminating NUL), `port` the port. 2051 when
   neither knows the server, 2055 for a registration whose process is gone, 266 for a null or short buffer. */
QUILLO_API QSTATUS NSGetServerAddress(const char* server, char* address, uint16_t size, uint16_t* port);

/* Tasks of a server: the stop flag and the texts a console "tell" sent. qcTaskServerGone: 1 once the server
   went away without asking its tasks to stop (its control pipe ended with no stop request); a task that sees
   the stop flag can ask it at once. */
QUILLO_API QBOOL qcTaskShouldStop(void);
QUILLO_API QBOOL qcTaskServerGone(void);
QUILLO_API QBOOL qcTaskIdle(void);
QUILLO_API QBOOL qcTaskGetCommand(char* out, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif
