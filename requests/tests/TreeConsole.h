/*
 * Plays a console whose storage is a tree of nodes in memory, keyed by handle. A test builds the
 * tree with Add and stores canned replies in requestData; the overrides then answer property,
 * listing, file and partial reads from them. Setting cutAt breaks one file transfer midway, and
 * gone makes the object calls fail as if the link had dropped. The two counters let a test tell
 * whole transfers from partial reads.
 */
#pragma once

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FakeConsole.h"
#include "XpDateTime.h"
#include "XpTextConv.h"

// A fake console that serves a tree of objects and the request data of each operation.
class TreeConsole : public FakeConsole {
 public:
  struct Node {
    std::u16string name;
    bool folder = false;
    std::string content;
    std::vector<std::uint32_t> children;
  };

  // Handles count up from 100. Add(0, ...) gives 100 and hangs under no parent; Add(100, ...) then
  // gives 101 and appends it to the children of 100.
  std::uint32_t Add(std::uint32_t parent, const std::u16string& name, bool folder, const std::string& content = "") {
    const std::uint32_t handle = nextHandle_++;
    nodes[handle] = Node{name, folder, content, {}};
    if (parent != 0) nodes[parent].children.push_back(handle);
    return handle;
  }

  XpResult GetObjectProperties(std::uint32_t handle, XpString* name, std::uint64_t* size, XpDateTime*,
                               XpDateTime* modified, bool* isFolder) override {
    auto it = nodes.find(handle);
    // A lost link wins over an unknown handle, so 0xE30D is returned for both while gone is set.
    if (it == nodes.end() || gone) return gone ? 0xE30D : 0xE306;
    if (name) *name = XpString(std::u16string_view(it->second.name));
    if (size) *size = it->second.content.size();
    if (modified) *modified = XpDateTime(XpString(u"20140910T101112"));
    if (isFolder) *isFolder = it->second.folder;
    return XP_S_OK;
  }
  XpResult GetObjectHandles(std::uint32_t handle, std::vector<std::uint32_t>* handles) override {
    if (gone) return 0xE30D;
    *handles = nodes[handle].children;
    return XP_S_OK;
  }
  // Writes the object; with cutAt set, the link ends (or the console pauses) after that many
  // bytes of the next object received.
  XpResult ReceiveObjectToFile(std::uint32_t handle, const XpString& path, IZovMtpCommandCallback*,
                               std::uint64_t) override {
    if (gone) return 0xE30D;
    // Counted before the file is opened, so cut transfers and failed opens are included.
    ++receives;
    const std::string& content = nodes[handle].content;
    std::ofstream out(path.ToUtf8(), std::ios::binary | std::ios::trunc);
    if (!out) return 0x8108;
    // With content "abcdef" and cutAt 4 the file keeps "abcd". The reset to -1 makes the cut
    // happen once, so a retry gets the whole object unless gone was set. If onCut is set, its
    // result decides the outcome and gone is left alone.
    if (cutAt >= 0) {
      out.write(content.data(), std::min<std::streamsize>(cutAt, static_cast<std::streamsize>(content.size())));
      out.close();
      cutAt = -1;
      if (onCut) return onCut();
      gone = true;
      return 0xE30D;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return out ? XP_S_OK : 0x8111;
  }
  XpResult ExecuteDataIn(std::uint32_t code, const std::vector<std::uint32_t>& params, IZovStream* sink,
                         std::uint32_t* responseCode, IZovMtpCommandCallback* callback) override {
    if (code == 0x953F) {
      ++partReads;
      const std::string& content = nodes[params[0]].content;
      // Offset and size arrive as high and low halves. Parameters {100, 0, 2, 0, 3} on "abcdef"
      // select "cde", sent after eight zero bytes. The offset must not exceed the content's
      // length, or substr throws.
      const std::uint64_t offset = (std::uint64_t{params[1]} << 32) | params[2];
      const std::uint64_t size = (std::uint64_t{params[3]} << 32) | params[4];
      std::string phase(8, '\0');
      phase += content.substr(offset, size);
      *responseCode = 0x2001;
      // In two pieces, as the link delivers them.
      const std::size_t first = std::min<std::size_t>(phase.size(), 5);
      XpResult result = sink->Write(phase.data(), static_cast<std::uint32_t>(first));
      if (result == XP_S_OK && phase.size() > first) {
        result = sink->Write(phase.data() + first, static_cast<std::uint32_t>(phase.size() - first));
      }
      return result == XP_S_OK ? XP_S_OK : result;
    }
    auto it = requestData.find(code);
    // Without an entry for the code, dataIn keeps what it held before.
    if (it != requestData.end()) dataIn = it->second;
    return FakeConsole::ExecuteDataIn(code, params, sink, responseCode, callback);
  }

  std::map<std::uint32_t, Node> nodes;
  std::map<std::uint32_t, std::vector<std::uint8_t>> requestData;
  int cutAt = -1;
  std::function<XpResult()> onCut;
  bool gone = false;
  int receives = 0;
  int partReads = 0;

 private:
  std::uint32_t nextHandle_ = 100;
};

// Lays the words out with the lowest byte first: Words({3}) gives 03 00 00 00.
inline std::vector<std::uint8_t> Words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t word : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return bytes;
}
