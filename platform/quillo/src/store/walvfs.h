// walvfs: the store's SQLite file layer. It is the system's own, except that the frames a transaction appends
// to a write-ahead log are gathered and written at once when its commit frame is written (one write instead
// of two a page), so a commit is in the log, and visible to every reader, when the commit's last write
// returns.
#pragma once

namespace quillo::store {

// The name of the layer to open the store's connections with (registered at the first call).
const char* walVfsName();

}  // namespace quillo::store
