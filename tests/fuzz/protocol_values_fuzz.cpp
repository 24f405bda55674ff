// The engine's decoders of the value shapes a server sends: integers,
// counted texts and bytes, packed lists in both orders and their
// uncompression, and the listing replies of the account commands (split into
// records, ordered, written as lines).
//
// Input: one byte choosing the decoder, then the bytes as they came off the
// wire.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/account/server_records.h"
#include "engine/protocol/framing.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
using namespace nimbal::protocol;

namespace {

// A decoder consumes its value on success and nothing otherwise.
void CheckConsumed(std::string_view before, std::string_view after, DecodeStatus status,
                   size_t consumed_on_success) {
  if (status == DecodeStatus::kOk) {
    FUZZ_CHECK(after.size() + consumed_on_success == before.size());
    FUZZ_CHECK(after.data() == before.data() + consumed_on_success);
  } else {
    FUZZ_CHECK(after.data() == before.data() && after.size() == before.size());
  }
}

void Values(std::string_view wire) {
  // As the client reads a reply: values one after the other until one fails.
  while (!wire.empty()) {
    std::string_view before = wire;
    int32_t kind = static_cast<uint8_t>(wire[0]) % 4;
    wire.remove_prefix(1);
    before = wire;
    DecodeStatus status;
    if (kind == 0) {
      int32_t v;
      status = GetInteger(&wire, &v);
      CheckConsumed(before, wire, status, kIntegerSize);
    } else if (kind == 1) {
      int64_t v;
      status = GetLongInteger(&wire, &v);
      CheckConsumed(before, wire, status, kLongIntegerSize);
    } else if (kind == 2) {
      std::string text;
      status = GetCountedText(&wire, &text, 4096);
      if (status == DecodeStatus::kOk) {
        size_t body = before.size() - wire.size() - kIntegerSize;
        FUZZ_CHECK(text.size() <= body);
        FUZZ_CHECK(text.find('\0') == std::string::npos);
      }
      CheckConsumed(before, wire, status, before.size() - wire.size());
    } else {
      std::string bytes;
      status = GetCountedBytes(&wire, &bytes, 4096);
      if (status == DecodeStatus::kOk) {
        FUZZ_CHECK(bytes.size() <= 4096);
        FUZZ_CHECK(before.substr(kIntegerSize, bytes.size()) == bytes);
      }
      CheckConsumed(before, wire, status, kIntegerSize + bytes.size());
    }
    if (status != DecodeStatus::kOk) break;
  }
}

void Packed(std::string_view wire, bool order_a) {
  std::string_view before = wire;
  PackedList list;
  DecodeStatus status =
      order_a ? PackedList::DecodeOrderA(&wire, &list) : PackedList::DecodeOrderB(&wire, &list);
  if (status != DecodeStatus::kOk) {
    FUZZ_CHECK(wire.data() == before.data() && wire.size() == before.size());
    return;
  }
  FUZZ_CHECK(wire.size() + list.compressed.size() <= before.size());
  std::string plain;
  if (!list.Unpack(&plain)) return;
  FUZZ_CHECK(plain.size() == static_cast<size_t>(list.plain_length));
  // What was unpacked packs and unpacks to the same bytes.
  PackedList again;
  if (PackedList::Pack(list.count, plain, &again)) {
    std::string back;
    FUZZ_CHECK(again.Unpack(&back));
    FUZZ_CHECK(back == plain);
  }
}

void Listing(FuzzInput& in) {
  int32_t plain_length = in.Int32() % (1 << 20);
  int32_t count = in.Int32() % 10000;
  std::string compressed = in.Rest();
  std::string plain;
  if (!nimbal::UncompressListing(compressed, plain_length, &plain)) return;
  FUZZ_CHECK(plain_length >= 0 && plain.size() <= static_cast<size_t>(plain_length));
  std::vector<std::string_view> records = nimbal::SplitServerRecords(plain, count);
  FUZZ_CHECK(records.size() <= static_cast<size_t>(std::max(count, 0)));
  for (std::string_view r : records) {
    FUZZ_CHECK(r.data() >= plain.data() && r.data() + r.size() <= plain.data() + plain.size());
  }
  nimbal::SortByUpperCase(&records);
  std::string lines = nimbal::RecordLines(records, in.Byte() % 3);
  FUZZ_CHECK(nimbal::TextModeBytes(lines).size() >= lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.Byte() % 4) {
    case 0:
      Values(in.Rest());
      break;
    case 1:
      Packed(in.Rest(), true);
      break;
    case 2:
      Packed(in.Rest(), false);
      break;
    default:
      Listing(in);
      break;
  }
  return 0;
}
