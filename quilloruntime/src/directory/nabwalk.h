// The walk that the directory lists share: one column of one view, read from every local address book.
#pragma once
#include <quillo/ocppq801.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hvnrt/hvDbUtil.h"
#include "hvnrt/hvtext.h"
#include "hvrt/hvlogs.h"
#include "hvrt/hvunit.h"

// Runs build on every address book of the local server, in the platform's order; when the books cannot be
// listed, on the local "names.qsf" alone. 0 when at least one book was read or there is none, else the
// status of the last build.
std::int32_t hvNabForEach(OQQuilloSession& session, const std::function<std::int32_t(OQDatabase&)>& build);

// Replaces names by the collected names in map order.
void hvNabHandOut(const hvNameMap& collected, std::vector<std::string>& names);

// Puts the first text of one column of every entry of a view of the book into names, abbreviated when asked;
// an entry without a text, or whose reading fails, is left out. The book is opened when it is not, and view
// and book are closed afterwards.
void hvNabCollectColumn(OQQuilloSession& session, OQDatabase& book, const char* view, WORD column,
                        bool abbreviate, hvNameMap& names);
