/*
 * Keeps the Win32 last-error value per thread and maps error numbers to their message texts.
 * Because the value is thread_local, SetLastError on one thread is never seen by GetLastError on
 * another, and each thread starts at 0 (ERROR_SUCCESS). A caller has to read GetLastError on the
 * same thread before anything there calls SetLastError again. Win32ErrorText returns string
 * literals, so its texts last for the whole program and need no freeing.
 */
#include "win/types.h"

namespace win {

namespace {
// The calling thread's last-error value.
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() {
    return t_lastError;
}
// Stores any value as given, including numbers this layer does not name.
void SetLastError(DWORD code) {
    t_lastError = code;
}

// Takes a LONG while GetLastError gives a DWORD; a DWORD above 0x7FFFFFFF becomes a negative
// number here and falls to the default text.
const char* Win32ErrorText(LONG code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND:
            return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        // Both out-of-memory numbers share one text.
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "Not enough memory resources are available.";
        case ERROR_WRITE_FAULT:
            return "The system cannot write to the specified device.";
        case ERROR_READ_FAULT:
            return "The system cannot read from the specified device.";
        case ERROR_FILE_EXISTS:
            return "The file exists.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_INSUFFICIENT_BUFFER:
            return "The data area passed to a system call is too small.";
        case ERROR_INVALID_NAME:
            return "The filename, directory name, or volume label syntax is incorrect.";
        case ERROR_ALREADY_EXISTS:
            return "Cannot create a file when that file already exists.";
        case ERROR_MORE_DATA:
            return "More data is available.";
        case ERROR_NO_MORE_ITEMS:
            return "No more data is available.";
        case ERROR_NOT_OWNER:
            return "Attempt to release mutex not owned by caller.";
        case ERROR_TOO_MANY_POSTS:
            return "Too many posts were made to a semaphore.";
        case ERROR_BADDB:
            return "The configuration registry database is corrupt.";
        case ERROR_BADKEY:
            return "The configuration registry key is invalid.";
        case ERROR_CANTOPEN:
            return "The configuration registry key could not be opened.";
        case ERROR_CANTREAD:
            return "The configuration registry key could not be read.";
        case ERROR_CANTWRITE:
            return "The configuration registry key could not be written.";
        case ERROR_KEY_DELETED:
            return "Illegal operation attempted on a registry key that has been marked for "
                   "deletion.";
        case ERROR_NO_ASSOCIATION:
            return "No application is associated with the specified file for this operation.";
        case ERROR_TIMEOUT:
            return "This operation returned because the timeout period expired.";
        // Any number not listed, negative ones included, gets this text rather than null, so the
        // result can be printed without a check.
        default:
            return "Unknown error.";
    }
}

}  // namespace win
