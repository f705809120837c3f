#pragma once

#include <cstdint>

// 32-bit result of every foundation operation that can fail; 0 is success.
using XpResult = std::uint32_t;

constexpr XpResult XP_S_OK = 0;

// General family.
constexpr XpResult XP_E_FAIL = 0x8000;
constexpr XpResult XP_E_NOTIMPL = 0x8001;
constexpr XpResult XP_E_ABORT = 0x8002;
constexpr XpResult XP_E_OPERATION = 0x8003;
constexpr XpResult XP_E_INVALIDARG = 0x8004;
constexpr XpResult XP_E_ALREADY_PRESENT = 0x8005;
constexpr XpResult XP_E_NOTFOUND = 0x8007;
constexpr XpResult XP_E_WRONGSTATE = 0x8008;

// File-system family.
constexpr XpResult XP_E_FS = 0x8100;
constexpr XpResult XP_E_NOT_OPEN = 0x8101;
constexpr XpResult XP_E_FILE_INVALIDARG = 0x8102;
constexpr XpResult XP_E_EOF = 0x8103;
constexpr XpResult XP_E_OUT_OF_RANGE = 0x8104;
constexpr XpResult XP_E_FILE_NOT_FOUND = 0x8105;
constexpr XpResult XP_E_PATH_NOT_FOUND = 0x8106;
constexpr XpResult XP_E_IN_USE = 0x8107;
constexpr XpResult XP_E_ACCESS_DENIED = 0x8108;
constexpr XpResult XP_E_DISK_FULL = 0x8109;
constexpr XpResult XP_E_ALREADY_EXISTS = 0x810A;
constexpr XpResult XP_E_TOO_MANY_OPEN_FILES = 0x810B;
constexpr XpResult XP_E_CANNOT_OPEN = 0x810D;
constexpr XpResult XP_E_CLOSE_NOT_OPEN = 0x810E;
constexpr XpResult XP_E_CANNOT_DELETE = 0x810F;
constexpr XpResult XP_E_READ = 0x8110;
constexpr XpResult XP_E_WRITE = 0x8111;
constexpr XpResult XP_E_CANNOT_CREATE_DIR = 0x8112;
constexpr XpResult XP_E_FS_NOT_SUPPORTED = 0x8116;
constexpr XpResult XP_E_NOT_EMPTY = 0x8117;
constexpr XpResult XP_E_INVALID_FILE = 0x8119;
constexpr XpResult XP_E_UNREACHABLE = 0x811A;

// Thread and wait family.
constexpr XpResult XP_E_THREAD = 0x8200;
constexpr XpResult XP_E_TIMEOUT = 0x8201;
constexpr XpResult XP_E_NOT_OWNER = 0x8202;
constexpr XpResult XP_E_LOCK_NOT_SUPPORTED = 0x8203;
constexpr XpResult XP_E_ABANDONED = 0x8204;
constexpr XpResult XP_E_JOIN_SELF = 0x8205;
constexpr XpResult XP_E_INVALID_HANDLE = 0x8206;

// Memory family.
constexpr XpResult XP_E_OUTOFMEMORY = 0x8401;

inline bool XpSucceeded(XpResult r) { return r == XP_S_OK; }
inline bool XpFailed(XpResult r) { return r != XP_S_OK; }

// Windows error numbers, by the table the rest of the system was written against.
XpResult XpWin32ErrorToResult(std::uint32_t win32Error);

// The C run-time table, applied to the calling thread's errno (Linux values, mapped by meaning).
XpResult XpErrnoToResult();
XpResult XpErrnoValueToResult(int err);

// Stand-in for GetLastError() after a failed system call: a Linux errno mapped to the result
// that the Windows error of the same meaning gives.
XpResult XpSystemErrorToResult(int err);
XpResult XpLastSystemErrorToResult();  // reads errno
