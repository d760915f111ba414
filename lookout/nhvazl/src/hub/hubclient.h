// The hub's test client: one console request from the command line, its reply on standard output.
#pragma once

// argv after "/C": host port user password command [data]; '|' in data stands for the field separator
// 0x1F. Prints "result <code>" and the reply, one record a line with '|' between fields. 0 when a reply
// came with result 0.
int HubConsoleClient(int argc, char** argv);
