// The ACL History trigger: changes of a database's access list since the agent last looked, optionally only
// those made by (or not by) the names of a list, collected from the list's change history.
#pragma once
#include <string>

#include "hvnrt/hvtrigger.h"

// 1 when at least one history line qualified (the lines are in usersWork).
int CheckACLHistory(trigger_info* trigger, int thread);
// The name of whoever made the change of a history line, or "NOT FOUND".
std::string ExtractAclChangeAuthor(const std::string& line);
