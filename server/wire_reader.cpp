/*
 * Runs a thread that parses a client's full-transfer stream into items and passes them to the
 * session in batches. Items collect in unpublished_, move to ready_ under mutex_, and are swapped
 * whole into taken_, which the session empties without locking; block buffers travel back through
 * returned_, spare_ and reader_spare_. Since taken_ and returned_ have no lock, Next, NextWithin
 * and Recycle must be called from one thread.
 */
#include "server/wire_reader.h"

#include <new>

#include "engine/protocol/coding.h"

namespace nimbal::server {

WireReader::WireReader(Connection* conn, std::vector<bool> full_after)
    : conn_(conn), full_after_(std::move(full_after)), thread_([this] { Run(); }) {}

WireItem WireReader::Next() {
  WireItem item;
  (void)NextWithin(std::chrono::milliseconds::max(), &item);
  return item;
}

bool WireReader::NextWithin(std::chrono::milliseconds wait, WireItem* item) {
  if (taken_.empty()) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& b : returned_) {
      // Recycled buffers count as held until the session has used up taken_ and comes back here,
      // as Recycle itself takes no lock.
      held_bytes_ -= b->capacity;
      spare_.push_back(std::move(b));
    }
    // The reader may wait for the room these buffers leave.
    if (!returned_.empty()) changed_.notify_all();
    returned_.clear();
    auto ready = [&] { return !ready_.empty() || done_; };
    // Adding the maximum duration to the clock's present time would overflow, so it means a wait
    // without a timeout.
    if (wait == std::chrono::milliseconds::max()) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, wait, ready)) {
      return false;
    }
    if (ready_.empty()) {
      *item = WireItem{};
      return true;
    }
    taken_.swap(ready_);
    changed_.notify_all();
  }
  *item = std::move(taken_.front());
  taken_.pop_front();
  return true;
}

void WireReader::Recycle(std::unique_ptr<WireBlock> b) { returned_.push_back(std::move(b)); }

void WireReader::Stop() {
  if (!thread_.joinable()) return;
  bool shut = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // A reader that has already finished needs no waking, so the connection is left open.
    shut = !done_;
  }
  changed_.notify_all();
  if (shut) conn_->Shutdown();
  thread_.join();
}

bool WireReader::Push(WireItem item) {
  unpublished_.push_back(std::move(item));
  // Hand over before a read that may block, or the session would wait for items already read.
  if (unpublished_.size() < kHandOver && conn_->HasBuffered()) return true;
  return Publish();
}

void WireReader::PublishHeldLocked() {
  for (WireItem& i : unpublished_) {
    if (i.block) held_bytes_ += i.block->capacity;
    ready_.push_back(std::move(i));
  }
}

bool WireReader::Publish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The limits are tested before the batch is added, so it may pass them: 2047 ready items still
    // let 16 more in.
    changed_.wait(lock, [&] {
      return stop_ || (ready_.size() < kReadAhead && held_bytes_ < kReadAheadBytes);
    });
    if (stop_) return false;
    PublishHeldLocked();
    for (auto& b : spare_) reader_spare_.push_back(std::move(b));
    spare_.clear();
  }
  unpublished_.clear();
  changed_.notify_all();
  return true;
}

void WireReader::Run() {
  WireItem last;  // the item that stops the reader
  try {
    if (!ReadItems(&last)) return;
  } catch (const std::bad_alloc&) {
    // A block buffer that cannot be had ends this connection only.
    last = WireItem{};
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) {
      // The last items go in without waiting for room, and before done_ is set, so the session
      // gets them all before kBroken.
      PublishHeldLocked();
      ready_.push_back(std::move(last));
    }
    done_ = true;
  }
  changed_.notify_all();
}

bool WireReader::ReadItems(WireItem* stop_item) {
  // Its kind starts as kBroken, so a failed read just breaks out of the loop.
  WireItem& last = *stop_item;
  size_t next_file = 0;
  bool in_blocks = true;
  while (true) {
    if (!in_blocks) {
      // Between files: read on only into a file that is sent whole.
      if (next_file >= full_after_.size() || !full_after_[next_file]) {
        last.kind = WireItem::Kind::kPaused;
        break;
      }
      int32_t code = 0;
      if (!conn_->ReadInt32(&code)) break;
      if (code != kCommandFileHeader) {
        last.kind = WireItem::Kind::kCommand;
        last.value = code;
        break;
      }
      WireItem header;
      header.kind = WireItem::Kind::kHeader;
      if (!conn_->ReadExact(header.header, sizeof header.header)) break;
      ++next_file;
      // No command follows such a header, so value stays 0 and the next file is checked against
      // full_after_ in turn.
      if (FileHeaderRecord::DecodeFrom(header.header).file_size == kFileSizeNotOpened) {
        if (!Push(std::move(header))) return false;
        continue;
      }
      if (!conn_->ReadInt32(&header.value)) break;
      const bool blocks_follow = header.value == kCommandFullData;
      if (!Push(std::move(header))) return false;
      if (!blocks_follow) {
        // The session closes the connection.
        last.kind = WireItem::Kind::kPaused;
        break;
      }
      in_blocks = true;
      continue;
    }
    int32_t n = 0;
    if (!conn_->ReadInt32(&n)) break;
    if (n == kEndMarker || n == kClientReadError) {
      WireItem end;
      end.kind = n == kEndMarker ? WireItem::Kind::kEndMarker : WireItem::Kind::kClientReadError;
      if (!Push(std::move(end))) return false;
      in_blocks = false;
      continue;
    }
    // 0 and -3 were taken above, so 1 to 65536 pass; the check precedes Resize, which allocates by
    // this length.
    if (n < 0 || n > kMaxSentLength) {
      last.kind = WireItem::Kind::kBadLength;
      last.value = n;
      break;
    }
    WireItem item;
    item.kind = WireItem::Kind::kBlock;
    if (!reader_spare_.empty()) {
      item.block = std::move(reader_spare_.back());
      reader_spare_.pop_back();
    } else {
      item.block = std::make_unique<WireBlock>();
    }
    WireBlock* b = item.block.get();
    b->Resize(static_cast<size_t>(n));
    if (!conn_->ReadExact(b->buffer.get(), b->size)) break;
    if (!conn_->ReadExact(b->record, sizeof b->record)) break;
    if (!Push(std::move(item))) return false;
  }
  return true;
}

}  // namespace nimbal::server
