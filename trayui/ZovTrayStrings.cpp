#include "ZovTrayStrings.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace {

struct LanguageRow {
  std::int32_t lcid;
  std::int32_t resourceLanguage;
};

constexpr LanguageRow kLanguages[] = {
    {1028, 1028}, {1030, 1030}, {1031, 7},    {1034, 10},   {1035, 1035}, {1036, 12},
    {1040, 16},   {1041, 1041}, {1042, 1042}, {1043, 19},   {1044, 20},   {1045, 1045},
    {1046, 1046}, {1049, 1049}, {1053, 29},   {1055, 1055}, {2052, 2052}, {2070, 2070},
};

struct StringRow {
  std::int32_t id;
  const char16_t* text;
};

// The English table (resource language 9), sorted by id.
constexpr StringRow kEnglish[] = {
    {9000, u"&Version Information"},
    {9001, u"Applications/Backup Files"},
    {9002,
     u"If you change folders, the Tarq system or Tavrin system may not be able to find content previously copied from "
     u"the Tarq system or Tavrin system to your PC.\r\nDo you want to continue?"},
    {9003,
     u"The Tarq system is currently connected using a network. If you change this setting, the copy operation may not "
     u"complete correctly.\r\nDo you want to continue?"},
    {9004, u"To register the Tarq system or Tavrin system, click or tap here."},
    {9005, u"Quillon will close.\r\nDo you want to continue?"},
    {9006,
     u"Quillon will close.\r\nIf Quillon is closed, the data might not be copied correctly.\r\nDo you want to "
     u"continue?"},
    {9007, u"Connect to Tarq System or Tavrin System Using Network"},
    {9008,
     u"To connect to a Tarq system or Tavrin system using a network, you need to register the Tarq system or Tavrin "
     u"system with this application.\r\nIf you perform the connection operation on the Tarq system or Tavrin system, a "
     u"number will be displayed on the PC. You can complete the registration by entering that number on the Tarq "
     u"system or Tavrin system."},
    {9010,
     u"Connect the Tarq system using a USB cable.\r\nIf the PC is not recognized by the Tarq system, unplug the USB "
     u"cable and then plug it in again."},
    {9011, u"Connecting Using Network"},
    {9012,
     u"To connect to a Tarq system or Tavrin system using a network, you need to turn on [Connect to Tarq System or "
     u"Tavrin System Using Network] in [Network Connection Settings].\r\nSelect [Network Connection Settings]."},
    {9013, u"Connected to \"%1\"."},
    {9014, u"An unregistered Tarq system is trying to connect to this PC using a network."},
    {9015, u"Connection History"},
    {9016, u"Quillon"},
    {9017, u"Quillon has started."},
    {9018, u"Quillon Version %1"},
    {9019, u"Creating database..."},
    {9020,
     u"This device is currently connected using a network. If you delete this device, the copy operation may not "
     u"complete correctly.\r\nDo you want to continue?"},
    {9021, u"The following device will be deleted."},
    {9022, u"Delete Selected Device"},
    {9023, u"Device"},
    {9024, u"Device:"},
    {9025, u"Enter the following number on the Tarq system to register it with this application."},
    {9026, u"You cannot change settings while connected to the Tarq system or Tavrin system."},
    {9027,
     u"Two or more Tarq systems or Tavrin systems are connected.\r\nConnect only one Tarq system or Tavrin system."},
    {9028, u"Could not connect to the storage media of the PC."},
    {9029, u"Content copy in progress."},
    {9030, u"An error has occurred."},
    {9031,
     u"The network ports for connecting to the Tarq system are not available.\r\nConnect the Tarq system using a USB "
     u"cable."},
    {9032, u"Could not register the Tarq system."},
    {9033, u"You cannot use this folder."},
    {9034, u"Specify the folder that the Tarq system or Tavrin system will access for each content type."},
    {9035, u"Folders"},
    {9036, u"\"%1\" was connected."},
    {9037, u"\"%1\" was registered."},
    {9038,
     u"* When you are using multiple Orbinet accounts, a folder is created for each account. The folder displayed is "
     u"the folder for the account linked with the most recently connected Tarq system or Tavrin system."},
    {9039, u"MAC Address"},
    {9040, u"MAC Address:"},
    {9041, u"Music"},
    {9042,
     u"A database has not been created for the user account currently logged on to this PC.\r\nDo you want to create a "
     u"new database?"},
    {9043, u"Other"},
    {9044, u"\"%1\" is now connected."},
    {9045, u"\"%1\" has been disconnected."},
    {9046, u"Photo"},
    {9047, u"Ready to connect to the Tarq system or Tavrin system."},
    {9048, u"The database must be rebuilt.\r\nIt may take some time to rebuild the database."},
    {9050, u"It may take some time to rebuild the database.\r\nDo you want to continue?"},
    {9051, u"Registered Devices:"},
    {9052, u"Remaining Time: %1 Seconds"},
    {9053, u"Saved Data (Zrn™/Halvane®)"},
    {9054, u"Select Folder"},
    {9055, u"Operations such as copying or backing up content are done from the Tarq system or Tavrin system."},
    {9056,
     u"* To use the saved data from a Zrn™ system on a Tarq system or Tavrin system, copy the folders under "
     u"/Zrn/SAVEDATA on the Flashmoor™ to this folder. Then connect the Tarq system or Tavrin system to your PC and "
     u"copy the saved data using [Kestrane]."},
    {9057, u"Updating database..."},
    {9058, u"%1%%"},
    {9059, u"Version Information"},
    {9060, u"Videos"},
    {9061, u"Cancel"},
    {9062, u"E&xit"},
    {9063, u"&No"},
    {9064, u"OK"},
    {9065, u"Browse..."},
    {9066, u"&Retry"},
    {9067, u"&Settings..."},
    {9068, u"&Yes"},
    {9069, u"Notice: Make sure to use this application while your connection is on a trusted network."},
    {9070, u"Network Connection Settings"},
    {9071, u"Connected to the Tarq system."},
    {9072, u"The Tarq system was connected."},
    {9073, u"The Tarq system is now connected."},
    {9074, u"The Tarq system has been disconnected."},
    {9075, u"Connecting Using USB Cable (For Tarq Systems Only)"},
    {9076, u"Rebuild Database"},
    {9077,
     u"The Tavrin system is currently connected using a network. If you change this setting, the copy operation may "
     u"not complete correctly.\r\nDo you want to continue?"},
    {9078, u"An unregistered Tavrin system is trying to connect to this PC using a network."},
    {9079, u"Enter the following number on the Tavrin system to register it with this application."},
    {9080, u"Could not register the Tavrin system."},
};

std::mutex g_sourceLock;
std::function<std::int32_t()> g_lcidSource;

}  // namespace

std::int32_t ZovGetResourceLanguage(std::int32_t lcid) {
  for (const LanguageRow& row : kLanguages)
    if (row.lcid == lcid) return row.resourceLanguage;
  return 9;
}

void ZovSetLcidSource(std::function<std::int32_t()> source) {
  std::lock_guard<std::mutex> hold(g_sourceLock);
  g_lcidSource = std::move(source);
}

std::int32_t ZovGetConfiguredLcid() {
  std::function<std::int32_t()> source;
  {
    std::lock_guard<std::mutex> hold(g_sourceLock);
    source = g_lcidSource;
  }
  return source ? source() : 1033;
}

bool ZovLoadString(std::int32_t id, XpString& text) {
  // The language is looked up for its table; with English the only one supplied, every
  // language reads it.
  (void)ZovGetResourceLanguage(ZovGetConfiguredLcid());
  const auto found = std::lower_bound(std::begin(kEnglish), std::end(kEnglish), id,
                                      [](const StringRow& row, std::int32_t wanted) { return row.id < wanted; });
  if (found == std::end(kEnglish) || found->id != id) return false;
  text = found->text;
  return true;
}

XpString ZovLoadString(std::int32_t id) {
  XpString text;
  ZovLoadString(id, text);
  return text;
}
