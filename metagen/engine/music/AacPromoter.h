#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MetaGenEngine.h"
#include "music/MusicInfoRecord.h"
#include "music/TjxId3v2Process.h"

// The music promoter for the MP4 family: a walk over the ISO base media box tree for the audio
// sample entry, the ES descriptor, the movie header, 3GPP asset boxes and the maker's ID3v2 frame
// boxes. A file with video is refused.

struct TjxMp4Box {
  uint64_t size = 0;
  char type[4] = {};
  uint8_t extendedType[16] = {};
  uint8_t version = 0;
  uint32_t flags = 0;
  uint32_t headerLength = 0;
  uint32_t consumed = 0;
  uint64_t start = 0;
  uint8_t largeSize = 0;

  bool Is(const char* name) const;
};

class Mp4Retriever : public PromoterCommonFileIF {
 public:
  Mp4Retriever() = default;
  virtual ~Mp4Retriever() = default;

  virtual bool ReadBoxHeader();
  virtual bool ReadFullBoxHeader();
  virtual bool SkipBox();
  virtual bool SeekToBoxEnd();
  virtual bool OnFtyp();
  virtual bool OnMoov();
  virtual bool OnMvhd();
  virtual bool OnTrak();
  virtual bool OnTkhd();
  virtual bool OnUdta();
  virtual bool OnMeta();
  virtual bool OnIlst();
  virtual bool OnMdia();
  virtual bool OnMdhd();
  virtual bool OnMinf();
  virtual bool OnMdat();
  virtual bool OnStbl();
  virtual bool OnStsd();
  virtual bool OnEsds();
  virtual bool OnHdlr();
  virtual bool OnUuid();
  virtual bool OnMakerFrameBox();
  virtual bool ReadAssetPayload(std::string* text);
  virtual bool OnAlbm();
  virtual bool OnYrrc();
  virtual bool OnFree();
  virtual bool OnUdtaChild();
  virtual void StoreAssetString(const uint8_t* payload, uint32_t size, std::string* text);
  virtual bool ParseDescriptors(const uint8_t* bytes, uint32_t length, uint32_t depth);
  virtual bool Reserved30() { return false; }
  virtual uint32_t Reserved31() { return 0; }

  bool averageBitRateKnown_ = false;
  uint32_t averageBitRate_ = 0;
  bool workingDurationKnown_ = false;
  uint64_t workingDuration_ = 0;
  TjxMp4Box box_;
  MusicInfoRecord record_;
  uint32_t resultFlags_ = 0;  // bit 1: the file has video
  uint32_t walkFlags_ = 0;

 protected:
  using ChildHandler = bool (Mp4Retriever::*)();
  struct ChildRoute {
    const char* type;
    ChildHandler handler;
  };
  // Walks a container's children; unrouted children are skipped (or all go to fallback).
  bool WalkContainer(const ChildRoute* routes, size_t routeCount, ChildHandler fallback = nullptr);
  bool ReadPayload(uint8_t* destination, uint32_t count);
  uint32_t Walk();
};

class AacPromoter : public Mp4Retriever {
 public:
  ~AacPromoter() override = default;
  bool OnMdat() override;
  bool OnMakerFrameBox() override;

  // 0 on success, non-zero on failure.
  uint32_t Parse(const std::string& path, MusicInfoRecord* record);

  TjxMp4Box mediaData_;
  bool mediaDataSeen_ = false;
  std::unique_ptr<TjxId3v2Process> id3_;
  std::string parsePath_;
};

inline constexpr uint32_t kMp4ResultVideo = 0x2;

uint32_t AacPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file);
