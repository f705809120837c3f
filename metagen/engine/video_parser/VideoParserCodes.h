#pragma once

#include <cstdint>

// Result codes of the video parser library; 0 is success.
namespace video_parser {

inline constexpr uint32_t VP_E_INVALIDARG = 0x80103C01;
inline constexpr uint32_t VP_E_NOSOURCE = 0x80103C02;
inline constexpr uint32_t VP_E_DETAILS = 0x80103C03;
inline constexpr uint32_t VP_E_NOTFOUND = 0x80103C04;
inline constexpr uint32_t VP_E_NOTSUPPORTED = 0x80103C05;
inline constexpr uint32_t VP_E_WRITE = 0x80103C06;
inline constexpr uint32_t VP_E_OUTOFMEMORY = 0x80103C07;
inline constexpr uint32_t VP_E_FILE = 0x80103C08;
inline constexpr uint32_t VP_E_BUFFER = 0x80103C0A;
inline constexpr uint32_t VP_E_NOTOPEN = 0x80103C12;

// Demuxer code -> library code.
uint32_t VideoParserMapDemuxError(uint32_t code);

}  // namespace video_parser
