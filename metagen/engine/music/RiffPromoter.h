#pragma once

#include <cstdint>
#include <string>

#include "MetaGenEngine.h"
#include "music/MusicInfoRecord.h"

// The music promoter for ".wav" files: the "fmt " chunk, the "data" chunk and LIST/INFO texts,
// scanned in the first 50,000 and the last 5,000 bytes.
class RiffPromoter : public PromoterCommonFileIF {
 public:
  // 0 on success, non-zero on failure.
  uint32_t Parse(const std::string& path, MusicInfoRecord* record);

  uint32_t chunkFlags_ = 0;
  MusicInfoRecord record_;

 private:
  uint32_t Walk();
  // false when the walk must stop.
  bool ChunkLoop(uint64_t limit);
  void OnFmt();
  void OnList(uint64_t listEnd);
  bool OnInfoEntry(uint64_t listEnd);
  bool ReadLe16(uint16_t* value);
  bool ReadLe32(uint32_t* value);
};

uint32_t RiffPromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                         MetaGenFileRecord* file);
