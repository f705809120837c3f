#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The engine: one request runs the promoters whose kind and extension match; each promoter emits
// rows of named, typed columns through the emit function.

inline constexpr uint32_t METAGEN_E_INVALIDARG = 0x80103F01;
inline constexpr uint32_t METAGEN_E_INVALIDDATA = 0x80103F02;
inline constexpr uint32_t METAGEN_E_MAINSTREAM = 0x80103F07;
inline constexpr uint32_t METAGEN_E_OUTOFMEMORY = 0x80103F17;
inline constexpr uint32_t METAGEN_E_BUSY = 0x80103F1E;
inline constexpr uint32_t METAGEN_E_CANCELLED = 0x80103F20;
inline constexpr uint32_t METAGEN_E_READ = 0x80103F21;
inline constexpr uint32_t METAGEN_E_OPEN = 0x80103F23;
inline constexpr uint32_t METAGEN_E_NOPROMOTER = 0x80103F26;
inline constexpr uint32_t METAGEN_E_NOPROMOTERID = 0x80103F27;
inline constexpr uint32_t METAGEN_E_UNSUPPORTED = 0x80103F2A;
inline constexpr uint32_t METAGEN_E_BADPATH = 0x80103F2B;

inline constexpr uint32_t METAGEN_KIND_MUSIC = 0x1;
inline constexpr uint32_t METAGEN_KIND_PHOTO = 0x10;
inline constexpr uint32_t METAGEN_KIND_VIDEO = 0x100;
inline constexpr uint32_t METAGEN_KIND_ALL = 0xFFFFFFFF;

enum MetaGenValueType : int32_t {
  METAGEN_VALUE_INTEGER = 1,
  METAGEN_VALUE_TEXT = 2,
  METAGEN_VALUE_BYTES = 3,
  METAGEN_VALUE_DATETIME = 4,
  METAGEN_VALUE_REAL = 5,
  METAGEN_VALUE_NULL = 6,
};

struct MetaGenColumn {
  uint8_t flag = 0;  // 1 on a row's key column
  int32_t valueType = METAGEN_VALUE_NULL;
  const char* name = nullptr;
  const void* data = nullptr;
  uint32_t dataSize = 0;
};

struct MetaGenContext;
struct MetaGenFileRecord;

// Emitters keep ownership of the table name, the array and the data; receivers copy what they keep.
using MetaGenEmitRow = uint32_t (*)(MetaGenContext* context, const char* table, const MetaGenColumn* columns,
                                    uint32_t count, uint32_t* reply);
using MetaGenCancelPoll = bool (*)(MetaGenContext* context);

using MetaGenItemList = std::vector<uint32_t>;
using MetaGenCancelCallback = bool (*)(uint32_t userData);
using MetaGenCompletionCallback = void (*)(uint32_t userData, uint8_t success, uint32_t reply);
using MetaGenItemCallback = void (*)(uint32_t userData, uint32_t itemNumber, MetaGenItemList* items, uint32_t reply);
using MetaGenItemResultCallback = void (*)(uint32_t userData, uint32_t itemNumber, MetaGenItemList* items,
                                           uint32_t outcome, uint32_t reply);

// An option is in force when its id is listed; its value is the one value of the block.
struct MetaGenOptions {
  const void* value = nullptr;
  uint32_t valueSize = 0;
  const uint32_t* ids = nullptr;
  uint32_t idCount = 0;
};

// The value of option id when it is in force and 4 bytes long.
bool MetaGenFindOption(const MetaGenOptions* options, uint32_t id, uint32_t* value);

struct MetaGenRequest {
  uint32_t userData = 0;
  uint32_t kindMask = METAGEN_KIND_ALL;
  const MetaGenOptions* options = nullptr;
  MetaGenCancelCallback cancelCallback = nullptr;
  MetaGenCompletionCallback completionCallback = nullptr;
  MetaGenItemCallback itemCallback = nullptr;
  MetaGenItemResultCallback itemResultCallback = nullptr;
  std::string genericTableName;  // empty: no generic file record
  std::string path;
  uint32_t promoterId = 0;  // 0: choose by extension
};

void MetaGenInitRequest(MetaGenRequest* request);

struct MetaGenOptionHolder {
  const MetaGenOptions* options = nullptr;  // the request's, during a run
  uint32_t reply = 0;                       // handed to the notification callbacks
};

struct MetaGenContext {
  MetaGenCancelCallback cancelCallback = nullptr;
  MetaGenCompletionCallback completionCallback = nullptr;
  MetaGenItemCallback itemCallback = nullptr;
  MetaGenItemResultCallback itemResultCallback = nullptr;
  uint8_t* flag = nullptr;
  MetaGenItemList* items = nullptr;
  uint32_t userData = 0;
  uint32_t kindMask = METAGEN_KIND_ALL;
  uint32_t* counter = nullptr;
  uint32_t* settings = nullptr;
  std::string genericTableName;
  uint32_t promoterId = 0;
  uint32_t runCount = 0;
  int32_t language = 1;
};

struct MetaGenFileRecord {
  MetaGenOptionHolder* optionHolder = nullptr;
  const MetaGenRequest* request = nullptr;
  const char* path = nullptr;
  int descriptor = -1;  // the open file, for positioned reads (pread); not to be closed
  uint32_t promoterId = 0;
};

struct MetaGenPromoterEntry {
  uint32_t (*init)(MetaGenContext* context, MetaGenFileRecord* file);
  uint32_t (*run)(MetaGenContext* context, MetaGenCancelPoll cancelPoll, MetaGenEmitRow emit, MetaGenFileRecord* file);
  uint32_t (*term)(MetaGenContext* context, MetaGenFileRecord* file);
};

// The init and term of promoters that need none.
uint32_t MetaGenNoOp(MetaGenContext* context, MetaGenFileRecord* file);

struct MetaGenPromoterDescriptor {
  uint32_t id = 0;
  const MetaGenPromoterEntry* entry = nullptr;  // null until the promoter is registered
  const char* name = nullptr;
  const char* const* extensions = nullptr;  // null-terminated, lower case, with the dot
  uint32_t kindMask = 0;
};

inline constexpr size_t kMetaGenPromoterCount = 9;
using MetaGenPromoterTable = std::array<MetaGenPromoterDescriptor, kMetaGenPromoterCount>;

// The process-wide registration table, in the order the rows are tried.
MetaGenPromoterTable& MetaGenGetPromoterTable();
// Connects a promoter to its row; returns the entry it replaces (null when none or no such id).
const MetaGenPromoterEntry* MetaGenRegisterPromoter(uint32_t id, const MetaGenPromoterEntry* entry);
// Connects every promoter built into the library; Initialize calls it.
void MetaGenRegisterBuiltInPromoters();

struct MetaGenEngine {
  std::unique_ptr<MetaGenContext> context;
  int32_t language = 1;
  std::unique_ptr<MetaGenOptionHolder> optionHolder;
  std::vector<const MetaGenPromoterDescriptor*> registrations;
  MetaGenEmitRow emit = nullptr;
  MetaGenCancelPoll cancelPoll = nullptr;
  uint32_t* settings = nullptr;  // the creator's 16-byte block
  uint32_t counter = 0;
  uint8_t* flag = nullptr;
};

enum MetaGenListState : uint32_t {
  METAGEN_LIST_IDLE = 1,
  METAGEN_LIST_RUNNING = 4,
  METAGEN_LIST_CREATING = 7,
  METAGEN_LIST_DESTROYING = 8,
};

struct MetaGenEngineList {
  std::vector<std::unique_ptr<MetaGenEngine>> engines;
  std::mutex mutex;  // orders the writes of the state word only
  uint32_t state = METAGEN_LIST_IDLE;
};

uint32_t MetaGenCreateEngine(MetaGenEngineList* list, uint32_t* settings, uint8_t* flag, MetaGenEngine** out);
uint32_t MetaGenRunEngine(MetaGenEngine* engine, const MetaGenRequest* request, MetaGenEngineList* list);
uint32_t MetaGenDestroyEngine(MetaGenEngineList* list, MetaGenEngine* engine);
void MetaGenDestroyAllEngines(MetaGenEngineList* list);

uint32_t MetaGenDispatch(const MetaGenRequest* request, MetaGenEngine* engine);
uint32_t MetaGenCheckPath(const std::string& path);
uint32_t MetaGenFindPromoterByExtension(const MetaGenRequest* request, MetaGenEngine* engine, MetaGenFileRecord* file);
uint32_t MetaGenFindPromoterById(const MetaGenRequest* request, MetaGenEngine* engine, MetaGenFileRecord* file);
uint32_t MetaGenRunPromoter(const MetaGenPromoterDescriptor* row, MetaGenEngine* engine, MetaGenFileRecord* file);
uint32_t MetaGenEmitFileRecord(const MetaGenRequest* request, MetaGenEngine* engine);
bool MetaGenIsCancelled(MetaGenContext* context);
