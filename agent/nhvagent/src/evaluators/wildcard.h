// The expansion of a wildcard or a sub-directory search: every database or file whose name matches the
// pattern in the start directory (and, when asked, in every directory below it) is evaluated as an instance
// of its own, with a state keyed by its absolute path. The walk uses absolute paths only; the process's
// working directory belongs to every thread.
#pragma once
#include <string>

#include "plugins.h"

// The expandWildcard entry: directory as the condition holds it (File: already resolved), pattern the
// condition's own name field. For a Compound trigger the walked condition is the one of conditionIndex.
void ExpandWildcard(const EvalCall& call, const char* directory, const char* pattern, int subDirectories);

// The absolute directory a walk starts from: a directory with a drive letter or a native absolute one as it
// is, any other below the data directory.
std::string WildcardStartDirectory(const char* directory);

// True when a White Space walk leaves the database alone: the database of a monitor slot, or a whole entry
// of the databases that are always open (compared without regard to case, by entry name or by the path
// below the data directory).
bool IsWhiteSpaceExcluded(const std::string& entryName, const std::string& relativePath);
