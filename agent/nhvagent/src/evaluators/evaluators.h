// The evaluators of the single-object trigger kinds and the Compound, as the agent's dispatch table holds
// them.
#pragma once

// Sets the Database, File, Statistic, White Space, Document Count, Document Timeout, Database Activity and
// ACL History evaluators, the shared log scan, the path builders and the Compound processing where none is
// registered.
void RegisterTriggerEvaluators();
