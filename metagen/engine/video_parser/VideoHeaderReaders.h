#pragma once

// Bit-exact readers of the codec headers the profiler needs: H.264 SPS, PPS and
// frame-packing payload, the AAC AudioSpecificConfig and the start of an MPEG-4
// Visual decoder configuration. Each returns 0, or -1 when the data ends early or
// a value breaks a limit; what was read before stays in the output.

#include <cstdint>

namespace video_parser {

struct VideoBitReader {
  const uint8_t* data = nullptr;
  uint8_t current = 0;
  uint32_t consumed = 0;    // bits of the current byte
  uint32_t byteNumber = 0;  // 1-based
  uint32_t length = 0;
};

int VideoBitReaderInit(VideoBitReader* reader, const uint8_t* bytes, uint32_t size);
int VideoBitReaderRead(VideoBitReader* reader, uint32_t n, void* out, uint32_t width);
int VideoBitReaderUe(VideoBitReader* reader, uint32_t* out);
int VideoBitReaderSe(VideoBitReader* reader, int32_t* out);
int VideoBitReaderUe8(VideoBitReader* reader, uint8_t* out);
uint32_t VideoBitReaderBitsLeft(const VideoBitReader* reader);

struct VideoSpsInfo {
  uint8_t nalRefIdc, nalUnitType, profileIdc, constraintSet0, constraintSet1, constraintSet2, levelIdc;
  uint8_t seqParameterSetId, chromaFormatIdc;
  uint32_t picWidthInMbsMinus1, picHeightInMapUnitsMinus1;
  uint8_t frameMbsOnly, frameCropping;
  uint32_t cropLeft, cropRight, cropTop, cropBottom;
  uint8_t vuiPresent;
};

struct VideoPpsInfo {
  uint8_t nalRefIdc, nalUnitType, picParameterSetId, seqParameterSetId, entropyCodingMode;
  uint8_t bottomFieldPicOrder, numSliceGroupsMinus1, sliceGroupMapType;
  uint8_t numRefIdxL0Minus1, numRefIdxL1Minus1, weightedPred, weightedBipredIdc;
  int32_t picInitQpMinus26, picInitQsMinus26, chromaQpIndexOffset;
  uint8_t deblockingFilterControl, constrainedIntraPred, redundantPicCnt;
};

struct VideoFramePackingInfo {
  uint32_t id;
  uint8_t cancel, type, quincunx, contentInterpretation;
  uint8_t flags[6];
  uint8_t grid[4];
  uint8_t reserved;
  uint32_t repetitionPeriod;
  uint8_t extension;
};

struct VideoAacConfig {
  uint8_t audioObjectType;
  uint8_t samplingFrequencyIndex;
  uint32_t samplingFrequency;
  uint8_t channelConfiguration;
  uint8_t pceChannelTotal;
  uint8_t sbrPresent;
  uint8_t extensionFrequencyIndex;
  uint32_t extensionFrequency;
  uint8_t frameLengthFlag, dependsOnCoreCoder;
  uint16_t coreCoderDelay;
  uint8_t extensionFlag, extensionFlag3;
};

struct VideoVisualProfile {
  uint8_t profileAndLevel;
};

int VideoReadSps(uint32_t size, const uint8_t* bytes, VideoSpsInfo* out);
int VideoReadPps(uint32_t size, VideoPpsInfo* out, const uint8_t* bytes);
int VideoReadFramePacking(VideoFramePackingInfo* out, const uint8_t* bytes, uint32_t size);
int VideoReadAacConfig(uint32_t size, const uint8_t* bytes, VideoAacConfig* out);
int VideoReadVisualProfile(uint32_t size, const uint8_t* bytes, VideoVisualProfile* out);

}  // namespace video_parser
