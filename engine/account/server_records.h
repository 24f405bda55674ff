// The server's listings as the account commands store them: the records of
// a listing reply, their order, and the text files they end up in.
//
// A listing reply uncompresses to NUL-terminated records. The records are
// opaque here: they are ordered by their upper-case form and written one per
// line exactly as received, however long they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal {

// Up to `count` NUL-terminated records from the front of `plain`, as views
// into it (a listing may hold millions of records: they are not copied). A
// last record without its terminator is taken too. Fewer than `count`
// records come back when `plain` holds fewer; a count <= 0 takes none.
[[nodiscard]] std::vector<std::string_view> SplitServerRecords(std::string_view plain,
                                                               int32_t count);

// Orders records ascending by their upper-case form, compared byte by byte
// as unsigned characters. Records equal in upper case keep their order.
void SortByUpperCase(std::vector<std::string_view>* records);

// The bytes a file written in text mode holds for `bytes`: every line-feed
// byte stored as carriage return and line feed.
[[nodiscard]] std::string TextModeBytes(std::string_view bytes);

// One record per line (in text mode), leaving out records of at most
// `shortest_left_out` characters (0 keeps every record, the empty one too).
[[nodiscard]] std::string RecordLines(const std::vector<std::string_view>& records,
                                      size_t shortest_left_out = 0);

// Uncompresses a listing reply whose plain length the server announced.
// False when the length is out of bounds or the bytes are not a zlib stream
// that fits it; *plain then holds nothing usable. On success *plain holds
// what the stream produced, which may be shorter than announced.
[[nodiscard]] bool UncompressListing(std::string_view compressed, int32_t plain_length,
                                     std::string* plain);

}  // namespace nimbal
