/*
 * Turns MTP containers into MTP/IP packet headers and back, and produces the trace lines for both
 * MTP/IP and USB framing. An outgoing MTP/IP container gets its type, code, transaction id and
 * parameters first, then MtpIpWritePacket lays them out in the order that GetHeaderLength has
 * counted. An incoming packet is read in two steps: the 8-byte prefix sets the length and packet
 * type, and the body reader relies on that type to choose the fields. Fields pass through
 * little-endian cursor helpers that check the space left before they move. The containers hold a
 * plain stream pointer, and payload bytes are neither read nor written here.
 */
#include "MtpContainer.h"

#include <cstring>

namespace {

// Pairs a 16-bit code with a string literal, so MtpCodeName can hand out the pointer without
// copying or freeing anything.
struct CodeName {
  std::uint16_t code;
  const char* name;
};

// 158 codes: standard operations, responses and events, then the vendor's.
constexpr CodeName kCodeNames[] = {
    {0x1001, "OPERATION_CODE_GET_DEVICE_INFO"},
    {0x1002, "OPERATION_CODE_OPEN_SESSION"},
    {0x1003, "OPERATION_CODE_CLOSE_SESSION"},
    {0x1004, "OPERATION_CODE_GET_STORAGE_IDS"},
    {0x1005, "OPERATION_CODE_GET_STORAGE_INFO"},
    {0x1007, "OPERATION_CODE_GET_OBJECT_HANDLES"},
    {0x1008, "OPERATION_CODE_GET_OBJECT_INFO"},
    {0x1009, "OPERATION_CODE_GET_OBJECT"},
    {0x100C, "OPERATION_CODE_SEND_OBJECT_INFO"},
    {0x100D, "OPERATION_CODE_SEND_OBJECT"},
    {0x101B, "OPERATION_CODE_GET_PARTIAL_OBJECT"},
    {0x9803, "OPERATION_CODE_GET_OBJECT_PROP_VALUE"},
    {0x2000, "RESPONSE_CODE_UNDEFINED"},
    {0x2001, "RESPONSE_CODE_OK"},
    {0x2002, "RESPONSE_CODE_GENERAL_ERROR"},
    {0x2003, "RESPONSE_CODE_SESSION_NOT_OPEN"},
    {0x2004, "RESPONSE_CODE_INVALID_TRANSACTION_ID"},
    {0x2005, "RESPONSE_CODE_OPERATION_NOT_SUPPORTED"},
    {0x2006, "RESPONSE_CODE_PARAMETER_NOT_SUPPORTED"},
    {0x2007, "RESPONSE_CODE_INCOMPLETE_TRANSFER"},
    {0x2008, "RESPONSE_CODE_INVALID_STORAGE_ID"},
    {0x2009, "RESPONSE_CODE_INVALID_OBJECT_HANDLE"},
    {0x200A, "RESPONSE_CODE_DEVICE_PROP_NOT_SUPPERTED"},
    {0x200B, "RESPONSE_CODE_INVALID_OBJECT_FORMAT_CODE"},
    {0x200C, "RESPONSE_CODE_STORE_FULL"},
    {0x200D, "RESPONSE_CODE_OBJECT_WRITE_PROTECTED"},
    {0x200E, "RESPONSE_CODE_STORE_READ_ONLY"},
    {0x200F, "RESPONSE_CODE_ACCESS_DENIED"},
    {0x2010, "RESPONSE_CODE_NO_THUMBNAIL_PRESENT"},
    {0x2011, "RESPONSE_CODE_SELF_TEST_FAILED"},
    {0x2012, "RESPONSE_CODE_PARTIAL_DELETION"},
    {0x2013, "RESPONSE_CODE_STORE_NOT_AVAILABLE"},
    {0x2014, "RESPONSE_CODE_SPEC_BY_FORMAT_UNSUPPORTED"},
    {0x2015, "RESPONSE_CODE_NO_VALID_OBJECT_INFO"},
    {0x2016, "RESPONSE_CODE_INVALID_CODE_FORMAT"},
    {0x2017, "RESPONSE_CODE_UNKNOWN_VENDOR_CODE"},
    {0x2018, "RESPONSE_CODE_CAPTURE_ALREADY_TERMINATED"},
    {0x2019, "RESPONSE_CODE_DEVICE_BUSY"},
    {0x201A, "RESPONSE_CODE_PARENT_OBJECT"},
    {0x201B, "RESPONSE_CODE_INVALID_DEVICE_PROP_FORMAT"},
    {0x201C, "RESPONSE_CODE_INVALID_DEVICE_PROP_VALUE"},
    {0x201D, "RESPONSE_CODE_INVALID_PARAMETER"},
    {0x201E, "RESPONSE_CODE_SESSION_ALREADY_OPEN"},
    {0x201F, "RESPONSE_CODE_TRANSACTION_CANCELLED"},
    {0x2020, "RESPONSE_CODE_SPEC_OF_DEST_UNSUPPORTED"},
    {0xA801, "RESPONSE_CODE_INVALIDE_OBJECT_PROP_CODE"},
    {0xA802, "RESPONSE_CODE_INVALIDE_OBJECT_PROP_FORMAT"},
    {0xA803, "RESPONSE_CODE_INVALIDE_OBJECT_PROP_VALUE"},
    {0xA804, "RESPONSE_CODE_INVALIDE_OBJECT_RERERENCE"},
    {0xA805, "RESPONSE_CODE_GROUP_NOT_SUPPORTED"},
    {0xA806, "RESPONSE_CODE_INVALID_DATASET"},
    {0xA807, "RESPONSE_CODE_SPEC_BY_GROUP_UNSUPPORTED"},
    {0xA808, "RESPONSE_CODE_SPEC_BY_DEPTH_UNSUPPORTED"},
    {0xA809, "RESPONSE_CODE_OBJECT_TOO_LARGE"},
    {0xA80A, "RESPONSE_CODE_OBJECT_PROP_NOT_SUPPORTED"},
    {0x4000, "EVENT_CODE_UNDEFINED"},
    {0x4001, "EVENT_CODE_CANCEL_TRANSACTION"},
    {0x9511, "OPERATION_CODE_GET_TARQ_INFORMATION"},
    {0x9513, "OPERATION_CODE_SEND_NUM_OF_OBJECT"},
    {0x9514, "OPERATION_CODE_GET_BROWSE_INFO"},
    {0x9515, "OPERATION_CODE_SEND_OBJECT_METADATA"},
    {0x9516, "OPERATION_CODE_SEND_OBJECT_THUMBNAIL"},
    {0x9517, "OPERATION_CODE_SEND_OBJECT_FOR_PREVIEW"},
    {0x9518, "OPERATION_CODE_REPORT_RESULT"},
    {0x9519, "OPERATION_CODE_ADD_OBJECT_METADATA"},
    {0x951A, "OPERATION_CODE_DELETE_OBJECT_METADATA"},
    {0x951C, "OPERATION_CODE_SEND_INITIATOR_INFO"},
    {0x951D, "OPERATION_CODE_GET_FS_OPERATION"},
    {0x951F, "OPERATION_CODE_GET_URL"},
    {0x9520, "OPERATION_CODE_SEND_HTTP_OBJECT_FROM_URL"},
    {0x9523, "OPERATION_CODE_SEND_SETTING_INFO"},
    {0x9524, "OPERATION_CODE_GET_SETTING_INFO"},
    {0x9528, "OPERATION_CODE_GET_OBJECT_STATUS_REQUEST"},
    {0x9529, "OPERATION_CODE_SEND_HTTP_OBJECT_PROP_FROM_URL"},
    {0x952A, "OPERATION_CODE_SEND_HOST_STATUS"},
    {0x952B, "OPERATION_CODE_GET_PART_OF_OBJECT_REQUEST"},
    {0x952C, "OPERATION_CODE_SEND_PART_OF_OBJECT"},
    {0x952E, "OPERATION_CODE_GET_OPERATE_OBJECT_REQUEST"},
    {0x952F, "OPERATION_CODE_GET_PART_OF_OBJECT"},
    {0x9533, "OPERATION_CODE_SEND_STORAGE_SIZE"},
    {0x9534, "OPERATION_CODE_GET_TREAT_OBJECT_REQUEST"},
    {0x9535, "OPERATION_CODE_SEND_COPY_CONFIRMATION_INFO"},
    {0x9536, "OPERATION_CODE_GET_OBJECT_METADATA_ITEMS_RQUEST"},
    {0x9537, "OPERATION_CODE_GET_COPY_CONFIRMATION_INFO_REQUEST"},
    {0x9538, "OPERATION_CODE_KEEP_ALIVE"},
    {0x953B, "OPERATION_CODE_GET_CAPABILITY_INFO"},
    {0x953C, "OPERATION_CODE_SEND_CAPABILItY_INFO"},
    {0x953D, "OPERATION_CODE_GET_SEARCH_INFO"},
    {0x953E, "OPERATION_CODE_GET_HANDOVER_INFO"},
    {0xA001, "RESPONSE_CODE_TARQ_INVALID_CONTEXT"},
    {0xA002, "RESPONSE_CODE_TARQ_NOT_READY"},
    {0xA003, "RESPONSE_CODE_TARQ_INVALID_OHFI"},
    {0xA004, "RESPONSE_CODE_TARQ_INVALID_DATA"},
    {0xA005, "RESPONSE_CODE_TARQ_TOO_LARGE_DATA"},
    {0xA006, "RESPONSE_CODE_TARQ_INVALID_RESULT_CODE"},
    {0xA007, "RESPONSE_CODE_TARQ_NO_MEMORY"},
    {0xA008, "RESPONSE_CODE_TARQ_CANT_ACCESS_SERVER"},
    {0xA009, "RESPONSE_CODE_TARQ_CANT_READ_INFO"},
    {0xA00A, "RESPONSE_CODE_TARQ_NOT_EXIST_OBJECT"},
    {0xA00B, "RESPONSE_CODE_TARQ_INVALID_PROTOCOL_VERSION"},
    {0xA00C, "RESPONSE_CODE_TARQ_INVALID_APP_VERSION"},
    {0xA00D, "RESPONSE_CODE_TARQ_DISCONNECT_NETWORK"},
    {0xA00E, "RESPONSE_CODE_TARQ_NOT_EXIST_OPERATION"},
    {0xA00F, "RESPONSE_CODE_TARQ_CANT_CANCEL_OPERATION"},
    {0xA010, "RESPONSE_CODE_TARQ_TIMEOUT_SERVER"},
    {0xA011, "RESPONSE_CODE_TARQ_ALREADY_FINISH"},
    {0xA012, "RESPONSE_CODE_TARQ_INVALID_PERMISSION"},
    {0xA013, "RESPONSE_CODE_TARQ_BUSY_OBJECT"},
    {0xA014, "RESPONSE_CODE_TARQ_LOCKED_OBJECT"},
    {0xA015, "RESPONSE_CODE_TARQ_NOT_CONNECTED_NET"},
    {0xA016, "RESPONSE_CODE_TARQ_NOT_ACCESS_SERVER"},
    {0xA017, "RESPONSE_CODE_TARQ_UNDER_MAINTENANCE"},
    {0xA018, "RESPONSE_CODE_TARQ_FAILED_DOWNLOAD"},
    {0xA019, "RESPONSE_CODE_TARQ_NOT_SUPPORT_PROPERTY"},
    {0xA01A, "RESPONSE_CODE_TARQ_OVER_END"},
    {0xA01B, "RESPONSE_CODE_TARQ_CANT_ACCESS_DB"},
    {0xA01C, "RESPONSE_CODE_TARQ_RECONSTRUCTING_DB"},
    {0xA01D, "RESPONSE_CODE_TARQ_INVALID_CHARACTOR"},
    {0xA01E, "RESPONSE_CODE_TARQ_LONG_STRING"},
    {0xA01F, "RESPONSE_CODE_TARQ_FAILED_OPERATE_OBJECT"},
    {0xA020, "RESPONSE_CODE_TARQ_CANCELED"},
    {0xA021, "RESPONSE_CODE_TARQ_INVALID_ACCOUNT_INFO"},
    {0xA022, "RESPONSE_CODE_TARQ_SAME_OBJECT"},
    {0xA023, "RESPONSE_CODE_TARQ_DIFFERENT_OBJECT"},
    {0xA024, "RESPONSE_CODE_TARQ_INVALID_METADATA_ITEM"},
    {0xA025, "RESPONSE_CODE_TARQ_SAME_OHFI"},
    {0xA027, "RESPONSE_CODE_TARQ_FOLDER_WRITEPROTECTED"},
    {0xA029, "RESPONSE_CODE_TARQ_KV_ERROR"},
    {0xC101, "EVENT_CODE_GET_BACKUP_SYSTEM"},
    {0xC102, "EVENT_CODE_RESTORE_SYSTEM"},
    {0xC103, "EVENT_CODE_GET_ACCOUNT_INFO"},
    {0xC104, "EVENT_CODE_SEND_NUM_OF_OBJECT"},
    {0xC105, "EVENT_CODE_SEND_OBJECT_METADATA"},
    {0xC106, "EVENT_CODE_SEND_OBJECT_FOR_PREVIEW"},
    {0xC107, "EVENT_CODE_SEND_OBJECT"},
    {0xC108, "EVENT_CODE_CANCEL"},
    {0xC109, "EVENT_CODE_GET_OBJECT"},
    {0xC10A, "EVENT_CODE_GET_FS_OPERATION"},
    {0xC10B, "EVENT_CODE_SEND_HTTP_OBJECT_FROM_URL"},
    {0xC10D, "EVENT_CODE_SEND_SETTING_INFO"},
    {0xC10F, "EVENT_CODE_SEND_OBJECT_STATUS"},
    {0xC110, "EVENT_CODE_GET_OBJECT_THUMBNAIL"},
    {0xC111, "EVENT_CODE_DELETE_OBJECT"},
    {0xC112, "EVENT_CODE_GET_SETTING_INFO"},
    {0xC113, "EVENT_CODE_SEND_HTTP_OBJECT_PROP_FROM_URL"},
    {0xC115, "EVENT_CODE_SEND_PART_OF_OBJECT"},
    {0xC117, "EVENT_CODE_OPERATE_OBJECT"},
    {0xC118, "EVENT_CODE_GET_PART_OF_OBJECT"},
    {0xC119, "EVENT_CODE_SEND_STORAGE_SIZE"},
    {0xC120, "EVENT_CODE_CHECK_EXISTANCE"},
    {0xC121, "EVENT_CODE_SEND_THIS_OBJECT_METADATA"},
    {0xC122, "EVENT_CODE_GET_TREAT_OBJECT"},
    {0xC123, "EVENT_CODE_SEND_COPY_CONFIRMATION_INFO"},
    {0xC124, "EVENT_CODE_SEND_OBJECT_METADATA_ITEMS"},
    {0xC125, "EVENT_CODE_SEND_KV_ACCOUNT_INFO"},
    {0xC126, "EVENT_CODE_TERMINATE"},
    {0xC129, "EVENT_CODE_SEARCH"},
    {0xC12A, "EVENT_CODE_HANDOVER"},
};

// The names are indexed by packet type minus one, so their order has to follow MtpIpPacketType:
// type 6 reads names[5], the operation request. A packet type added to the enum needs its name at
// the same place here and a new upper bound below.
const char* PacketTypeName(std::uint32_t packetType) {
  static const char* const names[] = {"MTPIP_INIT_COMMAND_REQUEST",
                                      "MTPIP_INIT_COMMAND_ACK",
                                      "MTPIP_INIT_EVENT_REQUEST",
                                      "MTPIP_INIT_EVENT_ACK",
                                      "MTPIP_INIT_FAIL",
                                      "MTPIP_OPERATION_REQUEST",
                                      "MTPIP_OPERATION_RESPONSE",
                                      "MTPIP_EVENT",
                                      "MTPIP_START_DATA",
                                      "MTPIP_DATA",
                                      "MTPIP_CANCEL",
                                      "MTPIP_END_DATA",
                                      "MTPIP_PROBE_REQUEST",
                                      "MTPIP_PROBE_RESPONSE"};
  // Type 0 has to be ruled out before the subtraction, because 0 - 1 would wrap to a huge unsigned
  // index.
  return packetType >= 1 && packetType <= 14 ? names[packetType - 1] : "MTPIP_UNKNOWN";
}

// Builds the value byte by byte, lowest byte first, so the result does not depend on the host's
// byte order or on the alignment of the data. The bytes 34 12 read as a 16-bit value give 0x1234.
// On a short buffer neither the cursor nor the output changes. A null output pointer skips the
// field but still moves the cursor.
template <typename T>
XpResult ReadLittle(MtpReadCursor& cursor, T* value) {
  if (!cursor.data || cursor.remaining < sizeof(T)) return MTP_E_SHORT;
  T result = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) result |= static_cast<T>(static_cast<T>(cursor.data[i]) << (8 * i));
  cursor.data += sizeof(T);
  cursor.remaining -= sizeof(T);
  if (value) *value = result;
  return XP_S_OK;
}

// Mirror of ReadLittle: the lowest byte goes out first, so 0x1234 is stored as 34 12. The space is
// checked for the whole field, so a value is never written in part.
template <typename T>
XpResult WriteLittle(MtpWriteCursor& cursor, T value) {
  if (!cursor.data || cursor.remaining < sizeof(T)) return MTP_E_SHORT;
  for (std::size_t i = 0; i < sizeof(T); ++i) cursor.data[i] = static_cast<std::uint8_t>(value >> (8 * i));
  cursor.data += sizeof(T);
  cursor.remaining -= sizeof(T);
  return XP_S_OK;
}

// Reads a 32-bit element count and then that many elements. They are appended, so a vector that
// already has content keeps it. If the count is too large for the data, the cursor has already
// moved past the count, and the caller should not go on reading from it.
template <typename T>
XpResult ReadArray(MtpReadCursor& cursor, std::vector<T>* values) {
  std::uint32_t count = 0;
  if (XpResult r = ReadLittle(cursor, &count)) return r;
  // Checked before anything is allocated: the count comes from the peer.
  if (cursor.remaining / sizeof(T) < count) return MTP_E_SHORT;
  // The division above also avoids a product that could overflow. With 10 bytes left and 4-byte
  // elements, 10 / 4 = 2, so a count of 3 is refused. From here on the element reads cannot run
  // short, which is why their results are not looked at.
  if (values) values->reserve(values->size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    T value = 0;
    ReadLittle(cursor, &value);
    if (values) values->push_back(value);
  }
  return XP_S_OK;
}

// The space for the count and the elements is checked in one go, so an array that does not fit
// leaves the buffer and the cursor as they were. Three 16-bit values need 4 + 3 * 2 = 10 bytes. An
// empty vector still writes its zero count.
template <typename T>
XpResult WriteArray(MtpWriteCursor& cursor, const std::vector<T>& values) {
  if (cursor.remaining < 4 + values.size() * sizeof(T)) return MTP_E_SHORT;
  WriteLittle(cursor, static_cast<std::uint32_t>(values.size()));
  for (T value : values) WriteLittle(cursor, value);
  return XP_S_OK;
}

// Goes through the virtual GetParamCount, so a container whose kind has no parameters adds nothing
// to the line, even if values are still stored in it.
void AppendParams(XpStringA& line, const MtpContainer& container) {
  for (std::uint32_t i = 0; i < container.GetParamCount(); ++i) {
    std::uint32_t value = 0;
    container.GetParam(i, &value);
    line.AppendFormat("param[%d]:%08X ", static_cast<int>(i), value);
  }
}

}  // namespace

// The cast selects the protected const copy constructor; without it this constructor would
// delegate to itself. Clearing the source's stream afterwards leaves one holder of the pointer.
// Copying an MtpIpContainer takes the const path instead, so there both copies keep the same
// stream.
MtpContainer::MtpContainer(MtpContainer& other) : MtpContainer(static_cast<const MtpContainer&>(other)) {
  other.stream_ = nullptr;
}

// The type, code, length, stream and data direction survive a reset. The old parameter values stay
// in the array, but with a count of 0 GetParam no longer reaches them.
void MtpContainer::Reset() {
  transactionId_ = 0;
  paramCount_ = 0;
}

// A data container has no parameters, whatever the stored count says. MtpIpContainer overrides
// this and decides by packet type instead.
std::uint32_t MtpContainer::GetParamCount() const { return type_ == MTP_CONTAINER_DATA ? 0 : paramCount_; }

// The index is checked against the virtual count, not the array size, so a data container refuses
// index 0 too. A null value pointer merely tests whether the index exists.
XpResult MtpContainer::GetParam(std::uint32_t index, std::uint32_t* value) const {
  if (index >= GetParamCount()) return MTP_E_INVALIDARG;
  if (value) *value = params_[index];
  return XP_S_OK;
}

// The limit depends on the container type: 3 for events, none for data, 5 for the rest. A refused
// value changes neither the count nor the length. Since type_ decides, it has to be set before
// parameters are added.
XpResult MtpContainer::AddParam(std::uint32_t value) {
  const std::uint32_t limit = type_ == MTP_CONTAINER_EVENT  ? MTP_MAX_EVENT_PARAMS
                              : type_ == MTP_CONTAINER_DATA ? 0
                                                            : MTP_MAX_PARAMS;
  if (paramCount_ >= limit) return MTP_E_INVALIDARG;
  params_[paramCount_++] = value;
  // Keeps length_ in step with the header: a fresh MTP/IP command has 18 bytes, and 26 after two
  // parameters. ClearParams does not take these bytes back, so code that clears and refills must
  // set the length itself.
  length_ += 4;
  return XP_S_OK;
}

// The packet type has to be chosen before the reset, because Reset derives length_ from it: 18 for
// a command, 20 for data, 14 for a response or an event. An unlisted container type leaves packet
// type 0, whose header length is 8.
MtpIpContainer::MtpIpContainer(std::uint32_t containerType) {
  type_ = containerType;
  switch (containerType) {
    case MTP_CONTAINER_COMMAND: packetType_ = MTPIP_OPERATION_REQUEST; break;
    case MTP_CONTAINER_DATA: packetType_ = MTPIP_START_DATA; break;
    case MTP_CONTAINER_RESPONSE: packetType_ = MTPIP_OPERATION_RESPONSE; break;
    case MTP_CONTAINER_EVENT: packetType_ = MTPIP_EVENT; break;
    default: break;
  }
  MtpIpContainer::Reset();
}

// The empty tag type tells this constructor apart from the one above, since both take a 32-bit
// number. It suits packets without a container type of their own, such as the init requests. The
// type stays command whatever packet type is given; SetPacketType is the call that maps one to the
// other.
MtpIpContainer::MtpIpContainer(FromPacketType, std::uint32_t packetType) {
  type_ = MTP_CONTAINER_COMMAND;
  packetType_ = packetType;
  MtpIpContainer::Reset();
}

// Restores the per-transaction and handshake fields but keeps the packet type, code and stream.
// The total data length and the data phase info go back to 0 even when a stream is attached, so
// AttachStream and SetDataOutPhase belong after a reset.
void MtpIpContainer::Reset() {
  MtpContainer::Reset();
  totalDataLength_ = 0;
  dataPhaseInfo_ = 0;
  connectionNumber_ = 0;
  reason_ = 0;
  guid_.Empty();
  friendlyName_.Empty();
  protocolVersion_ = 0x00010000;
  // Comes last because the header length counts the parameters, which the base reset has just
  // dropped.
  length_ = GetHeaderLength();
}

// Operation requests, responses and events are the packet types that end in parameters.
// GetHeaderLength and the packet writer both rely on this count, so the announced length and the
// written bytes agree.
std::uint32_t MtpIpContainer::GetParamCount() const {
  switch (packetType_) {
    case MTPIP_OPERATION_REQUEST:
    case MTPIP_OPERATION_RESPONSE:
    case MTPIP_EVENT: return paramCount_;
    default: return 0;
  }
}

// The size is taken once, at this moment, and becomes the total announced by the start-data
// packet. A stream that grows later has to be attached again. Null detaches the stream and sets
// the total to 0.
void MtpIpContainer::AttachStream(IXpStream* stream) {
  stream_ = stream;
  totalDataLength_ = stream ? static_cast<std::uint64_t>(stream->GetSize()) : 0;
}

// In MTP/IP, 2 announces data going from the initiator to the responder, while 1 covers both
// incoming data and no data at all.
void MtpIpContainer::SetDataOutPhase(bool dataOut) {
  dataOut_ = dataOut;
  dataPhaseInfo_ = dataOut ? 2 : 1;
}

// Each size includes the 8-byte prefix of length and packet type. An operation request adds phase
// info 4, code 2 and transaction id 4, which makes 18 before parameters; responses and events lack
// the phase info and start at 14. Start data is 8 + 4 + 8 = 20. For data and end data the 12 bytes
// stop at the transaction id and leave out the payload. MtpIpWritePacket sizes its cursor by these
// numbers, so a field added there must be counted here.
std::uint32_t MtpIpContainer::GetHeaderLength() const {
  switch (packetType_) {
    case MTPIP_INIT_COMMAND_REQUEST: return 24;
    case MTPIP_INIT_COMMAND_ACK:
    case MTPIP_INIT_EVENT_REQUEST:
    case MTPIP_INIT_FAIL: return 12;
    case MTPIP_INIT_EVENT_ACK: return 8;
    case MTPIP_OPERATION_REQUEST: return 18 + 4 * GetParamCount();
    case MTPIP_OPERATION_RESPONSE:
    case MTPIP_EVENT: return 14 + 4 * GetParamCount();
    case MTPIP_START_DATA: return 20;
    case MTPIP_DATA:
    case MTPIP_CANCEL:
    case MTPIP_END_DATA: return 12;
    case MTPIP_PROBE_REQUEST:
    case MTPIP_PROBE_RESPONSE: return 8;
    default: return 8;
  }
}

// Moves type_ along with the packet type, since AddParam takes its limit from type_: after an
// event packet it accepts 3 parameters, not 5. Init, cancel and probe packets have no matching
// container type and leave type_ as it was. The length is not recomputed.
void MtpIpContainer::SetPacketType(std::uint32_t packetType) {
  packetType_ = packetType;
  switch (packetType) {
    case MTPIP_OPERATION_REQUEST: type_ = MTP_CONTAINER_COMMAND; break;
    case MTPIP_OPERATION_RESPONSE: type_ = MTP_CONTAINER_RESPONSE; break;
    case MTPIP_EVENT: type_ = MTP_CONTAINER_EVENT; break;
    case MTPIP_START_DATA:
    case MTPIP_DATA:
    case MTPIP_END_DATA: type_ = MTP_CONTAINER_DATA; break;
    default: break;
  }
}

// Prints the stored length_, which after a read is the length the packet announced, payload
// included. A 26-byte request starts with "(size:0000001AH/26)". The fields that follow depend on
// the packet type, so values that do not belong to it stay out of the trace.
XpStringA MtpIpContainer::Describe(bool received) const {
  XpStringA line;
  line.Format("%s%s(size:%08XH/%d) ", received ? "RECV:" : "SEND:", PacketTypeName(packetType_), length_,
              static_cast<int>(length_));
  switch (packetType_) {
    case MTPIP_INIT_COMMAND_REQUEST: line.AppendFormat("GUID:%s", guid_.ToUtf8().c_str()); break;
    case MTPIP_INIT_COMMAND_ACK:
    case MTPIP_INIT_EVENT_REQUEST: line.AppendFormat("ConnectionNumber:%d", static_cast<int>(connectionNumber_)); break;
    case MTPIP_INIT_FAIL: line.AppendFormat("reason:%08X", reason_); break;
    case MTPIP_OPERATION_REQUEST:
      line.AppendFormat("DataPhaseInfo:%08X ", dataPhaseInfo_);
      line.AppendFormat("OperationCode:%04X(%s) ", code_, MtpCodeName(code_));
      line.AppendFormat("TransactionID:%08X ", transactionId_);
      AppendParams(line, *this);
      break;
    case MTPIP_OPERATION_RESPONSE:
    case MTPIP_EVENT:
      line.AppendFormat(packetType_ == MTPIP_EVENT ? "EventCode:%04X(%s) " : "ResponseCode:%04X(%s) ", code_,
                        MtpCodeName(code_));
      line.AppendFormat("TransactionID:%08X ", transactionId_);
      AppendParams(line, *this);
      break;
    case MTPIP_START_DATA:
      line.AppendFormat("TransactionID:%08X ", transactionId_);
      line.AppendFormat("TotalDataLength:%016llX", static_cast<unsigned long long>(totalDataLength_));
      break;
    case MTPIP_DATA:
    case MTPIP_CANCEL:
    case MTPIP_END_DATA: line.AppendFormat("TransactionID:%08X", transactionId_); break;
    default: break;
  }
  return line;
}

// No parameters exist yet, so the length starts at the bare 12 bytes, and AddParam raises it by 4
// for each one accepted.
MtpUsbContainer::MtpUsbContainer(std::uint32_t containerType) {
  type_ = containerType;
  length_ = GetHeaderLength();
}

// Unlike the MTP/IP version, this stores the pointer alone: no total is kept, and length_ does not
// take in the stream's size.
void MtpUsbContainer::AttachStream(IXpStream* stream) { stream_ = stream; }

XpStringA MtpUsbContainer::Describe(bool received) const {
  static const char* const names[] = {"CMD", "DAT", "RSP", "EVT"};
  XpStringA line;
  line.Format("%s%s(size:%08XH/%d) ", received ? "RECV:" : "SEND:", type_ >= 1 && type_ <= 4 ? names[type_ - 1] : "???",
              length_, static_cast<int>(length_));
  line.AppendFormat("Code:%04X(%s) TransactionID:%08X ", code_, MtpCodeName(code_), transactionId_);
  AppendParams(line, *this);
  return line;
}

// These wrappers give the file-local templates fixed-width names for other code to call. Passing
// null for the value skips the field.
XpResult MtpReadU8(MtpReadCursor& cursor, std::uint8_t* value) { return ReadLittle(cursor, value); }
XpResult MtpReadU16(MtpReadCursor& cursor, std::uint16_t* value) { return ReadLittle(cursor, value); }
XpResult MtpReadU32(MtpReadCursor& cursor, std::uint32_t* value) { return ReadLittle(cursor, value); }
XpResult MtpReadU64(MtpReadCursor& cursor, std::uint64_t* value) { return ReadLittle(cursor, value); }

// Consumes the announced units even when a NUL comes early, so the cursor lands on the next field.
// The bytes 03 41 00 42 00 00 00 give "AB", and a count of 0 gives an empty text. On a short
// buffer the output is left alone, but the count byte has already been consumed.
XpResult MtpReadString(MtpReadCursor& cursor, XpString* value) {
  std::uint8_t count = 0;
  if (XpResult r = ReadLittle(cursor, &count)) return r;
  if (cursor.remaining < 2u * count) return MTP_E_SHORT;
  std::u16string text;
  text.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint16_t unit = 0;
    ReadLittle(cursor, &unit);
    text.push_back(static_cast<char16_t>(unit));
  }
  // The count includes the NUL; the text ends at the first one.
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);
  if (value) *value = XpString(std::u16string_view(text));
  return XP_S_OK;
}

XpResult MtpReadArray16(MtpReadCursor& cursor, std::vector<std::uint16_t>* values) { return ReadArray(cursor, values); }
XpResult MtpReadArray32(MtpReadCursor& cursor, std::vector<std::uint32_t>* values) { return ReadArray(cursor, values); }

XpResult MtpWriteU8(MtpWriteCursor& cursor, std::uint8_t value) { return WriteLittle(cursor, value); }
XpResult MtpWriteU16(MtpWriteCursor& cursor, std::uint16_t value) { return WriteLittle(cursor, value); }
XpResult MtpWriteU32(MtpWriteCursor& cursor, std::uint32_t value) { return WriteLittle(cursor, value); }
XpResult MtpWriteU64(MtpWriteCursor& cursor, std::uint64_t value) { return WriteLittle(cursor, value); }

// Not the counterpart of MtpReadString, because the count here excludes the NUL. "AB" becomes 02
// 41 00 42 00 00 00, which is 1 + 2 * 3 = 7 bytes. Reading that back with MtpReadString would
// leave the last two bytes unread. An empty text still takes 3 bytes.
XpResult MtpWriteString(MtpWriteCursor& cursor, const XpString& value) {
  const std::size_t length = static_cast<std::size_t>(value.GetLength());
  // The longest text accepted has 254 characters, so that the count with its NUL would still fit
  // in one byte.
  if (length + 1 >= 256) return MTP_E_INVALIDARG;
  // The full size is checked before the count goes out, so a text that does not fit leaves no
  // partial bytes behind.
  if (!cursor.data || cursor.remaining < 1 + 2 * (length + 1)) return MTP_E_SHORT;
  WriteLittle(cursor, static_cast<std::uint8_t>(length));
  for (std::size_t i = 0; i < length; ++i)
    WriteLittle(cursor, static_cast<std::uint16_t>(value[static_cast<std::int32_t>(i)]));
  WriteLittle(cursor, static_cast<std::uint16_t>(0));
  return XP_S_OK;
}

XpResult MtpWriteArray16(MtpWriteCursor& cursor, const std::vector<std::uint16_t>& values) {
  return WriteArray(cursor, values);
}
XpResult MtpWriteArray32(MtpWriteCursor& cursor, const std::vector<std::uint32_t>& values) {
  return WriteArray(cursor, values);
}

// A linear search in which the first match wins. The table is grouped by kind and not sorted by
// code (0x9803 stands before 0x2000), so a binary search would miss entries. The result is never
// null, which lets the trace code pass it straight to a %s.
const char* MtpCodeName(std::uint16_t code) {
  for (const CodeName& entry : kCodeNames) {
    if (entry.code == code) return entry.name;
  }
  return "Unknown Operation Code";
}

// Writes the header and parameters; payload is not part of it. The length is computed afresh from
// the container's current state, so an outdated length_ does no harm and is replaced at the end. A
// packet type without a case here gives MTP_E_BAD_PACKET; by then the prefix is already in the
// buffer, but neither length_ nor *written has been changed.
XpResult MtpIpWritePacket(MtpIpContainer& container, std::uint8_t* buffer, std::size_t capacity, std::size_t* written) {
  const std::uint32_t length = container.GetHeaderLength();
  if (!buffer || capacity < length) return MTP_E_SHORT;
  // The cursor covers exactly the header length. The cases below fill it to the last byte together
  // with the parameters, so the single writes are not checked.
  MtpWriteCursor cursor{buffer, length};
  WriteLittle(cursor, length);
  WriteLittle(cursor, container.GetPacketType());
  switch (container.GetPacketType()) {
    case MTPIP_INIT_COMMAND_REQUEST: {
      // Digit pairs in reading order; the hyphens are skipped, not checked.
      static constexpr int kPairStarts[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
      const XpString& guid = container.GetGuid();
      // The positions assume the 36-character form with hyphens at 8, 13, 18 and 23, and no
      // braces. The bytes go out in text order, without swapping the first three groups as a GUID
      // struct in memory would have them.
      for (int start : kPairStarts) {
        std::uint8_t byte = 0;
        for (int i = start; i < start + 2; ++i) {
          // A text that is too short is filled up with zeros, so 16 bytes are written for any
          // input and the packet keeps its 24 bytes.
          const char16_t c = i < guid.GetLength() ? guid[i] : u'0';
          const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                            : c >= u'a' && c <= u'f' ? c - u'a' + 10
                            : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                     : 0;
          // The first digit ends up in the high half: "a7" gives 10, then 10 * 16 + 7 = 167. A
          // character that is not a hex digit counts as 0.
          byte = static_cast<std::uint8_t>(byte * 16 + digit);
        }
        WriteLittle(cursor, byte);
      }
      break;
    }
    case MTPIP_INIT_EVENT_REQUEST: WriteLittle(cursor, container.GetConnectionNumber()); break;
    case MTPIP_OPERATION_REQUEST:
      WriteLittle(cursor, container.GetDataPhaseInfo());
      WriteLittle(cursor, container.GetCode());
      WriteLittle(cursor, container.GetTransactionId());
      break;
    case MTPIP_OPERATION_RESPONSE:
    case MTPIP_EVENT:
      WriteLittle(cursor, container.GetCode());
      WriteLittle(cursor, container.GetTransactionId());
      break;
    case MTPIP_START_DATA:
      WriteLittle(cursor, container.GetTransactionId());
      WriteLittle(cursor, container.GetTotalDataLength());
      break;
    case MTPIP_CANCEL: WriteLittle(cursor, container.GetTransactionId()); break;
    default: return MTP_E_BAD_PACKET;
  }
  // The loop runs for the three packet types that carry parameters; for the others the count is 0.
  // The parameters must come last, after the transaction id.
  for (std::uint32_t i = 0; i < container.GetParamCount(); ++i) {
    std::uint32_t value = 0;
    container.GetParam(i, &value);
    WriteLittle(cursor, value);
  }
  container.SetLength(length);
  if (written) *written = length;
  return XP_S_OK;
}

// Needs the first 8 bytes of a packet. Both fields are read and the type checked before the
// container is touched, so a failure leaves it unchanged. Call this before MtpIpReadPacketBody,
// which takes its layout from the packet type set here.
XpResult MtpIpReadPacketHeader(MtpIpContainer& container, const std::uint8_t* bytes, std::size_t size) {
  MtpReadCursor cursor{bytes, size};
  std::uint32_t length = 0;
  std::uint32_t packetType = 0;
  if (XpResult r = ReadLittle(cursor, &length)) return r;
  if (XpResult r = ReadLittle(cursor, &packetType)) return r;
  if (packetType > MTPIP_PROBE_RESPONSE) return MTP_E_BAD_PACKET;
  container.SetLength(length);
  container.SetPacketType(packetType);
  return XP_S_OK;
}

// Expects the bytes after the 8-byte prefix, with size limited to this packet. When the data runs
// short, fields that were already stored stay in the container, so after an error its contents
// should not be used.
XpResult MtpIpReadPacketBody(MtpIpContainer& container, const std::uint8_t* bytes, std::size_t size) {
  MtpReadCursor cursor{bytes, size};
  XpResult r = XP_S_OK;
  std::uint32_t u32 = 0;
  std::uint16_t u16 = 0;
  switch (container.GetPacketType()) {
    // The init requests are packets that this code writes, so a received one is refused.
    case MTPIP_INIT_COMMAND_REQUEST:
    case MTPIP_INIT_EVENT_REQUEST: return MTP_E_INVALIDARG;
    // The connection number is kept because the init event request has to send it back. Bytes
    // after it are left unread.
    case MTPIP_INIT_COMMAND_ACK:
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetConnectionNumber(u32);
      break;
    case MTPIP_INIT_EVENT_ACK:
    case MTPIP_PROBE_REQUEST:
    case MTPIP_PROBE_RESPONSE: break;
    case MTPIP_INIT_FAIL:
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetReason(u32);
      break;
    case MTPIP_OPERATION_REQUEST:
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetDataPhaseInfo(u32);
      // After its phase info an operation request has the same layout as a response or an event:
      // code, transaction id, parameters.
      [[fallthrough]];
    case MTPIP_OPERATION_RESPONSE:
    case MTPIP_EVENT:
      if ((r = ReadLittle(cursor, &u16))) return r;
      container.SetCode(u16);
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetTransactionId(u32);
      {
        // Parameters past the container's limit are dropped without an error; the length stays
        // the one the packet announced.
        const std::uint32_t length = container.GetLength();
        container.ClearParams();
        // Takes parameters for as long as four bytes remain, which is why size must not reach into
        // the next packet. An event of 22 bytes has a 14-byte body: 6 for code and transaction id,
        // and 8 for two parameters.
        while (cursor.remaining >= 4) {
          ReadLittle(cursor, &u32);
          container.AddParam(u32);
        }
        // AddParam has added 4 to the length for each parameter, although the announced length
        // included them already. In that 22-byte event it would otherwise end at 30.
        container.SetLength(length);
      }
      break;
    case MTPIP_START_DATA: {
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetTransactionId(u32);
      std::uint64_t total = 0;
      if ((r = ReadLittle(cursor, &total))) return r;
      container.SetTotalDataLength(total);
      break;
    }
    // Reads the transaction id and no more. For data packets the payload starts at offset 4 of
    // these bytes and is left to the caller.
    case MTPIP_DATA:
    case MTPIP_CANCEL:
    case MTPIP_END_DATA:
      if ((r = ReadLittle(cursor, &u32))) return r;
      container.SetTransactionId(u32);
      break;
    default: return XP_E_NOTIMPL;
  }
  return XP_S_OK;
}
