// The results of the file transfers, which the backup driver branches on.
#pragma once

#include <cstdint>

namespace nimbal {

inline constexpr int32_t kTransferOk = 0;
// A value could not be moved (the checksum count of a delta), or a file
// position could not be taken or set.
inline constexpr int32_t kTransferFailed = -1;
// The local file could not be opened or read; the server was told.
inline constexpr int32_t kTransferFileNotRead = -5;
// The server already holds the whole file (restart).
inline constexpr int32_t kTransferAlreadyComplete = -6;
// Cancelled by the user or the scheduler, or bandwidth 0.
inline constexpr int32_t kTransferCancelled = -414;

inline constexpr int32_t ERROR_NO_INCREMENTAL = -602;          // the server offers no delta
inline constexpr int32_t ERROR_READ_FILE_STATUS = -603;        // restart: status record
inline constexpr int32_t ERROR_SEND_FILE_HEADER_INFO = -604;   // header not sent
inline constexpr int32_t ERROR_SEND_READ_ERROR = -605;         // -3 not sent after a read error
inline constexpr int32_t ERROR_SEND_BLOCK = -606;              // block length or data
inline constexpr int32_t ERROR_SEND_BLOCK_RECORD = -607;       // BlockRecord
inline constexpr int32_t ERROR_SEND_END_MARKER = -608;         // end marker after the blocks
inline constexpr int32_t ERROR_SEND_EMPTY_END_MARKER = -609;   // end marker of an empty read
inline constexpr int32_t ERROR_RECEIVE_CHECKSUMS = -610;       // checksum records
inline constexpr int32_t ERROR_SEND_MATCH = -611;              // aligned or tail match, end record
inline constexpr int32_t ERROR_SEND_LITERAL = -612;            // whole-block, short or tail literal
inline constexpr int32_t ERROR_SEND_ROLLING_MATCH = -613;      // sliding-search match
inline constexpr int32_t ERROR_SEND_ROLLING_LITERAL = -614;    // literal after a sliding search
inline constexpr int32_t ERROR_SEND_FILE_LEN = -615;           // restart: path length
inline constexpr int32_t ERROR_SEND_FILE_PATH = -616;          // restart: path
inline constexpr int32_t ERROR_SEND_BACKUP_SET = -617;         // restart: backup set number
inline constexpr int32_t ERROR_READ_FILE_INFO = -618;          // restart: held length
inline constexpr int32_t ERROR_SEND_RESTART_COMMAND = -619;    // restart: 570
inline constexpr int32_t ERROR_SEND_SEEK_ERROR = -620;         // restart: -3 after a seek error
inline constexpr int32_t ERROR_RESTART_SEND_BLOCK = -621;      // restart: block or -3
inline constexpr int32_t ERROR_RESTART_SEND_RECORD = -622;     // restart: BlockRecord
inline constexpr int32_t ERROR_RESTART_SEND_END_MARKER = -623; // restart: end marker
// Restart: what the server holds cannot be matched to the blocks this engine
// sent (or the file changed since); the server was told to drop its partial
// copy, and the file is to be sent again whole. Outside the range of the
// retryable exchange failures on purpose.
inline constexpr int32_t kRestartNotResumable = -624;

// Sent in place of a block length (or a delta record) when the file could
// not be read: the server drops what it received of the file.
inline constexpr int32_t kClientReadError = -3;

// The most checksum records a delta accepts from the server: the blocks of a
// 120 GiB file (160 MiB of records). More are refused before anything is
// allocated for them.
inline constexpr int32_t kMaxChecksumRecords = 1 << 22;

}  // namespace nimbal
