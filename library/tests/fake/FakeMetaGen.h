#pragma once

// A stand-in for libQLNMetaGen.so with the same eight exports, whose metadata answers come from
// the test, and which counts its calls and notices two calls running at once.

#include <cstdint>

#include "MetadataResult.h"

struct FakeMetaGenCounters {
  int initializeCalls;
  int lastLanguageKey;
  int uninitializeCalls;
  int getMetadataCalls;
  int releaseMetadataCalls;
  int sortKeyCalls;
  int outstandingKeys;
  int informersAlive;
  int overlaps;  // calls that began while another call was inside the library
};

extern "C" {
// Answers GetMetadata; the record stays the test's (ReleaseMetadata frees nothing).
using FakeMetaGenResponder = int (*)(const char* path, int kind, MetadataResult** result);
using FakeMetaGenSetResponderFn = void (*)(FakeMetaGenResponder responder);
using FakeMetaGenGetCountersFn = void (*)(FakeMetaGenCounters* counters);
using FakeMetaGenResetFn = void (*)();
}

// Keys the fake makes: the option byte, then the text's bytes.
