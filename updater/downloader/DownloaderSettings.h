#pragma once

// Build settings of the updater (CMake cache values QLN_UPDATE_BASE_URL, QLN_UPDATE_SIGNER_NAME).
#ifndef QLN_UPDATE_BASE_URL
#define QLN_UPDATE_BASE_URL "https://update.quillon.invalid/qln/module/win/"
#endif
// The subject CN of the certificate that signs the installer: the maker's name, 35 characters.
#ifndef QLN_UPDATE_SIGNER_NAME
#define QLN_UPDATE_SIGNER_NAME "Vorn Interactive Entertainment Inc."
#endif
