#pragma once
// Values the build fixes. Each can be changed through the CMake cache variable of the same name.
#include <string_view>

#ifndef KOVA_CLOUD_URL
#define KOVA_CLOUD_URL "https://app.kova.cloud"
#endif
#ifndef KOVA_PRODUCT_DOMAIN
#define KOVA_PRODUCT_DOMAIN "kova.cloud"
#endif
#ifndef KOVA_VIMRA_ORIGIN
#define KOVA_VIMRA_ORIGIN "https://vimra.kova.cloud"
#endif
#ifndef KOVA_DOCS_URL
#define KOVA_DOCS_URL "https://docs.kova.cloud"
#endif
#ifndef KOVA_APP_ID
#define KOVA_APP_ID "cloud.kova.desktop"
#endif

namespace kova::core {

inline constexpr std::string_view kProductName = "Kova";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kCloudUrl = KOVA_CLOUD_URL;
inline constexpr std::string_view kProductDomain = KOVA_PRODUCT_DOMAIN;
inline constexpr std::string_view kVimraOrigin = KOVA_VIMRA_ORIGIN;
inline constexpr std::string_view kDocsUrl = KOVA_DOCS_URL;
inline constexpr std::string_view kBuiltinHttpHost = "kova.localhost";
inline constexpr std::string_view kAppIdentifier = KOVA_APP_ID;
inline constexpr std::string_view kFrameworkName = "webkitgtk";
// The per-user directory names of this product and of its former name.
inline constexpr std::string_view kAppDirName = "kova-desktop";
inline constexpr std::string_view kLegacyAppDirName = "tarn-desktop";
inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:3000";

}  // namespace kova::core
