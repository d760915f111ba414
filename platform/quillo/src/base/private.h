// private: the mark of the library's exports meant for the platform's own programs (qserver, its tasks) and
// tests only. They are declared in the headers under src/, which only targets linking nquillo_private (or
// the library itself) can include; the suite reaches the platform through include/quillo alone.
#pragma once
#include <quillo/qtypes.h>

#ifndef QUILLO_PRIVATE_HEADERS
#error "a private header of the groupware platform: the suite includes <quillo/...> only"
#endif

#define QUILLO_PRIVATE QUILLO_API
