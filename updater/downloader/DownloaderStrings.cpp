#include "DownloaderStrings.h"

#include <atomic>
#include <cctype>

namespace {

std::atomic<std::uint16_t> g_uiLanguage{1033};

struct StringEntry {
  int id;
  const char16_t* text;
};

constexpr StringEntry kEnglish[] = {
    {IDS_CANCEL_QUESTION, u"Do you want to cancel downloading?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Downloading Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon is already installed."},
    {IDS_NO_SERVER, u"Could not connect to the server."},
    {IDS_NO_INTERNET, u"Could not connect to the Internet."},
    {IDS_ERROR, u"An error has occurred."},
    {IDS_INSTALL, u"Install Quillon"},
    {IDS_OPTIONAL_UPDATE, u"A new version of Quillon is available.\r\nDo you want to update Quillon now?"},
    {IDS_MANDATORY_UPDATE, u"You must update Quillon.\r\nDo you want to update Quillon now?"},
    {IDS_BUTTON_CANCEL, u"Cancel"},
    {IDS_BUTTON_NO, u"&No"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Yes"},
    {IDS_BUTTON_RETRY, u"&Retry"},
    {IDS_PERCENT, u"%1%%"},
    {IDS_INSTALLER_FOREIGN,
     u"The installer of this update is made for another operating system and cannot run on this computer. Nothing was "
     u"downloaded."},
};

constexpr StringEntry kFrench[] = {
    {IDS_CANCEL_QUESTION, u"Voulez-vous annuler le t\u00e9l\u00e9chargement ?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"T\u00e9l\u00e9chargement de Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon est d\u00e9j\u00e0 install\u00e9."},
    {IDS_NO_SERVER, u"Impossible de se connecter au serveur."},
    {IDS_NO_INTERNET, u"Impossible de se connecter \u00e0 Internet."},
    {IDS_ERROR, u"Une erreur s'est produite."},
    {IDS_INSTALL, u"Installer Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Le programme d'installation de cette mise \u00e0 jour est fait pour un autre syst\u00e8me d'exploitation et ne "
     u"peut pas s'ex\u00e9cuter sur cet ordinateur. Rien n'a \u00e9t\u00e9 t\u00e9l\u00e9charg\u00e9."},
    {IDS_OPTIONAL_UPDATE,
     u"Une nouvelle version de Quillon est disponible.\r\nVoulez-vous mettre Quillon \u00e0 jour maintenant ?"},
    {IDS_MANDATORY_UPDATE,
     u"Vous devez mettre Quillon \u00e0 jour.\r\nVoulez-vous mettre Quillon \u00e0 jour maintenant ?"},
    {IDS_BUTTON_CANCEL, u"Annuler"},
    {IDS_BUTTON_NO, u"&Non"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Oui"},
    {IDS_BUTTON_RETRY, u"&R\u00e9essayer"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kGerman[] = {
    {IDS_CANCEL_QUESTION, u"M\u00f6chten Sie den Download abbrechen?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Quillon wird heruntergeladen..."},
    {IDS_ALREADY_INSTALLED, u"Quillon ist bereits installiert."},
    {IDS_NO_SERVER, u"Es konnte keine Verbindung zum Server hergestellt werden."},
    {IDS_NO_INTERNET, u"Es konnte keine Verbindung zum Internet hergestellt werden."},
    {IDS_ERROR, u"Ein Fehler ist aufgetreten."},
    {IDS_INSTALL, u"Quillon installieren"},
    {IDS_INSTALLER_FOREIGN,
     u"Das Installationsprogramm dieses Updates ist f\u00fcr ein anderes Betriebssystem gemacht und kann auf diesem "
     u"Computer nicht ausgef\u00fchrt werden. Es wurde nichts heruntergeladen."},
    {IDS_OPTIONAL_UPDATE,
     u"Eine neue Version von Quillon ist verf\u00fcgbar.\r\nM\u00f6chten Sie Quillon jetzt aktualisieren?"},
    {IDS_MANDATORY_UPDATE, u"Sie m\u00fcssen Quillon aktualisieren.\r\nM\u00f6chten Sie Quillon jetzt aktualisieren?"},
    {IDS_BUTTON_CANCEL, u"Abbrechen"},
    {IDS_BUTTON_NO, u"&Nein"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Ja"},
    {IDS_BUTTON_RETRY, u"&Wiederholen"},
    {IDS_PERCENT, u"%1%%"},
};

struct LanguageRow {
  std::uint16_t ui;
  std::uint16_t resource;
};

constexpr LanguageRow kResourceLanguages[] = {
    {1028, 1028}, {1030, 1030}, {1031, 7},    {1034, 10},   {1035, 1035}, {1036, 12},
    {1040, 16},   {1041, 1041}, {1042, 1042}, {1043, 19},   {1044, 20},   {1045, 1045},
    {1046, 1046}, {1049, 1049}, {1053, 29},   {1055, 1055}, {2052, 2052}, {2070, 2070},
};

struct LocaleRow {
  const char* name;  // language, or language_TERRITORY where the territory decides
  std::uint16_t language;
};

// Checked in order: a territory-specific row before its language's row.
constexpr LocaleRow kLocales[] = {
    {"zh_TW", 1028}, {"zh_HK", 1028}, {"zh", 2052},    {"da", 1030},    {"de", 1031}, {"es", 1034},
    {"fi", 1035},    {"fr", 1036},    {"it", 1040},    {"ja", 1041},    {"ko", 1042}, {"nl", 1043},
    {"nb", 1044},    {"no", 1044},    {"pl", 1045},    {"pt_PT", 2070}, {"pt", 1046}, {"ru", 1049},
    {"sv", 1053},    {"tr", 1055},    {"en_GB", 2057}, {"en", 1033},
};

template <std::size_t N>
const char16_t* Lookup(const StringEntry (&table)[N], int id) {
  for (const StringEntry& entry : table) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

}  // namespace

void DownloaderSetUiLanguage(std::uint16_t language) { g_uiLanguage = language; }
std::uint16_t DownloaderGetUiLanguageId() { return g_uiLanguage; }

std::uint16_t DownloaderMapResourceLanguage(std::uint16_t uiLanguage) {
  for (const LanguageRow& row : kResourceLanguages) {
    if (row.ui == uiLanguage) return row.resource;
  }
  return 9;
}

std::uint16_t DownloaderLocaleToLanguageId(const std::string& locale) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  for (const LocaleRow& row : kLocales) {
    const std::string wanted = row.name;
    if (name == wanted || (wanted.find('_') == std::string::npos && name.rfind(wanted + "_", 0) == 0))
      return row.language;
  }
  return 1033;
}

std::u16string DownloaderLoadString(int id, std::uint16_t uiLanguage) {
  const char16_t* text = nullptr;
  switch (DownloaderMapResourceLanguage(uiLanguage)) {
    case 12: text = Lookup(kFrench, id); break;
    case 7: text = Lookup(kGerman, id); break;
    default: break;
  }
  if (!text) text = Lookup(kEnglish, id);
  return text ? std::u16string(text) : std::u16string();
}

std::u16string DownloaderLoadString(int id) { return DownloaderLoadString(id, g_uiLanguage); }
