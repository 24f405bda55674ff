// Addresses on the download server of the installers.
//
// The server is a setting: the value "DownloadServer" of the key
// Software\Quellsoft\NimbalE\Application in this user's registry (see
// registry.h), a host name with an optional port ("downloads.example.org",
// "downloads.example.org:8443"), optionally written with "https://" in front.
// Installers are only ever fetched over https from that host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbal::platform {

inline constexpr char kApplicationKey[] = "Software\\Quellsoft\\NimbalE\\Application";
inline constexpr char kDownloadServerValue[] = "DownloadServer";

// "https://" + host + path for a setting that names a host (letters, digits,
// "-" and "." with an optional ":port"); nullopt for an empty setting or one
// that names anything else (another scheme, a user, a path, a query).
[[nodiscard]] std::optional<std::string> DownloadAddress(std::string_view setting,
                                                         std::string_view path);

// DownloadAddress with this user's setting.
[[nodiscard]] std::optional<std::string> ConfiguredDownloadAddress(std::string_view path);

}  // namespace nimbal::platform
