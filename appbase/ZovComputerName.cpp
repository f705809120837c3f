/*
 * Asks the resolver for the canonical form of the local host name and keeps the plain host name
 * when the lookup fails or brings none.
 */
#include "ZovComputerName.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "XpTextConv.h"

XpString ZovGetComputerName() {
  // The last byte is never offered to gethostname, so the name stays terminated even when it is
  // cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return XpString(u"(Windows PC)");
  std::string name = host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
    if (found->ai_canonname && found->ai_canonname[0] != '\0') name = found->ai_canonname;
    freeaddrinfo(found);
  }
  return XpStringFromUtf8StdString(name);
}
