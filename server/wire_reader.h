// Reads the client's stream of full transfers on a thread of its own, ahead
// of the session that stores the blocks, so that the network (receiving and
// decrypting, the costliest part) and the storing overlap.
//
// Files of a backup arrive one after the other with nothing answered in
// between as long as each is sent whole, so the reader goes on past a
// file's end marker into the next file's 400, header and 500 when the
// session told it that this file is a full transfer too. It stops before
// anything else: a file the server must first send checksums for, or a
// command other than 400, which it hands over. While it runs, the
// connection is its alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/wire.h"

namespace nimbal::server {

// A block of a full transfer as it came off the wire. The session hashes
// it: the reader has the most work of the pipeline (decrypting).
//
// The buffer is reused block after block and grows only for a longer
// block; it is never cleared, since every block is read over it whole
// before it is used.
struct WireBlock {
  std::string_view data() const { return {buffer.get(), size}; }
  // Makes room for a block of n bytes.
  void Resize(size_t n) {
    if (n > capacity) {
      buffer.reset(new char[n]);
      capacity = n;
    }
    size = n;
  }
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t size = 0;
  char record[BlockRecord::kEncodedSize];
};

// One thing the reader took off the wire, in the order it came.
struct WireItem {
  enum class Kind {
    kBlock,            // a block of the transfer
    kEndMarker,        // the end marker of the transfer
    kClientReadError,  // -3 in place of a block's length: the client could not read on
    kBadLength,        // a block length out of range (`value`); the reader has stopped
    kHeader,           // 400 and the next file's header; `value` is the command that
                       // followed it (500), or 0 for a file the client could not open
    kCommand,          // a command other than 400 (`value`); the reader has stopped
    kPaused,           // the reader stopped before the next command
    kBroken,           // the connection failed; the reader has stopped
  };
  Kind kind = Kind::kBroken;
  std::unique_ptr<WireBlock> block;
  char header[FileHeaderRecord::kEncodedSize] = {};
  int32_t value = 0;
};

class WireReader {
 public:
  // Starts reading the blocks of a full transfer whose 500 has been read.
  // `full_after[i]` tells whether the i-th file after it is sent whole,
  // which lets the reader read on into it.
  WireReader(Connection* conn, std::vector<bool> full_after);
  ~WireReader() { Stop(); }
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;

  // The next item; after one that stops the reader, kBroken for ever.
  WireItem Next();
  // The same, waiting at most `wait`; false when nothing came meanwhile.
  bool NextWithin(std::chrono::milliseconds wait, WireItem* item);
  // Hands a stored block's buffer back for reuse.
  void Recycle(std::unique_ptr<WireBlock> b);
  // Gives up on the rest of the stream. A reader still waiting for the
  // network is woken by shutting the connection down.
  void Stop();

 private:
  // The buffers of the blocks handed to the session and not given back
  // yet, and the items read ahead; bound the memory whatever the file. The
  // session stops taking blocks while it writes a batch's rows to the
  // database (tens of milliseconds): the read-ahead takes what the client
  // sends meanwhile, so that the connection goes on at its speed.
  static constexpr size_t kReadAheadBytes = 32 << 20;
  static constexpr size_t kReadAhead = 2048;
  // Items handed over at once while more are waiting in the connection:
  // one wake-up of the other thread for many blocks.
  static constexpr size_t kHandOver = 16;

  void Run();
  // Reads items until one stops the reader (`last`); false when the
  // session stopped it first.
  bool ReadItems(WireItem* last);
  // Adds an item; false when the session stopped the reader.
  bool Push(WireItem item);
  // Hands the items read so far to the session.
  bool Publish();
  // Moves the items read since the last hand-over to the session's side,
  // counting their buffers; mutex_ is held.
  void PublishHeldLocked();

  Connection* conn_;
  std::vector<bool> full_after_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<WireItem> ready_;
  size_t held_bytes_ = 0;  // see kReadAheadBytes
  std::vector<std::unique_ptr<WireBlock>> spare_;
  // The reader's items not handed over yet, and its spare buffers.
  std::vector<WireItem> unpublished_;
  std::vector<std::unique_ptr<WireBlock>> reader_spare_;
  // The session's items taken over, and the buffers it is done with.
  std::deque<WireItem> taken_;
  std::vector<std::unique_ptr<WireBlock>> returned_;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;  // last, so that it starts with everything above set up
};

}  // namespace nimbal::server
