/*
 * Checks the listing helpers on small inputs built by hand, from splitting and sorting records to
 * writing them as lines and unpacking a zlib stream.
 */
#include "engine/account/server_records.h"

#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace nimbal {
namespace {

using Records = std::vector<std::string_view>;

TEST(SplitServerRecords, TakesAtMostTheCountAndAnUnterminatedLastRecord) {
  // The explicit length of 9 keeps the embedded zero bytes; the two adjacent ones enclose the
  // empty third record.
  std::string plain("a\0bb\0\0ccc", 9);
  EXPECT_EQ(SplitServerRecords(plain, 10), (Records{"a", "bb", "", "ccc"}));
  EXPECT_EQ(SplitServerRecords(plain, 2), (Records{"a", "bb"}));
  EXPECT_EQ(SplitServerRecords(plain, 0), Records{});
  EXPECT_EQ(SplitServerRecords(plain, -1), Records{});
  // The terminator ends the text, so no empty record follows "x".
  EXPECT_EQ(SplitServerRecords(std::string("x\0", 2), 3), Records{"x"});
}

TEST(SortByUpperCase, ComparesUpperCaseBytesAsUnsigned) {
  Records r = {"b", "\xE9t\xE9", "A", "_x", "a", "Zz", "[y"};
  SortByUpperCase(&r);
  // '[' (0x5B) and '_' (0x5F) sort after 'Z' in upper case; 0xE9 after all
  // ASCII; "A" and "a" are equal and keep their order.
  EXPECT_EQ(r, (Records{"A", "a", "b", "Zz", "[y", "_x", "\xE9t\xE9"}));
}

TEST(RecordLines, WritesTextModeLinesAndLeavesOutShortRecords) {
  std::string long_record(300, 'L');
  Records r = {"12345", "123456", "a\nb", "", long_record};
  // The limit is inclusive: "12345" with its 5 characters is dropped, "123456" stays.
  EXPECT_EQ(RecordLines(r, 5), "123456\r\n" + long_record + "\r\n");
  EXPECT_EQ(RecordLines(r), "12345\r\n123456\r\na\r\nb\r\n\r\n" + long_record + "\r\n");
  // A carriage return already there is not recognised, so "\r\n" grows to "\r\r\n" and 6 bytes
  // become 8.
  EXPECT_EQ(TextModeBytes(std::string("x\0\ny\r\n", 6)), std::string("x\0\r\ny\r\r\n", 8));
}

TEST(UncompressListing, AcceptsAStreamThatFitsAndRefusesTheRest) {
  std::string plain("first\0second\0", 13);
  uLongf n = compressBound(plain.size());
  std::string packed(n, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  // compress has set n to the real size; without the cut, the unused rest of the bound would count
  // as stream bytes.
  packed.resize(n);
  std::string out;
  EXPECT_TRUE(UncompressListing(packed, static_cast<int32_t>(plain.size()), &out));
  EXPECT_EQ(out, plain);
  EXPECT_TRUE(UncompressListing(packed, 1000, &out));  // announced too long: what came
  EXPECT_EQ(out, plain);
  EXPECT_FALSE(UncompressListing(packed, 3, &out));  // does not fit
  EXPECT_FALSE(UncompressListing("not zlib", 100, &out));
  EXPECT_FALSE(UncompressListing(packed.substr(0, packed.size() / 2), 100, &out));
  // The stream itself is good in this call and the next, so the refusal comes from the announced
  // length alone: negative here, then one byte over 64 MiB.
  EXPECT_FALSE(UncompressListing(packed, -5, &out));
  EXPECT_FALSE(UncompressListing(packed, (64 << 20) + 1, &out));
}

}  // namespace
}  // namespace nimbal
