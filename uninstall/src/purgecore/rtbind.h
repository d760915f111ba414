// The settings calls of the library into hvrt, which it loads by name for each call and frees again, so that
// the library links nothing of the suite. Every call addresses the partition selected last.
#pragma once
#include <cstdint>
#include <string>

// Component numbers of the settings tree that the removals use.
enum { kCompMonitor = 0, kCompAnalyzer = 3, kCompSetup = 5 };

// The partition the following calls address: its decimal text, or empty for an unpartitioned installation.
void SelectPartition(const std::string& partition);
// False when hvrt or the export is missing, or the value is missing (the output then unchanged).
bool RtGetParamInt(int component, const char* name, const char* section, int& out);
bool RtGetParamString(int component, const char* name, const char* section, std::string& out);
bool RtSetParamInt(int component, const char* name, int value, const char* section);
bool RtIsPartitioned();
// -1 when hvrt or the export is missing.
long RtGetNumberOfPartitions();
