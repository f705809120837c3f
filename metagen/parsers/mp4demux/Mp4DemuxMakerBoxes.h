#pragma once

// The maker's own boxes: child lists of 'PROF', 'LICI' and 'USMT', profile
// entries, the 'MTDT' metadata and the 'MTSM' picture tables.

#include <cstdint>

#include "Mp4DemuxDescriptions.h"
#include "Mp4DemuxRecords.h"

struct Mp4DemuxMtdtEntry {
  uint32_t type;
  uint32_t languageFlag;
  uint16_t language;
  uint16_t encoding;
  uint32_t loaded;
  uint8_t* value;
  Mp4DemuxBoxLocation location;  // size is the value's size in both cases
  Mp4DemuxMtdtEntry* next;
};

struct Mp4DemuxMtdt {
  uint32_t count;
  Mp4DemuxMtdtEntry* first;
};

struct Mp4DemuxPictureRecord {
  uint32_t descriptionNumber;
  uint32_t dataOffset;
  uint32_t dataSize;
};

struct Mp4DemuxDataReference {
  uint32_t type;
  char* firstText;
  uint64_t firstLength;
  char* secondText;
  uint64_t secondLength;
};

struct Mp4DemuxPictureTable {
  uint32_t hasHeader;
  uint64_t creationTime;
  uint64_t modificationTime;
  uint32_t tableId;
  uint32_t hasReferences;
  uint32_t referenceCount;
  Mp4DemuxDataReference* references;
  Mp4DemuxSampleDescriptions* descriptions;
  uint32_t hasPictures;
  uint32_t pictureCount;
  Mp4DemuxPictureRecord* pictures;
  Mp4DemuxPictureTable* next;
};

struct Mp4DemuxMtsm {
  uint32_t count;
  Mp4DemuxPictureTable* first;
};

struct Mp4DemuxMtdtReference {
  uint32_t tableId;
  uint32_t pictureNumber;
};

uint32_t Mp4DemuxReadMakerChildren(Mp4DemuxContext* context, void* file, Mp4DemuxBoxLocation range, uint32_t maximum,
                                   Mp4DemuxMakerChild** list);
void Mp4DemuxFreeMakerChildren(Mp4DemuxContext* context, Mp4DemuxMakerChild* list);

// The n-th profile child of the type, its payload read (12, 44 or 36 bytes).
uint32_t Mp4DemuxReadProfile(Mp4DemuxMovie* movie, uint32_t type, uint32_t number, uint32_t values[10]);

uint32_t Mp4DemuxBuildMtdt(Mp4DemuxMovie* movie, uint32_t trackNumber, uint32_t inlineLimit, Mp4DemuxMtdt** mtdt);
void Mp4DemuxFreeMtdt(Mp4DemuxContext* context, Mp4DemuxMtdt* mtdt);
uint32_t Mp4DemuxFindMtdtEntry(const Mp4DemuxMtdt* mtdt, uint32_t number, const Mp4DemuxMtdtEntry** entry);
// Copies the value (loaded or read) into a new pool block; an empty value gives 512.
uint32_t Mp4DemuxLoadMtdtValue(Mp4DemuxMovie* movie, const Mp4DemuxMtdtEntry* entry, uint8_t** value, uint64_t* size);
uint32_t Mp4DemuxFindType10Entry(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t* number,
                                 const Mp4DemuxMtdtEntry** entry, uint32_t* value32, uint8_t* value8,
                                 uint16_t* value16);
uint32_t Mp4DemuxReadMtdtReference(Mp4DemuxMovie* movie, const Mp4DemuxMtdt* mtdt, uint32_t number, uint32_t index,
                                   Mp4DemuxMtdtReference* reference);

uint32_t Mp4DemuxBuildMtsm(Mp4DemuxMovie* movie, Mp4DemuxMtsm** mtsm);
void Mp4DemuxFreeMtsm(Mp4DemuxContext* context, Mp4DemuxMtsm* mtsm);
uint32_t Mp4DemuxFindPictureTable(const Mp4DemuxMtsm* mtsm, uint32_t number, const Mp4DemuxPictureTable** table);
