#pragma once
// Values the build fixes for the sales agent, each set through the CMake cache variable of the same name.
#include <string_view>

#ifndef KOVA_SALES_AGENT_SECRETS_PASSPHRASE
#define KOVA_SALES_AGENT_SECRETS_PASSPHRASE "olmu-crawbin-tevok-rundy-k9-holme-quivernabt"
#endif

namespace kova::sales_agent {

// The passphrase of the sales-agent secret store. The default is public: the store keeps the secrets from being
// read as plain text by a casual look, not from someone who has this build.
inline constexpr std::string_view kSecretsPassphrase = KOVA_SALES_AGENT_SECRETS_PASSPHRASE;

}  // namespace kova::sales_agent
