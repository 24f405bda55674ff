// System error numbers as the rest of the client knows them.
//
// The client was written against the Windows error and Winsock numbering and
// branches on exact values. Every errno the host reports is translated here,
// once, so nothing above this layer ever sees an errno.
#pragma once

namespace nimbal::platform {

// Windows system error numbers used by the client.
inline constexpr int kErrorSuccess = 0;
inline constexpr int kErrorInvalidFunction = 1;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorNotEnoughMemory = 8;
inline constexpr int kErrorInvalidDrive = 15;
inline constexpr int kErrorNoMoreFiles = 18;
inline constexpr int kErrorWriteProtect = 19;
inline constexpr int kErrorNotReady = 21;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorLockViolation = 33;
inline constexpr int kErrorHandleEof = 38;
inline constexpr int kErrorNotSupported = 50;
inline constexpr int kErrorBadNetPath = 53;
inline constexpr int kErrorBadNetName = 67;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorInvalidPassword = 86;
inline constexpr int kErrorAlreadyAssigned = 85;
inline constexpr int kErrorInvalidParameter = 87;
inline constexpr int kErrorBrokenPipe = 109;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorDirNotEmpty = 145;
inline constexpr int kErrorBusy = 170;
inline constexpr int kErrorAlreadyExists = 183;
inline constexpr int kErrorFilenameExcedRange = 206;
inline constexpr int kErrorDirectory = 267;
inline constexpr int kErrorIoPending = 997;
inline constexpr int kErrorSessionCredentialConflict = 1219;
inline constexpr int kErrorLogonFailure = 1326;

// Winsock error numbers. A clean close by the peer is reported as 0.
inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEdestaddrreq = 10039;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprototype = 10041;
inline constexpr int kWsaEnoprotoopt = 10042;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEnetreset = 10052;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostdown = 10064;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaHostNotFound = 11001;
inline constexpr int kWsaTryAgain = 11002;
inline constexpr int kWsaNoRecovery = 11003;
inline constexpr int kWsaNoData = 11004;

// Translates an errno value from a file or folder operation to the Windows
// error number. 0 stays 0; an errno with no counterpart becomes 31
// (ERROR_GEN_FAILURE), never 0.
[[nodiscard]] int WinErrorFromErrno(int err);

// Translates an errno value from a socket operation to the Winsock number.
// 0 stays 0 (a clean close); an errno with no counterpart becomes 10022.
[[nodiscard]] int WinsockErrorFromErrno(int err);

// Translates a getaddrinfo() result (EAI_*) to the Winsock number.
[[nodiscard]] int WinsockErrorFromResolver(int eai);

}  // namespace nimbal::platform
