/*
 * Turns Windows error numbers and Linux errno values into XpResult codes through fixed tables. An
 * errno from a system call takes two steps: first to the Windows number of like meaning, then
 * through the Windows table, so that one meaning gives one code by either route. The C run-time
 * table stands apart and may give the same errno another result.
 */
#include "XpResult.h"

#include <cerrno>

XpResult XpWin32ErrorToResult(std::uint32_t win32Error) {
  switch (win32Error) {
    case 0: return XP_S_OK;
    case 2: return XP_E_FILE_NOT_FOUND;
    case 3: return XP_E_PATH_NOT_FOUND;
    case 4: return XP_E_TOO_MANY_OPEN_FILES;
    case 5: return XP_E_ACCESS_DENIED;
    case 8: return XP_E_OUTOFMEMORY;
    case 14: return XP_E_OUTOFMEMORY;
    case 15: return XP_E_PATH_NOT_FOUND;
    case 19: return XP_E_ACCESS_DENIED;
    case 21: return XP_E_UNREACHABLE;
    case 32: return XP_E_ACCESS_DENIED;
    case 38: return XP_E_EOF;
    case 39: return XP_E_DISK_FULL;
    case 55: return XP_E_UNREACHABLE;
    case 65: return XP_E_ACCESS_DENIED;
    case 80: return XP_E_ALREADY_EXISTS;
    case 110: return XP_E_CANNOT_OPEN;
    case 112: return XP_E_DISK_FULL;
    case 145: return XP_E_NOT_EMPTY;
    case 183: return XP_E_ALREADY_EXISTS;
    case 1006: return XP_E_INVALID_FILE;
    case 4307: return XP_E_NOT_EMPTY;
    case 10066: return XP_E_NOT_EMPTY;
    // Any number without a case ends here, so the result no longer tells which error it was.
    default: return XP_E_FAIL;
  }
}

// 0 has no case and gives XP_E_FS, so call this only after a failure.
XpResult XpErrnoValueToResult(int err) {
  switch (err) {
    // ENOENT gives 0x8111 here but 0x8105 through XpSystemErrorToResult, so the two functions
    // can't be swapped.
    case ENOENT: return XP_E_WRITE;
    case EBADF: return XP_E_ACCESS_DENIED;
    case EACCES: return XP_E_ACCESS_DENIED;
    case EEXIST: return XP_E_ALREADY_EXISTS;
    case ENOTDIR: return XP_E_NOT_OPEN;
    case EISDIR: return XP_E_NOT_OPEN;
    case EINVAL: return XP_E_FILE_INVALIDARG;
    case EMFILE: return XP_E_TOO_MANY_OPEN_FILES;
    case ENOSPC: return XP_E_DISK_FULL;
    case EROFS: return XP_E_ACCESS_DENIED;
    case ENAMETOOLONG: return XP_E_NOT_OPEN;
    default: return XP_E_FS;
  }
}

// Call this right after the failure, before another library call can change errno.
XpResult XpErrnoToResult() { return XpErrnoValueToResult(errno); }

XpResult XpSystemErrorToResult(int err) {
  // Each Linux error takes the result of the Windows error that means the same.
  switch (err) {
    case 0: return XP_S_OK;
    case ENOENT: return XpWin32ErrorToResult(2);   // file not found
    case ENOTDIR: return XpWin32ErrorToResult(3);  // path not found
    case ENAMETOOLONG: return XpWin32ErrorToResult(3);
    case ELOOP: return XpWin32ErrorToResult(3);
    case EMFILE:
    case ENFILE: return XpWin32ErrorToResult(4);  // too many open files
    case EACCES:
    case EPERM: return XpWin32ErrorToResult(5);   // access denied
    case ENOMEM: return XpWin32ErrorToResult(8);  // not enough memory
    case EROFS: return XpWin32ErrorToResult(19);  // write protected
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV: return XpWin32ErrorToResult(21);  // not ready
    // A busy file ends as XP_E_ACCESS_DENIED, as the Windows table sends 32 there and not to
    // XP_E_IN_USE.
    case EBUSY:
    case ETXTBSY: return XpWin32ErrorToResult(32);  // sharing violation
    case ESTALE:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
    case ENOLINK:
    case EREMOTEIO: return XpWin32ErrorToResult(55);  // device gone
    case EEXIST: return XpWin32ErrorToResult(183);    // already exists
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return XpWin32ErrorToResult(112);      // disk full
    case ENOTEMPTY: return XpWin32ErrorToResult(145);  // directory not empty
    default: return XP_E_FAIL;
  }
}

XpResult XpLastSystemErrorToResult() { return XpSystemErrorToResult(errno); }
