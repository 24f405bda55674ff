// The result codes a command writes into DLLOutput.txt for its caller.
//
// The caller branches on the exact value, so every code is a named constant
// here and nowhere else.
#pragma once

#include <cstdint>

namespace nimbal::result {

// Fixes the numbers by which a command's outcome is told apart. The sign does not separate good
// from bad: 0 and 402 are good ends, while 401, 12006 and 12007 are positive and are not. Compare
// with the constants, never with "less than zero".
inline constexpr int32_t kSuccess = 402;
inline constexpr int32_t kBackupFinished = 0;
// Differs from kUserNameWrong only in its sign, so a lost minus turns one outcome into the other.
inline constexpr int32_t kBackupCancelledWhileResuming = 401;
inline constexpr int32_t kResumeFailedTooOften = -7;
inline constexpr int32_t kUserNameWrong = -401;
inline constexpr int32_t kPasswordWrong = -403;
inline constexpr int32_t kPassphraseWrong = -404;
inline constexpr int32_t kRemoteContentsNotTransferred = -405;
inline constexpr int32_t kLocalDiskFull = -406;
inline constexpr int32_t kVersionsOrDeletionFailed = -408;
inline constexpr int32_t kNothingSelected = -409;
inline constexpr int32_t kBackupAlreadyRunning = -410;
inline constexpr int32_t kNotAvailableOnServer = -412;
inline constexpr int32_t kVersionListUnreadable = -413;
// LogFileFailure writes no line for this value.
inline constexpr int32_t kCancelled = -414;
inline constexpr int32_t kServerDatabaseError = -415;
inline constexpr int32_t kUnexpectedFailure = -416;
inline constexpr int32_t kNothingToSend = -418;
inline constexpr int32_t kEncryptionNotSupported = -422;
inline constexpr int32_t kCancelledDuringPreparation = -424;
inline constexpr int32_t kEverythingExcluded = -426;
// First is the numerically lowest, so a range check reads code >= kAccountStateFirst && code <=
// kAccountStateLast.
inline constexpr int32_t kAccountStateFirst = -511;  // -511 ... -505: account states
inline constexpr int32_t kAccountStateLast = -505;
// Equal to kAccountStateLast: a switch cannot have a case for both, and a range check that runs
// first takes this code too.
inline constexpr int32_t kMachineNotRegistered = -505;
inline constexpr int32_t kRestoreDriveNotWorking = -600;
inline constexpr int32_t kRestoreFileNotWritable = -602;
inline constexpr int32_t kRestorePathTooLong = -1002;
inline constexpr int32_t kProxyAuthenticationFailed = -12009;
inline constexpr int32_t kProxyNotReachable = -12010;
inline constexpr int32_t kProxyVersionRefused = 12006;
inline constexpr int32_t kProxyMethodRefused = 12007;

}  // namespace nimbal::result
