#pragma once

// The record GetMetadata returns. The main program reads it directly, so this layout is an
// interface: fields in this order, each aligned to its own width. Every record starts zero-filled.

#include <cstddef>
#include <cstdint>

// A text block holds its bytes and one zero byte, and size counts that zero byte. A sort key block
// holds the key and size is its length.
struct MetadataText {
  uint8_t* data;
  int32_t size;
  uint8_t present;
};

struct MetadataInt32 {
  int32_t value;
  uint8_t present;
};

struct MetadataInt64 {
  int64_t value;
  uint8_t present;
};

struct MetadataMusicRecord {
  MetadataText album_name;
  MetadataText album_name_key1;
  MetadataText album_name_key2;
  MetadataText artist;
  MetadataText artist_key1;
  MetadataText artist_key2;
  MetadataText album_artist;
  MetadataText album_artist_key1;
  MetadataText album_artist_key2;
  MetadataText genre;
  MetadataText genre_key1;
  MetadataText genre_key2;
  MetadataInt32 container_type;
  MetadataInt32 codec_type;
  MetadataInt32 track_num;
  MetadataInt32 bitrate;
  MetadataInt64 duration;
};

struct MetadataPhotoRecord {
  MetadataInt32 codec_type;
  MetadataInt32 orientation_type;
  MetadataInt32 width;
  MetadataInt32 height;
  MetadataInt64 rep_image_offset;
  MetadataInt64 rep_image_size;
};

struct MetadataVideoRecord {
  MetadataInt32 width;
  MetadataInt32 height;
  MetadataInt32 container_type;
  MetadataInt32 video_codec_type;
  MetadataInt32 audio_codec_type;
  MetadataInt32 parental_level;
  MetadataInt32 video_bitrate;
  MetadataInt32 audio_bitrate;
  MetadataInt64 duration;
  MetadataText description;
  MetadataText copyright;
  MetadataInt32 orientation_type;
  MetadataText tarq_movie_profile;
};

struct MetadataIconRecord {
  MetadataText path;
  MetadataInt64 offset;
  MetadataInt64 size;
  MetadataInt32 width;
  MetadataInt32 height;
  MetadataInt32 codec_type;
  MetadataInt32 orientation_type;
};

struct MetadataResult {
  MetadataText date_format;  // its present flag is never set
  MetadataText title;
  MetadataText created_time;
  MetadataText released_date;
  MetadataInt64 size;
  MetadataInt32 status;
  MetadataMusicRecord* music;
  MetadataPhotoRecord* photo;
  MetadataVideoRecord* video;
  MetadataIconRecord* icon;
};

static_assert(sizeof(MetadataText) == 16 && sizeof(MetadataInt32) == 8 && sizeof(MetadataInt64) == 16);
static_assert(offsetof(MetadataResult, size) == 64 && offsetof(MetadataResult, status) == 80 &&
              offsetof(MetadataResult, music) == 88 && sizeof(MetadataResult) == 120);
static_assert(offsetof(MetadataMusicRecord, duration) == 224 && sizeof(MetadataMusicRecord) == 240);
static_assert(offsetof(MetadataVideoRecord, duration) == 64 && sizeof(MetadataVideoRecord) == 136);
