// Result codes of the transport layer that callers branch on.
//
// The values are part of the engine's contract with its callers (the session
// turns them into the user's messages), so they are fixed numbers.
#pragma once

#include <cstdint>

namespace nimbal::transport {

// CSecureChannel::CreateClient
inline constexpr int32_t kCreateClientOk = 0;
inline constexpr int32_t kTlsLibraryInitFailed = 12000;
inline constexpr int32_t kRootCertificateNotLoaded = 12001;
inline constexpr int32_t kDefaultCertificatePathsNotLoaded = 12002;
inline constexpr int32_t kCipherListRejected = 12003;

// CSecureChannel::Connect
inline constexpr int32_t kConnectOk = 0;
// Bad host text, server unreachable, proxy answer cut short, SOCKS5 request
// refused, or a failed TLS handshake on a direct connection.
inline constexpr int32_t kConnectFailed = -416;
// The connection object could not be made, or the HTTP CONNECT request could
// not be written (the Winsock "not connected" number).
inline constexpr int32_t kConnectNoConnectionObject = 10057;
// The SOCKS5 greeting could not be written or its answer read (the Winsock
// "connection reset" number).
inline constexpr int32_t kConnectSocksGreetingFailed = 10054;
inline constexpr int32_t kConnectProxyUnreachable = -12010;
// The SOCKS5 proxy refused the user name and password, or the TLS handshake
// through a proxy failed.
inline constexpr int32_t kConnectProxyAuthFailed = -12009;
inline constexpr int32_t kConnectSocksVersionUnsupported = 12006;
inline constexpr int32_t kConnectSocksMethodUnsupported = 12007;

// Proxy types as the input record gives them; any other value is SOCKS5.
inline constexpr int32_t kProxyTypeHttp = 1;

}  // namespace nimbal::transport
