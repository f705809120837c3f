/*
 * Defines the result codes that the updater's functions return as signed 32-bit values, so one
 * sign test separates success from failure. Besides the general codes, the values under 0x8004 are
 * grouped by their low digits, and DownloaderIsNetworkError sorts errors by those numeric ranges.
 * A code's number therefore also decides which message the user sees.
 */
#pragma once

#include <cstdint>

// The updater's results: HRESULT values, facility 4 for its own failures. Negative is failure.
using HRESULT = std::int32_t;

// The cast sets the sign: 0x80004005 becomes -2147467259, so tests such as "checked >= 0" treat it
// as failure. S_FALSE stays 1 and counts as success.
constexpr HRESULT MakeHresult(std::uint32_t code) { return static_cast<HRESULT>(code); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);

constexpr HRESULT DL_E_UNEXPECTED = MakeHresult(0x80048001);
constexpr HRESULT DL_E_NO_TEMP = MakeHresult(0x80048006);
// Values from 0x80048100 to 0x800481FF are reported as network errors, so a code added here gets
// the connectivity prompt.
constexpr HRESULT DL_E_HTTP_OTHER_ERROR = MakeHresult(0x80048101);
constexpr HRESULT DL_E_HTTP_REQUEST = MakeHresult(0x80048102);
constexpr HRESULT DL_E_HTTP_NO_STATUS = MakeHresult(0x80048103);
constexpr HRESULT DL_E_HTTP_STATUS = MakeHresult(0x80048104);
constexpr HRESULT DL_E_HTTP_404 = MakeHresult(0x80048105);
constexpr HRESULT DL_E_HTTP_500 = MakeHresult(0x80048106);
constexpr HRESULT DL_E_NO_LENGTH = MakeHresult(0x80048107);
constexpr HRESULT DL_E_CANCELLED = MakeHresult(0x80048108);
constexpr HRESULT DL_E_NO_CONTENT_TYPE = MakeHresult(0x80048109);
constexpr HRESULT DL_E_HTTP_READ = MakeHresult(0x8004810B);
constexpr HRESULT DL_E_TOO_LARGE = MakeHresult(0x8004810C);
constexpr HRESULT DL_E_CREATE_TARGET = MakeHresult(0x80048209);
constexpr HRESULT DL_E_WRITE_TARGET = MakeHresult(0x8004820B);
constexpr HRESULT DL_E_SIZE_TARGET = MakeHresult(0x8004820C);
constexpr HRESULT DL_E_BAD_URL = MakeHresult(0x80048702);
constexpr HRESULT DL_E_FILE_OPEN = MakeHresult(0x80048704);
constexpr HRESULT DL_E_FILE_READ = MakeHresult(0x80048705);
constexpr HRESULT DL_E_INTERNET_FIRST = MakeHresult(0x80048B01);
constexpr HRESULT DL_E_INTERNET_TIMEOUT = MakeHresult(0x80048B02);
constexpr HRESULT DL_E_OWN_PATH = MakeHresult(0x8004600A);
constexpr HRESULT DL_E_SIGNATURE = MakeHresult(0x8004600C);
// The installer the manifest names cannot be started on this system.
constexpr HRESULT DL_E_INSTALLER_FOREIGN = MakeHresult(0x8004600E);
