/*
 * Checks the framing code against bytes written out by hand, then by round trips, cut inputs and
 * lengths that must be refused. The handwritten bytes pin the wire layout itself, which a round
 * trip cannot do, since an encoder and decoder sharing a mistake would still agree. Each test
 * builds its own data, and the only thing they share is the helper that makes byte strings.
 */
#include "engine/protocol/framing.h"

#include "gtest/gtest.h"

namespace nimbal::protocol {
namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and keeps zero
// bytes, which a plain string literal would end at.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Framing, ExactBytesOfEachShape) {
  std::string out;
  // 600 is 0x0258, so 58 goes out first, then 02.
  PutInteger(&out, 600);
  EXPECT_EQ(out, Bytes({0x58, 0x02, 0x00, 0x00}));
  out.clear();
  PutInteger(&out, -1);
  EXPECT_EQ(out, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  out.clear();
  // Eight different byte values, so a swap of bytes or of the two 32-bit halves would show.
  PutLongInteger(&out, 0x0102030405060708LL);
  EXPECT_EQ(out, Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  out.clear();
  PutCountedText(&out, "abc");
  EXPECT_EQ(out, Bytes({0x04, 0, 0, 0, 0x61, 0x62, 0x63, 0x00}));
  out.clear();
  PutCountedBytes(&out, "abc");
  EXPECT_EQ(out, Bytes({0x03, 0, 0, 0, 0x61, 0x62, 0x63}));
}

TEST(Framing, EmptyPackedListIsTheCountAloneInOrderA) {
  PackedList empty;
  std::string a, b;
  empty.EncodeOrderA(&a);
  empty.EncodeOrderB(&b);
  EXPECT_EQ(a, Bytes({0, 0, 0, 0}));
  // Order B still writes both lengths: three zero integers, 12 bytes.
  EXPECT_EQ(b, std::string(12, '\0'));
  std::string_view input = a;
  // Starts with other values, so the zero count below must come from the decoder.
  PackedList decoded{5, 5, "x"};
  ASSERT_EQ(PackedList::DecodeOrderA(&input, &decoded), DecodeStatus::kOk);
  EXPECT_EQ(decoded.count, 0);
  EXPECT_TRUE(input.empty());
}

TEST(Framing, PackedListRoundTripsInBothOrders) {
  std::string plain;
  // The lines differ only in their number, so the list compresses well and the size comparison
  // below holds.
  for (int i = 0; i < 500; ++i) plain += "C:\\data\\file" + std::to_string(i) + ".txt/120/99\n";
  PackedList list;
  ASSERT_TRUE(PackedList::Pack(500, plain, &list));
  EXPECT_LT(list.compressed.size(), plain.size());
  EXPECT_EQ(list.compressed.substr(0, 1), Bytes({0x78}));  // zlib format

  std::string a;
  list.EncodeOrderA(&a);
  // The headers are put together by hand to pin the one difference between the orders: A has the
  // compressed length before the plain one, B after it.
  std::string header;
  PutInteger(&header, 500);
  PutInteger(&header, static_cast<int32_t>(list.compressed.size()));
  PutInteger(&header, static_cast<int32_t>(plain.size()));
  EXPECT_EQ(a, header + list.compressed);

  std::string b;
  list.EncodeOrderB(&b);
  header.clear();
  PutInteger(&header, 500);
  PutInteger(&header, static_cast<int32_t>(plain.size()));
  PutInteger(&header, static_cast<int32_t>(list.compressed.size()));
  EXPECT_EQ(b, header + list.compressed);

  for (auto [bytes, decode] :
       {std::pair{a, &PackedList::DecodeOrderA}, std::pair{b, &PackedList::DecodeOrderB}}) {
    // The view points into this iteration's own copy of the bytes, which outlives its use here.
    std::string_view input = bytes;
    PackedList decoded;
    ASSERT_EQ(decode(&input, &decoded), DecodeStatus::kOk);
    EXPECT_TRUE(input.empty());
    std::string unpacked;
    ASSERT_TRUE(decoded.Unpack(&unpacked));
    EXPECT_EQ(unpacked, plain);
    EXPECT_EQ(decoded.count, 500);
  }
}

TEST(Framing, CutInputConsumesNothing) {
  std::string bytes;
  PutCountedText(&bytes, "hello");
  PackedList list;
  ASSERT_TRUE(PackedList::Pack(1, "one line\n", &list));
  std::string packed;
  list.EncodeOrderB(&packed);
  // The encoded text is 10 bytes, 4 of length and 6 of body, so cuts 0 to 9 end inside both the
  // length and the body. The full size is left out because it would decode.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::string_view input(bytes.data(), cut);
    std::string text;
    EXPECT_EQ(GetCountedText(&input, &text), DecodeStatus::kShortInput);
    EXPECT_EQ(input.size(), cut);
  }
  // From cut 12 on, both lengths are readable and consistent, so the short result comes from the
  // missing compressed bytes.
  for (size_t cut = 0; cut < packed.size(); ++cut) {
    std::string_view input(packed.data(), cut);
    PackedList decoded;
    EXPECT_EQ(PackedList::DecodeOrderB(&input, &decoded), DecodeStatus::kShortInput);
    EXPECT_EQ(input.size(), cut);
  }
  std::string_view three("abc");
  int32_t value;
  EXPECT_EQ(GetInteger(&three, &value), DecodeStatus::kShortInput);
}

TEST(Framing, AnnouncedLengthsBeyondTheBoundsAreRefused) {
  std::string huge_text;
  PutInteger(&huge_text, kMaxCountedTextBytes + 1);
  huge_text += "abc";
  std::string_view input = huge_text;
  std::string text;
  // Only three body bytes follow, yet the answer is kBadLength and not kShortInput, because the
  // bound is checked first.
  EXPECT_EQ(GetCountedText(&input, &text), DecodeStatus::kBadLength);
  EXPECT_EQ(input.size(), huge_text.size());

  std::string negative;
  PutInteger(&negative, -4);
  input = negative;
  EXPECT_EQ(GetCountedBytes(&input, &text), DecodeStatus::kBadLength);

  // A list that announces 2 GiB of plain text.
  std::string list;
  PutInteger(&list, 1);
  PutInteger(&list, 0x7FFFFFFF);
  // Ten compressed bytes can yield at most 10 * 1032 = 10320 plain ones, far below the announced
  // length.
  PutInteger(&list, 10);
  list += std::string(10, 'z');
  input = list;
  PackedList decoded;
  EXPECT_EQ(PackedList::DecodeOrderB(&input, &decoded), DecodeStatus::kBadLength);
  // Filled in directly, without a decoder, to show that Unpack checks the lengths itself.
  PackedList announced{1, 0x7FFFFFFF, "zz"};
  std::string plain;
  EXPECT_FALSE(announced.Unpack(&plain));
}

TEST(Framing, ReceivedTextStopsAtItsFirstZeroByte) {
  // The explicit size 5 keeps the zero byte inside the string, with "cd" behind it.
  std::string bytes = Bytes({5, 0, 0, 0}) + std::string("ab\0cd", 5) + "next";
  std::string_view input = bytes;
  std::string text;
  ASSERT_EQ(GetCountedText(&input, &text), DecodeStatus::kOk);
  EXPECT_EQ(text, "ab");
  // All five counted bytes are consumed, although "cd" is dropped from the text.
  EXPECT_EQ(input, "next");
  EXPECT_EQ(TextFromCountedBody("no zero"), "no zero");
}

TEST(Framing, UnpackRefusesAWrongLengthOrCorruptBytes) {
  PackedList list;
  ASSERT_TRUE(PackedList::Pack(1, "some plain list text\n", &list));
  PackedList wrong_length = list;
  // One byte too few: the buffer is too small for the stream.
  wrong_length.plain_length -= 1;
  std::string plain;
  EXPECT_FALSE(wrong_length.Unpack(&plain));
  // Now one more than the true length: the stream unpacks, but fills less than the buffer.
  wrong_length.plain_length += 2;
  EXPECT_FALSE(wrong_length.Unpack(&plain));
  PackedList corrupt = list;
  // Changes a byte in the middle of the stream and leaves both lengths right, so the refusal has
  // to come from zlib.
  corrupt.compressed[corrupt.compressed.size() / 2] ^= 0x55;
  EXPECT_FALSE(corrupt.Unpack(&plain));
}

TEST(Framing, ListsLongerThan64MiBPackAndUnpack) {
  // An account of some hundred thousand files makes a plain list this long.
  std::string plain;
  // 70 MiB is above kMaxCountedBytes, the 64 MiB bound on single values, which must not apply to
  // lists.
  plain.reserve(70 << 20);
  for (int i = 0; plain.size() < (70u << 20); ++i) {
    plain += "C:\\Users\\ann\\Documents\\projects\\folder" + std::to_string(i % 997) +
             "\\file" + std::to_string(i) + ".txt/4096/01-02-2008 09:05:07";
    // Added separately, because appending a literal would stop at the zero byte.
    plain.push_back('\0');
  }
  PackedList list;
  // The count is carried as given and is not compared with the entries in the list.
  ASSERT_TRUE(PackedList::Pack(123456, plain, &list));
  std::string encoded;
  list.EncodeOrderB(&encoded);
  std::string_view input = encoded;
  PackedList decoded;
  ASSERT_EQ(PackedList::DecodeOrderB(&input, &decoded), DecodeStatus::kOk);
  std::string unpacked;
  ASSERT_TRUE(decoded.Unpack(&unpacked));
  // A plain comparison, so that a failure does not print two strings of 70 MiB.
  EXPECT_TRUE(unpacked == plain);
}

// The rows sit on each limit and one past it: 1000 plain bytes allow 1000 + 1 + 50 = 1051
// compressed ones, and 10 compressed bytes allow 10320 plain ones.
TEST(Framing, PackedLengthsMustDescribeOneList) {
  struct Case {
    int64_t plain;
    int64_t compressed;
    bool consistent;
  } cases[] = {
      {0, 8, true},                       // an empty list compresses to a few bytes
      {1000, 1051, true},                 // the compression buffer's capacity
      {1000, 1052, false},                // beyond it
      {10320, 10, true},                  // deflate's largest ratio
      {10321, 10, false},                 // beyond it
      {0x7FFFFFFF, 0x7FFFFFFF, true},     // as long as the length fields go
      {-1, 10, false},
      {10, -1, false},
  };
  for (const Case& c : cases) {
    // The pair is printed because all rows fail on this same line.
    EXPECT_EQ(PackedLengthsAreConsistent(c.plain, c.compressed), c.consistent)
        << c.plain << " " << c.compressed;
  }
}

TEST(Framing, CompressBufferCapacity) {
  EXPECT_EQ(CompressBufferCapacity(0), 50u);
  EXPECT_EQ(CompressBufferCapacity(1000), 1051u);
  EXPECT_EQ(CompressBufferCapacity(1500), 1551u);  // 1551.5 truncated
}

}  // namespace
}  // namespace nimbal::protocol
