#pragma once
// Values the build fixes for the local CRM, each set through the CMake cache variable of the same name.
#include <string_view>

#ifndef KOVA_LOCAL_CRM_SECRETS_PASSPHRASE
#define KOVA_LOCAL_CRM_SECRETS_PASSPHRASE "emba-frowlyn-juvid-tor-q4-balmy-sprodecant"
#endif

namespace kova::local_crm {

// The passphrase of the local CRM's secret store; the default is public, as for the sales-agent store.
inline constexpr std::string_view kSecretsPassphrase = KOVA_LOCAL_CRM_SECRETS_PASSPHRASE;

}  // namespace kova::local_crm
