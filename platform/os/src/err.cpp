/*
 * Maps errno values to the layer's Result codes, gives each code a message, and remembers one code
 * per thread. An errno without a code of its own is carried as an offset above kErrnoBase, which
 * the message lookup undoes to reach the system's text. The remembered code stays until the next
 * one is stored on the same thread, so it should be read right after a failure.
 */
#include "os/err.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace os::err {
namespace {
// Being per thread, it cannot be overwritten by a failure elsewhere before its own thread reads
// it.
thread_local Result tLast = kOk;
}

Result fromErrno(int e) {
  switch (e) {
    case 0:
      return kOk;
    // If part of the path is not a directory, the target cannot exist either, so both cases mean
    // not found.
    case ENOENT:
    case ENOTDIR:
      return kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case EINVAL:
      return kInvalidParameter;
    case ENOMEM:
      // Running out of memory is thrown instead of returned, so fail can leave by exception, and
      // then the remembered code is unchanged.
      throw std::bad_alloc();
    default:
      // EEXIST, which is 17 on Linux, becomes kErrnoBase + 17, so the original number is not lost.
      return kErrnoBase + static_cast<Result>(e);
  }
}

std::string text(Result r) {
  switch (r) {
    case kOk:
      return "The operation completed successfully.";
    case kNotFound:
      return "Not found.";
    case kAccessDenied:
      return "Access is denied.";
    case kInvalidHandle:
      return "The handle is invalid.";
    case kInvalidParameter:
      return "The parameter is incorrect.";
    case kWaitAlerted:
      return "The wait was ended early by an alert.";
    case kMoreData:
      return "More data is available.";
    case kNoMoreItems:
      return "No more data is available.";
    case kBadKey:
      return "The configuration registry key is invalid.";
    case kServiceSpecific:
      return "The service has returned a service-specific error code.";
    case kServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kServiceNotActive:
      return "The service has not been started.";
    case kServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kServiceRequestTimeout:
      return "The service did not respond to the start or control request in time.";
    case kServiceExists:
      return "The specified service already exists.";
    case kServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kServiceStartFailed:
      return "The service process could not be started.";
    case kInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case kNotAServiceProcess:
      return "The process is not running as a service.";
    case kServiceDisabled:
      return "The service cannot be started because it is disabled.";
    case kServiceEndedUnexpectedly:
      return "The service ended unexpectedly.";
    case kKeyDeleted:
      return "The key has been deleted.";
    case kHiveCorrupt:
      return "The settings hive is corrupt.";
    case kSymbolNotFound:
      return "The procedure could not be found.";
    case kRestartNotConfigured:
      return "No restart command is configured.";
    case kTooManyPosts:
      return "Too many posts were made to a semaphore.";
    case kNotOwner:
      return "The calling thread does not own the mutex.";
    case kObjectTableFull:
      return "The object's holder table is full.";
    case kBlockTooSmall:
      return "The shared block is smaller than requested.";
    case kTimeout:
      return "The operation timed out.";
    case kUnknownMachine:
      return "The machine name is not known.";
    case kNotSupported:
      return "The request is not supported.";
    default:
      break;
  }
  // The reverse of the default case in fromErrno: kErrnoBase + 17 gives strerror(17). The bounds
  // accept offsets 1 to 4095; other codes without a case above get the numbered message below.
  if (r > kErrnoBase && r < kErrnoBase + 4096) return std::strerror(static_cast<int>(r - kErrnoBase));
  return "Unknown error " + std::to_string(r) + ".";
}

Result last() {
  return tLast;
}
void setLast(Result r) {
  tLast = r;
}

Result fail(int e) {
  Result r = fromErrno(e);
  tLast = r;
  return r;
}
}  // namespace os::err
