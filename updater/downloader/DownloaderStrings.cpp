#include "DownloaderStrings.h"

#include <atomic>
#include <cctype>
#include <span>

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

constexpr StringEntry kTraditionalChinese[] = {
    {IDS_CANCEL_QUESTION, u"\u60a8\u8981\u53d6\u6d88\u4e0b\u8f09\u55ce\uff1f"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"\u6b63\u5728\u4e0b\u8f09 Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon \u5df2\u7d93\u5b89\u88dd\u3002"},
    {IDS_NO_SERVER, u"\u7121\u6cd5\u9023\u7dda\u5230\u4f3a\u670d\u5668\u3002"},
    {IDS_NO_INTERNET, u"\u7121\u6cd5\u9023\u7dda\u5230\u7db2\u969b\u7db2\u8def\u3002"},
    {IDS_ERROR, u"\u767c\u751f\u932f\u8aa4\u3002"},
    {IDS_INSTALL, u"\u5b89\u88dd Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"\u6b64\u66f4\u65b0\u7684\u5b89\u88dd\u7a0b\u5f0f\u662f\u70ba\u5176\u4ed6\u4f5c\u696d\u7cfb\u7d71\u6240\u8a2d"
     u"\u8a08\uff0c\u7121\u6cd5\u5728\u9019\u90e8\u96fb\u8166\u4e0a\u57f7\u884c\u3002\u672a\u4e0b\u8f09\u4efb\u4f55"
     u"\u6a94\u6848\u3002"},
    {IDS_OPTIONAL_UPDATE,
     u"\u6709\u65b0\u7248\u672c\u7684 Quillon \u53ef\u7528\u3002\r\n\u60a8\u8981\u7acb\u5373\u66f4\u65b0 Quillon "
     u"\u55ce\uff1f"},
    {IDS_MANDATORY_UPDATE,
     u"\u60a8\u5fc5\u9808\u66f4\u65b0 Quillon\u3002\r\n\u60a8\u8981\u7acb\u5373\u66f4\u65b0 Quillon \u55ce\uff1f"},
    {IDS_BUTTON_CANCEL, u"\u53d6\u6d88"},
    {IDS_BUTTON_NO, u"\u5426(&N)"},
    {IDS_BUTTON_OK, u"\u78ba\u5b9a"},
    {IDS_BUTTON_YES, u"\u662f(&Y)"},
    {IDS_BUTTON_RETRY, u"\u91cd\u8a66(&R)"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kDanish[] = {
    {IDS_CANCEL_QUESTION, u"Vil du annullere overf\u00f8rslen?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Henter Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon er allerede installeret."},
    {IDS_NO_SERVER, u"Der kunne ikke oprettes forbindelse til serveren."},
    {IDS_NO_INTERNET, u"Der kunne ikke oprettes forbindelse til internettet."},
    {IDS_ERROR, u"Der er opst\u00e5et en fejl."},
    {IDS_INSTALL, u"Installer Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Installationsprogrammet til denne opdatering er lavet til et andet styresystem og kan ikke k\u00f8re p\u00e5 "
     u"denne computer. Intet blev hentet."},
    {IDS_OPTIONAL_UPDATE, u"Der findes en ny version af Quillon.\r\nVil du opdatere Quillon nu?"},
    {IDS_MANDATORY_UPDATE, u"Du skal opdatere Quillon.\r\nVil du opdatere Quillon nu?"},
    {IDS_BUTTON_CANCEL, u"Annuller"},
    {IDS_BUTTON_NO, u"&Nej"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Ja"},
    {IDS_BUTTON_RETRY, u"&Pr\u00f8v igen"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kSpanish[] = {
    {IDS_CANCEL_QUESTION, u"\u00bfDesea cancelar la descarga?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Descargando Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon ya est\u00e1 instalado."},
    {IDS_NO_SERVER, u"No se pudo conectar con el servidor."},
    {IDS_NO_INTERNET, u"No se pudo conectar a Internet."},
    {IDS_ERROR, u"Se ha producido un error."},
    {IDS_INSTALL, u"Instalar Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"El instalador de esta actualizaci\u00f3n est\u00e1 hecho para otro sistema operativo y no se puede ejecutar en "
     u"este equipo. No se ha descargado nada."},
    {IDS_OPTIONAL_UPDATE,
     u"Hay disponible una nueva versi\u00f3n de Quillon.\r\n\u00bfDesea actualizar Quillon ahora?"},
    {IDS_MANDATORY_UPDATE, u"Debe actualizar Quillon.\r\n\u00bfDesea actualizar Quillon ahora?"},
    {IDS_BUTTON_CANCEL, u"Cancelar"},
    {IDS_BUTTON_NO, u"&No"},
    {IDS_BUTTON_OK, u"Aceptar"},
    {IDS_BUTTON_YES, u"&S\u00ed"},
    {IDS_BUTTON_RETRY, u"&Reintentar"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kFinnish[] = {
    {IDS_CANCEL_QUESTION, u"Haluatko peruuttaa latauksen?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Ladataan Quillonia..."},
    {IDS_ALREADY_INSTALLED, u"Quillon on jo asennettu."},
    {IDS_NO_SERVER, u"Yhteytt\u00e4 palvelimeen ei voitu muodostaa."},
    {IDS_NO_INTERNET, u"Yhteytt\u00e4 Internetiin ei voitu muodostaa."},
    {IDS_ERROR, u"Tapahtui virhe."},
    {IDS_INSTALL, u"Asenna Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"T\u00e4m\u00e4n p\u00e4ivityksen asennusohjelma on tehty toiselle k\u00e4ytt\u00f6j\u00e4rjestelm\u00e4lle, "
     u"eik\u00e4 sit\u00e4 voi suorittaa t\u00e4ss\u00e4 tietokoneessa. Mit\u00e4\u00e4n ei ladattu."},
    {IDS_OPTIONAL_UPDATE,
     u"Quillonista on saatavilla uusi versio.\r\nHaluatko p\u00e4ivitt\u00e4\u00e4 Quillonin nyt?"},
    {IDS_MANDATORY_UPDATE,
     u"Quillon on p\u00e4ivitett\u00e4v\u00e4.\r\nHaluatko p\u00e4ivitt\u00e4\u00e4 Quillonin nyt?"},
    {IDS_BUTTON_CANCEL, u"Peruuta"},
    {IDS_BUTTON_NO, u"&Ei"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Kyll\u00e4"},
    {IDS_BUTTON_RETRY, u"&Yrit\u00e4 uudelleen"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kItalian[] = {
    {IDS_CANCEL_QUESTION, u"Annullare il download?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Download di Quillon in corso..."},
    {IDS_ALREADY_INSTALLED, u"Quillon \u00e8 gi\u00e0 installato."},
    {IDS_NO_SERVER, u"Impossibile connettersi al server."},
    {IDS_NO_INTERNET, u"Impossibile connettersi a Internet."},
    {IDS_ERROR, u"Si \u00e8 verificato un errore."},
    {IDS_INSTALL, u"Installa Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Il programma di installazione di questo aggiornamento \u00e8 destinato a un altro sistema operativo e non "
     u"pu\u00f2 essere eseguito su questo computer. Non \u00e8 stato scaricato nulla."},
    {IDS_OPTIONAL_UPDATE, u"\u00c8 disponibile una nuova versione di Quillon.\r\nAggiornare Quillon adesso?"},
    {IDS_MANDATORY_UPDATE, u"\u00c8 necessario aggiornare Quillon.\r\nAggiornare Quillon adesso?"},
    {IDS_BUTTON_CANCEL, u"Annulla"},
    {IDS_BUTTON_NO, u"&No"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&S\u00ec"},
    {IDS_BUTTON_RETRY, u"&Riprova"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kJapanese[] = {
    {IDS_CANCEL_QUESTION,
     u"\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9\u3092\u30ad\u30e3\u30f3\u30bb\u30eb\u3057\u307e\u3059\u304b?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Quillon \u3092\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9\u3057\u3066\u3044\u307e\u3059..."},
    {IDS_ALREADY_INSTALLED,
     u"Quillon \u306f\u65e2\u306b\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb\u3055\u308c\u3066\u3044\u307e\u3059\u3002"},
    {IDS_NO_SERVER,
     u"\u30b5\u30fc\u30d0\u30fc\u306b\u63a5\u7d9a\u3067\u304d\u307e\u305b\u3093\u3067\u3057\u305f\u3002"},
    {IDS_NO_INTERNET,
     u"\u30a4\u30f3\u30bf\u30fc\u30cd\u30c3\u30c8\u306b\u63a5\u7d9a\u3067\u304d\u307e\u305b\u3093\u3067\u3057\u305f"
     u"\u3002"},
    {IDS_ERROR, u"\u30a8\u30e9\u30fc\u304c\u767a\u751f\u3057\u307e\u3057\u305f\u3002"},
    {IDS_INSTALL, u"Quillon \u306e\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb"},
    {IDS_INSTALLER_FOREIGN,
     u"\u3053\u306e\u66f4\u65b0\u306e\u30a4\u30f3\u30b9\u30c8\u30fc\u30e9\u30fc\u306f\u5225\u306e\u30aa\u30da\u30ec"
     u"\u30fc\u30c6\u30a3\u30f3\u30b0 "
     u"\u30b7\u30b9\u30c6\u30e0\u7528\u306e\u305f\u3081\u3001\u3053\u306e\u30b3\u30f3\u30d4\u30e5\u30fc\u30bf\u30fc"
     u"\u3067\u306f\u5b9f\u884c\u3067\u304d\u307e\u305b\u3093\u3002\u4f55\u3082\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9"
     u"\u3055\u308c\u307e\u305b\u3093\u3067\u3057\u305f\u3002"},
    {IDS_OPTIONAL_UPDATE,
     u"Quillon "
     u"\u306e\u65b0\u3057\u3044\u30d0\u30fc\u30b8\u30e7\u30f3\u304c\u5229\u7528\u53ef\u80fd\u3067\u3059\u3002\r\n\u4eca"
     u"\u3059\u3050 Quillon \u3092\u66f4\u65b0\u3057\u307e\u3059\u304b?"},
    {IDS_MANDATORY_UPDATE,
     u"Quillon \u3092\u66f4\u65b0\u3059\u308b\u5fc5\u8981\u304c\u3042\u308a\u307e\u3059\u3002\r\n\u4eca\u3059\u3050 "
     u"Quillon \u3092\u66f4\u65b0\u3057\u307e\u3059\u304b?"},
    {IDS_BUTTON_CANCEL, u"\u30ad\u30e3\u30f3\u30bb\u30eb"},
    {IDS_BUTTON_NO, u"\u3044\u3044\u3048(&N)"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"\u306f\u3044(&Y)"},
    {IDS_BUTTON_RETRY, u"\u518d\u8a66\u884c(&R)"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kKorean[] = {
    {IDS_CANCEL_QUESTION, u"\ub2e4\uc6b4\ub85c\ub4dc\ub97c \ucde8\uc18c\ud558\uc2dc\uaca0\uc2b5\ub2c8\uae4c?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Quillon \ub2e4\uc6b4\ub85c\ub4dc \uc911..."},
    {IDS_ALREADY_INSTALLED, u"Quillon\uc774 \uc774\ubbf8 \uc124\uce58\ub418\uc5b4 \uc788\uc2b5\ub2c8\ub2e4."},
    {IDS_NO_SERVER, u"\uc11c\ubc84\uc5d0 \uc5f0\uacb0\ud560 \uc218 \uc5c6\uc2b5\ub2c8\ub2e4."},
    {IDS_NO_INTERNET, u"\uc778\ud130\ub137\uc5d0 \uc5f0\uacb0\ud560 \uc218 \uc5c6\uc2b5\ub2c8\ub2e4."},
    {IDS_ERROR, u"\uc624\ub958\uac00 \ubc1c\uc0dd\ud588\uc2b5\ub2c8\ub2e4."},
    {IDS_INSTALL, u"Quillon \uc124\uce58"},
    {IDS_INSTALLER_FOREIGN,
     u"\uc774 \uc5c5\ub370\uc774\ud2b8\uc758 \uc124\uce58 \ud504\ub85c\uadf8\ub7a8\uc740 \ub2e4\ub978 \uc6b4\uc601 "
     u"\uccb4\uc81c\uc6a9\uc774\ubbc0\ub85c \uc774 \ucef4\ud4e8\ud130\uc5d0\uc11c \uc2e4\ud589\ud560 \uc218 "
     u"\uc5c6\uc2b5\ub2c8\ub2e4. \uc544\ubb34\uac83\ub3c4 \ub2e4\uc6b4\ub85c\ub4dc\ud558\uc9c0 "
     u"\uc54a\uc558\uc2b5\ub2c8\ub2e4."},
    {IDS_OPTIONAL_UPDATE,
     u"\uc0c8 \ubc84\uc804\uc758 Quillon\uc744 \uc0ac\uc6a9\ud560 \uc218 \uc788\uc2b5\ub2c8\ub2e4.\r\n\uc9c0\uae08 "
     u"Quillon\uc744 \uc5c5\ub370\uc774\ud2b8\ud558\uc2dc\uaca0\uc2b5\ub2c8\uae4c?"},
    {IDS_MANDATORY_UPDATE,
     u"Quillon\uc744 \uc5c5\ub370\uc774\ud2b8\ud574\uc57c \ud569\ub2c8\ub2e4.\r\n\uc9c0\uae08 Quillon\uc744 "
     u"\uc5c5\ub370\uc774\ud2b8\ud558\uc2dc\uaca0\uc2b5\ub2c8\uae4c?"},
    {IDS_BUTTON_CANCEL, u"\ucde8\uc18c"},
    {IDS_BUTTON_NO, u"\uc544\ub2c8\uc694(&N)"},
    {IDS_BUTTON_OK, u"\ud655\uc778"},
    {IDS_BUTTON_YES, u"\uc608(&Y)"},
    {IDS_BUTTON_RETRY, u"\ub2e4\uc2dc \uc2dc\ub3c4(&R)"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kDutch[] = {
    {IDS_CANCEL_QUESTION, u"Wilt u het downloaden annuleren?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Quillon wordt gedownload..."},
    {IDS_ALREADY_INSTALLED, u"Quillon is al ge\u00efnstalleerd."},
    {IDS_NO_SERVER, u"Kan geen verbinding maken met de server."},
    {IDS_NO_INTERNET, u"Kan geen verbinding maken met internet."},
    {IDS_ERROR, u"Er is een fout opgetreden."},
    {IDS_INSTALL, u"Quillon installeren"},
    {IDS_INSTALLER_FOREIGN,
     u"Het installatieprogramma van deze update is gemaakt voor een ander besturingssysteem en kan niet op deze "
     u"computer worden uitgevoerd. Er is niets gedownload."},
    {IDS_OPTIONAL_UPDATE, u"Er is een nieuwe versie van Quillon beschikbaar.\r\nWilt u Quillon nu bijwerken?"},
    {IDS_MANDATORY_UPDATE, u"U moet Quillon bijwerken.\r\nWilt u Quillon nu bijwerken?"},
    {IDS_BUTTON_CANCEL, u"Annuleren"},
    {IDS_BUTTON_NO, u"&Nee"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Ja"},
    {IDS_BUTTON_RETRY, u"&Opnieuw"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kNorwegian[] = {
    {IDS_CANCEL_QUESTION, u"Vil du avbryte nedlastingen?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Laster ned Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon er allerede installert."},
    {IDS_NO_SERVER, u"Kan ikke koble til serveren."},
    {IDS_NO_INTERNET, u"Kan ikke koble til Internett."},
    {IDS_ERROR, u"Det har oppst\u00e5tt en feil."},
    {IDS_INSTALL, u"Installer Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Installasjonsprogrammet for denne oppdateringen er laget for et annet operativsystem og kan ikke kj\u00f8res "
     u"p\u00e5 denne datamaskinen. Ingenting ble lastet ned."},
    {IDS_OPTIONAL_UPDATE, u"En ny versjon av Quillon er tilgjengelig.\r\nVil du oppdatere Quillon n\u00e5?"},
    {IDS_MANDATORY_UPDATE, u"Du m\u00e5 oppdatere Quillon.\r\nVil du oppdatere Quillon n\u00e5?"},
    {IDS_BUTTON_CANCEL, u"Avbryt"},
    {IDS_BUTTON_NO, u"&Nei"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Ja"},
    {IDS_BUTTON_RETRY, u"&Pr\u00f8v p\u00e5 nytt"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kPolish[] = {
    {IDS_CANCEL_QUESTION, u"Czy chcesz anulowa\u0107 pobieranie?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Pobieranie programu Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Program Quillon jest ju\u017c zainstalowany."},
    {IDS_NO_SERVER, u"Nie mo\u017cna po\u0142\u0105czy\u0107 si\u0119 z serwerem."},
    {IDS_NO_INTERNET, u"Nie mo\u017cna po\u0142\u0105czy\u0107 si\u0119 z Internetem."},
    {IDS_ERROR, u"Wyst\u0105pi\u0142 b\u0142\u0105d."},
    {IDS_INSTALL, u"Zainstaluj program Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Instalator tej aktualizacji jest przeznaczony dla innego systemu operacyjnego i nie mo\u017ce zosta\u0107 "
     u"uruchomiony na tym komputerze. Nic nie zosta\u0142o pobrane."},
    {IDS_OPTIONAL_UPDATE,
     u"Dost\u0119pna jest nowa wersja programu Quillon.\r\nCzy chcesz teraz zaktualizowa\u0107 program Quillon?"},
    {IDS_MANDATORY_UPDATE,
     u"Musisz zaktualizowa\u0107 program Quillon.\r\nCzy chcesz teraz zaktualizowa\u0107 program Quillon?"},
    {IDS_BUTTON_CANCEL, u"Anuluj"},
    {IDS_BUTTON_NO, u"&Nie"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Tak"},
    {IDS_BUTTON_RETRY, u"&Pon\u00f3w pr\u00f3b\u0119"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kBrazilianPortuguese[] = {
    {IDS_CANCEL_QUESTION, u"Deseja cancelar o download?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Baixando o Quillon..."},
    {IDS_ALREADY_INSTALLED, u"O Quillon j\u00e1 est\u00e1 instalado."},
    {IDS_NO_SERVER, u"N\u00e3o foi poss\u00edvel conectar ao servidor."},
    {IDS_NO_INTERNET, u"N\u00e3o foi poss\u00edvel conectar \u00e0 Internet."},
    {IDS_ERROR, u"Ocorreu um erro."},
    {IDS_INSTALL, u"Instalar o Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"O instalador desta atualiza\u00e7\u00e3o foi feito para outro sistema operacional e n\u00e3o pode ser executado "
     u"neste computador. Nada foi baixado."},
    {IDS_OPTIONAL_UPDATE,
     u"Uma nova vers\u00e3o do Quillon est\u00e1 dispon\u00edvel.\r\nDeseja atualizar o Quillon agora?"},
    {IDS_MANDATORY_UPDATE, u"Voc\u00ea precisa atualizar o Quillon.\r\nDeseja atualizar o Quillon agora?"},
    {IDS_BUTTON_CANCEL, u"Cancelar"},
    {IDS_BUTTON_NO, u"&N\u00e3o"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Sim"},
    {IDS_BUTTON_RETRY, u"&Tentar novamente"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kRussian[] = {
    {IDS_CANCEL_QUESTION,
     u"\u041e\u0442\u043c\u0435\u043d\u0438\u0442\u044c \u0437\u0430\u0433\u0440\u0443\u0437\u043a\u0443?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"\u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0430 Quillon..."},
    {IDS_ALREADY_INSTALLED,
     u"Quillon \u0443\u0436\u0435 \u0443\u0441\u0442\u0430\u043d\u043e\u0432\u043b\u0435\u043d."},
    {IDS_NO_SERVER,
     u"\u041d\u0435 \u0443\u0434\u0430\u043b\u043e\u0441\u044c "
     u"\u043f\u043e\u0434\u043a\u043b\u044e\u0447\u0438\u0442\u044c\u0441\u044f \u043a "
     u"\u0441\u0435\u0440\u0432\u0435\u0440\u0443."},
    {IDS_NO_INTERNET,
     u"\u041d\u0435 \u0443\u0434\u0430\u043b\u043e\u0441\u044c "
     u"\u043f\u043e\u0434\u043a\u043b\u044e\u0447\u0438\u0442\u044c\u0441\u044f \u043a "
     u"\u0418\u043d\u0442\u0435\u0440\u043d\u0435\u0442\u0443."},
    {IDS_ERROR, u"\u041f\u0440\u043e\u0438\u0437\u043e\u0448\u043b\u0430 \u043e\u0448\u0438\u0431\u043a\u0430."},
    {IDS_INSTALL, u"\u0423\u0441\u0442\u0430\u043d\u043e\u0432\u0438\u0442\u044c Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"\u0423\u0441\u0442\u0430\u043d\u043e\u0432\u0449\u0438\u043a \u044d\u0442\u043e\u0433\u043e "
     u"\u043e\u0431\u043d\u043e\u0432\u043b\u0435\u043d\u0438\u044f "
     u"\u043f\u0440\u0435\u0434\u043d\u0430\u0437\u043d\u0430\u0447\u0435\u043d \u0434\u043b\u044f "
     u"\u0434\u0440\u0443\u0433\u043e\u0439 \u043e\u043f\u0435\u0440\u0430\u0446\u0438\u043e\u043d\u043d\u043e\u0439 "
     u"\u0441\u0438\u0441\u0442\u0435\u043c\u044b \u0438 \u043d\u0435 \u043c\u043e\u0436\u0435\u0442 "
     u"\u0431\u044b\u0442\u044c \u0437\u0430\u043f\u0443\u0449\u0435\u043d \u043d\u0430 \u044d\u0442\u043e\u043c "
     u"\u043a\u043e\u043c\u043f\u044c\u044e\u0442\u0435\u0440\u0435. \u041d\u0438\u0447\u0435\u0433\u043e \u043d\u0435 "
     u"\u0437\u0430\u0433\u0440\u0443\u0436\u0435\u043d\u043e."},
    {IDS_OPTIONAL_UPDATE,
     u"\u0414\u043e\u0441\u0442\u0443\u043f\u043d\u0430 \u043d\u043e\u0432\u0430\u044f "
     u"\u0432\u0435\u0440\u0441\u0438\u044f Quillon.\r\n\u041e\u0431\u043d\u043e\u0432\u0438\u0442\u044c Quillon "
     u"\u0441\u0435\u0439\u0447\u0430\u0441?"},
    {IDS_MANDATORY_UPDATE,
     u"\u041d\u0435\u043e\u0431\u0445\u043e\u0434\u0438\u043c\u043e \u043e\u0431\u043d\u043e\u0432\u0438\u0442\u044c "
     u"Quillon.\r\n\u041e\u0431\u043d\u043e\u0432\u0438\u0442\u044c Quillon \u0441\u0435\u0439\u0447\u0430\u0441?"},
    {IDS_BUTTON_CANCEL, u"\u041e\u0442\u043c\u0435\u043d\u0430"},
    {IDS_BUTTON_NO, u"&\u041d\u0435\u0442"},
    {IDS_BUTTON_OK, u"\u041e\u041a"},
    {IDS_BUTTON_YES, u"&\u0414\u0430"},
    {IDS_BUTTON_RETRY, u"&\u041f\u043e\u0432\u0442\u043e\u0440\u0438\u0442\u044c"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kSwedish[] = {
    {IDS_CANCEL_QUESTION, u"Vill du avbryta h\u00e4mtningen?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"H\u00e4mtar Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon \u00e4r redan installerat."},
    {IDS_NO_SERVER, u"Det gick inte att ansluta till servern."},
    {IDS_NO_INTERNET, u"Det gick inte att ansluta till Internet."},
    {IDS_ERROR, u"Ett fel har intr\u00e4ffat."},
    {IDS_INSTALL, u"Installera Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"Installationsprogrammet f\u00f6r den h\u00e4r uppdateringen \u00e4r gjort f\u00f6r ett annat operativsystem och "
     u"kan inte k\u00f6ras p\u00e5 den h\u00e4r datorn. Ingenting h\u00e4mtades."},
    {IDS_OPTIONAL_UPDATE, u"En ny version av Quillon finns tillg\u00e4nglig.\r\nVill du uppdatera Quillon nu?"},
    {IDS_MANDATORY_UPDATE, u"Du m\u00e5ste uppdatera Quillon.\r\nVill du uppdatera Quillon nu?"},
    {IDS_BUTTON_CANCEL, u"Avbryt"},
    {IDS_BUTTON_NO, u"&Nej"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Ja"},
    {IDS_BUTTON_RETRY, u"&F\u00f6rs\u00f6k igen"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kTurkish[] = {
    {IDS_CANCEL_QUESTION, u"\u0130ndirmeyi iptal etmek istiyor musunuz?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"Quillon indiriliyor..."},
    {IDS_ALREADY_INSTALLED, u"Quillon zaten y\u00fckl\u00fc."},
    {IDS_NO_SERVER, u"Sunucuya ba\u011flan\u0131lamad\u0131."},
    {IDS_NO_INTERNET, u"\u0130nternete ba\u011flan\u0131lamad\u0131."},
    {IDS_ERROR, u"Bir hata olu\u015ftu."},
    {IDS_INSTALL, u"Quillon'u y\u00fckle"},
    {IDS_INSTALLER_FOREIGN,
     u"Bu g\u00fcncellemenin y\u00fckleyicisi ba\u015fka bir i\u015fletim sistemi i\u00e7in "
     u"yap\u0131lm\u0131\u015ft\u0131r ve bu bilgisayarda \u00e7al\u0131\u015ft\u0131r\u0131lamaz. Hi\u00e7bir "
     u"\u015fey indirilmedi."},
    {IDS_OPTIONAL_UPDATE,
     u"Quillon'un yeni bir s\u00fcr\u00fcm\u00fc var.\r\nQuillon'u \u015fimdi g\u00fcncellemek istiyor musunuz?"},
    {IDS_MANDATORY_UPDATE,
     u"Quillon'u g\u00fcncellemeniz gerekiyor.\r\nQuillon'u \u015fimdi g\u00fcncellemek istiyor musunuz?"},
    {IDS_BUTTON_CANCEL, u"\u0130ptal"},
    {IDS_BUTTON_NO, u"&Hay\u0131r"},
    {IDS_BUTTON_OK, u"Tamam"},
    {IDS_BUTTON_YES, u"&Evet"},
    {IDS_BUTTON_RETRY, u"&Yeniden Dene"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kSimplifiedChinese[] = {
    {IDS_CANCEL_QUESTION, u"\u662f\u5426\u8981\u53d6\u6d88\u4e0b\u8f7d\uff1f"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"\u6b63\u5728\u4e0b\u8f7d Quillon..."},
    {IDS_ALREADY_INSTALLED, u"Quillon \u5df2\u5b89\u88c5\u3002"},
    {IDS_NO_SERVER, u"\u65e0\u6cd5\u8fde\u63a5\u5230\u670d\u52a1\u5668\u3002"},
    {IDS_NO_INTERNET, u"\u65e0\u6cd5\u8fde\u63a5\u5230 Internet\u3002"},
    {IDS_ERROR, u"\u53d1\u751f\u9519\u8bef\u3002"},
    {IDS_INSTALL, u"\u5b89\u88c5 Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"\u6b64\u66f4\u65b0\u7684\u5b89\u88c5\u7a0b\u5e8f\u662f\u4e3a\u5176\u4ed6\u64cd\u4f5c\u7cfb\u7edf\u8bbe\u8ba1"
     u"\u7684\uff0c\u65e0\u6cd5\u5728\u6b64\u8ba1\u7b97\u673a\u4e0a\u8fd0\u884c\u3002\u672a\u4e0b\u8f7d\u4efb\u4f55"
     u"\u5185\u5bb9\u3002"},
    {IDS_OPTIONAL_UPDATE,
     u"\u6709\u65b0\u7248\u672c\u7684 Quillon \u53ef\u7528\u3002\r\n\u662f\u5426\u8981\u7acb\u5373\u66f4\u65b0 "
     u"Quillon\uff1f"},
    {IDS_MANDATORY_UPDATE,
     u"\u5fc5\u987b\u66f4\u65b0 Quillon\u3002\r\n\u662f\u5426\u8981\u7acb\u5373\u66f4\u65b0 Quillon\uff1f"},
    {IDS_BUTTON_CANCEL, u"\u53d6\u6d88"},
    {IDS_BUTTON_NO, u"\u5426(&N)"},
    {IDS_BUTTON_OK, u"\u786e\u5b9a"},
    {IDS_BUTTON_YES, u"\u662f(&Y)"},
    {IDS_BUTTON_RETRY, u"\u91cd\u8bd5(&R)"},
    {IDS_PERCENT, u"%1%%"},
};

constexpr StringEntry kEuropeanPortuguese[] = {
    {IDS_CANCEL_QUESTION, u"Pretende cancelar a transfer\u00eancia?"},
    {IDS_CAPTION, u"Quillon"},
    {IDS_STATUS, u"A transferir o Quillon..."},
    {IDS_ALREADY_INSTALLED, u"O Quillon j\u00e1 est\u00e1 instalado."},
    {IDS_NO_SERVER, u"N\u00e3o foi poss\u00edvel ligar ao servidor."},
    {IDS_NO_INTERNET, u"N\u00e3o foi poss\u00edvel ligar \u00e0 Internet."},
    {IDS_ERROR, u"Ocorreu um erro."},
    {IDS_INSTALL, u"Instalar o Quillon"},
    {IDS_INSTALLER_FOREIGN,
     u"O instalador desta atualiza\u00e7\u00e3o foi feito para outro sistema operativo e n\u00e3o pode ser executado "
     u"neste computador. Nada foi transferido."},
    {IDS_OPTIONAL_UPDATE,
     u"Est\u00e1 dispon\u00edvel uma nova vers\u00e3o do Quillon.\r\nPretende atualizar o Quillon agora?"},
    {IDS_MANDATORY_UPDATE, u"Tem de atualizar o Quillon.\r\nPretende atualizar o Quillon agora?"},
    {IDS_BUTTON_CANCEL, u"Cancelar"},
    {IDS_BUTTON_NO, u"&N\u00e3o"},
    {IDS_BUTTON_OK, u"OK"},
    {IDS_BUTTON_YES, u"&Sim"},
    {IDS_BUTTON_RETRY, u"&Repetir"},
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

// The table of each resource language; English serves every other.
struct LanguageTable {
  std::uint16_t resource;
  std::span<const StringEntry> entries;
};

constexpr LanguageTable kTables[] = {
    {9, kEnglish},
    {12, kFrench},
    {7, kGerman},
    {1028, kTraditionalChinese},
    {1030, kDanish},
    {10, kSpanish},
    {1035, kFinnish},
    {16, kItalian},
    {1041, kJapanese},
    {1042, kKorean},
    {19, kDutch},
    {20, kNorwegian},
    {1045, kPolish},
    {1046, kBrazilianPortuguese},
    {1049, kRussian},
    {29, kSwedish},
    {1055, kTurkish},
    {2052, kSimplifiedChinese},
    {2070, kEuropeanPortuguese},
};

const char16_t* Lookup(std::span<const StringEntry> table, int id) {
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
  const std::uint16_t resource = DownloaderMapResourceLanguage(uiLanguage);
  for (const LanguageTable& table : kTables) {
    if (table.resource == resource) text = Lookup(table.entries, id);
  }
  if (!text) text = Lookup(kEnglish, id);
  return text ? std::u16string(text) : std::u16string();
}

std::u16string DownloaderLoadString(int id) { return DownloaderLoadString(id, g_uiLanguage); }
