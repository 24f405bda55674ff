/*
 * Builds an https address from a host setting and a path. The setting is taken apart step by step:
 * scheme, trailing slashes, port, then host characters. The first piece that does not fit ends the
 * work with nullopt.
 */
#include "platform/download.h"

#include <cctype>

#include "platform/registry.h"

namespace nimbal::platform {
namespace {

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> DownloadAddress(std::string_view setting, std::string_view path) {
  constexpr std::string_view kScheme = "https://";
  std::string_view host = setting;
  if (host.size() >= kScheme.size()) {
    std::string lower;
    for (char c : host.substr(0, kScheme.size()))
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == kScheme) host.remove_prefix(kScheme.size());
  }
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  std::string_view port;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    // Five digits at most keep std::stoi from overflowing; the range check then rejects values
    // such as 70000.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
  }
  if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
  for (char c : host) {
    if (!IsHostChar(c)) return std::nullopt;
  }
  std::string address(kScheme);
  address.append(host);
  if (!port.empty()) {
    address.push_back(':');
    address.append(port);
  }
  // The path is added unchanged, so the caller supplies its leading slash.
  address.append(path);
  return address;
}

std::optional<std::string> ConfiguredDownloadAddress(std::string_view path) {
  return DownloadAddress(QueryRegistryValue(kApplicationKey, kDownloadServerValue), path);
}

}  // namespace nimbal::platform
