#pragma once

#include <cstdint>
#include <string>

#include "MetaGenEngine.h"
#include "music/MusicInfoRecord.h"

// The music promoter for ".mp3" files: ID3v2 or ID3v1 tags and the first MPEG audio frame.

uint32_t Mp3PromoterRun(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit,
                        MetaGenFileRecord* file);
uint32_t Mp3ParseFile(const std::string& path, MusicInfoRecord* record, MusicInfoRecord* work);
// Trailer mode: 0 unknown, 1 no ID3v1 tag, 2 an ID3v1 tag at the end.
uint32_t Mp3ReadAudioHeader(PromoterCommonFileIF* file, MusicInfoRecord* record, uint64_t start, int trailerMode);
void Id3v1Parse(const uint8_t* tag, MusicInfoRecord* record);
