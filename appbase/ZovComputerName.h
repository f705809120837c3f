#pragma once

#include "XpString.h"

// The PC's fully qualified host name (the canonical name of the host name when the resolver
// knows one); "(Windows PC)" when no name can be read, as peers expect some text.
XpString ZovGetComputerName();
