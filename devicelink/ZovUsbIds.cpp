/*
 * Finds a USB device's vendor and product id from its sysfs files. The path is resolved and walked
 * towards the root until a directory holds both id files; the uevent of that same directory is the
 * fallback when they do not parse. The two outputs are written together and only on success.
 */
#include "ZovUsbIds.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "XpTextConv.h"

namespace {

namespace fs = std::filesystem;

// A 16-bit id in hexadecimal, nothing else on the line.
bool ParseHexId(const std::string& text, std::uint32_t* value) {
  if (text.empty() || text.size() > 4) return false;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
  // strtoul skips leading blanks and takes a sign, so the first character is checked too: "12g"
  // fails on the end pointer, "-1" on its first character.
  if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

bool ReadLine(const fs::path& file, std::string* line) {
  std::ifstream in(file);
  if (!in || !std::getline(in, *line)) return false;
  while (!line->empty() && (line->back() == '\r' || line->back() == ' ')) line->pop_back();
  return true;
}

}  // namespace

XpResult ZovParseUsbIds(const XpString& node, std::uint32_t* vendorId, std::uint32_t* productId) {
  if (!vendorId || !productId) return XP_E_INVALIDARG;
  std::ifstream in(fs::path(node.ToUtf8()) / "uevent");
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("PRODUCT=", 0) != 0) continue;
    const std::string value = line.substr(8);
    const std::size_t first = value.find('/');
    // For "1a2b/3c/100" the slashes are at 4 and 7, giving vendor 0x1A2B and product 0x3C; the
    // third part is not parsed.
    const std::size_t second = first == std::string::npos ? first : value.find('/', first + 1);
    if (second == std::string::npos) return ZOV_E_BAD_USB_IDS;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    if (!ParseHexId(value.substr(0, first), &vendor) ||
        !ParseHexId(value.substr(first + 1, second - first - 1), &product)) {
      return ZOV_E_BAD_USB_IDS;
    }
    *vendorId = vendor;
    *productId = product;
    return XP_S_OK;
  }
  return ZOV_E_BAD_USB_IDS;
}

XpResult ZovGetUsbIdsOfDevicePath(const XpString& path, std::uint32_t* vendorId, std::uint32_t* productId) {
  if (!vendorId || !productId) return XP_E_INVALIDARG;
  if (path.IsEmpty()) return ZOV_E_NO_USB_IDS;
  std::error_code error;
  // Links are resolved first, because the textual parent of a link is not the parent of the device
  // it points to.
  fs::path node = fs::weakly_canonical(fs::path(path.ToUtf8()), error);
  if (error) node = fs::path(path.ToUtf8());
  for (;;) {
    if (fs::exists(node / "idVendor", error) && fs::exists(node / "idProduct", error)) {
      std::string vendorText;
      std::string productText;
      std::uint32_t vendor = 0;
      std::uint32_t product = 0;
      if (ReadLine(node / "idVendor", &vendorText) && ReadLine(node / "idProduct", &productText) &&
          ParseHexId(vendorText, &vendor) && ParseHexId(productText, &product)) {
        *vendorId = vendor;
        *productId = product;
        return XP_S_OK;
      }
      return ZovParseUsbIds(XpUtf8ToString(node.string().c_str()), vendorId, productId);
    }
    // The root has no relative part, so the walk ends there after looking in it.
    if (!node.has_relative_path() || node == node.parent_path()) return ZOV_E_NO_USB_IDS;
    node = node.parent_path();
  }
}
