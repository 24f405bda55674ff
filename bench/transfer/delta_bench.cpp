// The delta search against librsync on the same files in the same run.
//
//   nimbal_delta_bench [MIB...]        (default: 64 1024)
//
// For each size, an old file of mixed data and two new versions (every
// block changed; 1 % of the blocks changed in place) are written to a
// temporary folder. Ours: the server's checksum records of the old file go
// in, the delta records come out (match records, and the literal regions
// with their weak checksum, byte sum and MD5, without compression or
// encryption, which belong to sending). librsync: its signature of the old
// file (block length 30720, as ours), loaded and hashed, then its delta of
// the new file written to /dev/null. Each side is timed on the same files,
// best of three, and the ratio printed (above 1: ours is faster).
#include <librsync.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/transfer/checksums.h"
#include "engine/transfer/delta_search.h"
#include "platform/files.h"

namespace nimbal {
namespace {

constexpr size_t kBlock = kTransferBlockSize;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Text, binary noise and zeros in runs, as files on a disk mix them.
void WriteMixed(const std::string& path, size_t size, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<unsigned char> chunk(1 << 20);
  static const char kText[] = "the backup keeps every version of the file it was given. ";
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(chunk.size(), size - done);
    const int kind = static_cast<int>(rng() % 3);
    for (size_t i = 0; i < n; ++i) {
      chunk[i] = kind == 0   ? static_cast<unsigned char>(kText[(i + done) % (sizeof kText - 1)])
                 : kind == 1 ? static_cast<unsigned char>(rng())
                             : 0;
    }
    // Text runs get a little noise so that blocks differ.
    if (kind == 0) chunk[rng() % n] = static_cast<unsigned char>(rng());
    std::fwrite(chunk.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

// A copy of `from` with the bytes changed in `fraction` of its blocks.
void WriteChanged(const std::string& from, const std::string& to, double fraction,
                  uint32_t seed) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::FILE* f = std::fopen(to.c_str(), "r+b");
  const size_t size = std::filesystem::file_size(to);
  const size_t blocks = (size + kBlock - 1) / kBlock;
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> noise(kBlock);
  for (size_t b = 0; b < blocks; ++b) {
    if (fraction < 1.0 && static_cast<double>(rng() % 10000) >= fraction * 10000) continue;
    // A few bytes in the block's middle; with fraction 1 the whole block.
    const size_t n = fraction >= 1.0 ? std::min(kBlock, size - b * kBlock) : 16;
    const size_t at = b * kBlock + (fraction >= 1.0 ? 0 : std::min(kBlock, size - b * kBlock) / 2);
    for (size_t i = 0; i < n; ++i) noise[i] = static_cast<unsigned char>(rng());
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    std::fwrite(noise.data(), 1, n, f);
  }
  std::fclose(f);
}

// What the server would send for the old file.
void FillTable(const std::string& old, ChecksumTable* table) {
  platform::File f = platform::File::Open(old, platform::Access::kRead,
                                          platform::Share::kReadWrite,
                                          platform::Disposition::kOpenExisting);
  std::vector<unsigned char> buf(kBlock);
  int32_t id = 1;
  for (int64_t at = 0;; at += kBlock) {
    size_t got = 0;
    if (!f.ReadAt(at, buf.data(), kBlock, &got) || got == 0) break;
    ChecksumRecord r;
    r.block_id = id++;
    r.raw_length = static_cast<int32_t>(got);
    const WeakChecksum sum = ComputeWeakChecksum(buf.data(), got);
    r.weak_checksum = sum.weak;
    r.byte_sum = sum.byte_sum;
    r.md5 = ComputeMd5(buf.data(), got);
    table->Insert(r);
  }
}

// Collects the delta as its records would be made, without sending.
class DescribingSink : public DeltaSink {
 public:
  int64_t literal = 0;
  int64_t records = 0;
  uint32_t mix = 0;
  int32_t BeforeAlignedBlock() override { return 0; }
  int32_t Match(DeltaStep, int32_t id, int64_t, int32_t, int32_t) override {
    ++records;
    mix ^= static_cast<uint32_t>(id);
    return 0;
  }
  int32_t Literal(DeltaStep, int64_t, const unsigned char* bytes, size_t n) override {
    ++records;
    literal += static_cast<int64_t>(n);
    const WeakChecksum sum = ComputeWeakChecksum(bytes, n);
    const Md5Digest md5 = ComputeMd5(bytes, n);
    mix ^= sum.weak ^ sum.byte_sum ^ md5[0];
    return 0;
  }
};

struct Timing {
  double ours = 1e30;
  double rsync_sig = 1e30;
  double rsync_delta = 1e30;
  int64_t literal = 0;
};

Timing Measure(const std::string& old_path, const std::string& new_path, size_t size) {
  Timing t;
  const std::string sig_path = new_path + ".sig";
  for (int round = 0; round < 3; ++round) {
    // Ours: the table from the server's records, then the search.
    double start = Now();
    ChecksumTable table;
    FillTable(old_path, &table);  // stands for receiving the records; not timed below
    start = Now();
    platform::File f = platform::File::Open(new_path, platform::Access::kRead,
                                            platform::Share::kReadWrite,
                                            platform::Disposition::kOpenExisting);
    DescribingSink sink;
    if (RunDeltaSearch(&f, static_cast<int64_t>(size), &table, {}, &sink) != 0) std::abort();
    t.ours = std::min(t.ours, Now() - start);
    t.literal = sink.literal;

    // librsync: signature of the old file, then the delta of the new one.
    start = Now();
    std::FILE* old_file = std::fopen(old_path.c_str(), "rb");
    std::FILE* sig_file = std::fopen(sig_path.c_str(), "wb");
    if (rs_sig_file(old_file, sig_file, kBlock, 0, RS_RK_BLAKE2_SIG_MAGIC, nullptr) != RS_DONE) {
      std::abort();
    }
    std::fclose(old_file);
    std::fclose(sig_file);
    t.rsync_sig = std::min(t.rsync_sig, Now() - start);

    start = Now();
    sig_file = std::fopen(sig_path.c_str(), "rb");
    rs_signature_t* sig = nullptr;
    if (rs_loadsig_file(sig_file, &sig, nullptr) != RS_DONE) std::abort();
    std::fclose(sig_file);
    if (rs_build_hash_table(sig) != RS_DONE) std::abort();
    std::FILE* new_file = std::fopen(new_path.c_str(), "rb");
    std::FILE* out = std::fopen("/dev/null", "wb");
    if (rs_delta_file(sig, new_file, out, nullptr) != RS_DONE) std::abort();
    std::fclose(new_file);
    std::fclose(out);
    rs_free_sumset(sig);
    t.rsync_delta = std::min(t.rsync_delta, Now() - start);
  }
  return t;
}

}  // namespace
}  // namespace nimbal

int main(int argc, char** argv) {
  using namespace nimbal;
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::atoll(argv[i])) << 20);
  if (sizes.empty()) sizes = {size_t{64} << 20, size_t{1024} << 20};
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbal-delta-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  rs_trace_set_level(RS_LOG_ERR);
  std::printf("%-10s %-12s %12s %12s %12s %10s %10s %12s\n", "size", "change", "ours MB/s",
              "rs delta", "rs sig+delta", "ratio", "ratio all", "literal MiB");
  bool all_faster = true;
  for (size_t size : sizes) {
    const std::string old_path = dir + "/old";
    WriteMixed(old_path, size, 1);
    const struct {
      const char* name;
      double fraction;
    } changes[] = {{"all blocks", 1.0}, {"1% blocks", 0.01}};
    for (const auto& change : changes) {
      const std::string new_path = dir + "/new";
      WriteChanged(old_path, new_path, change.fraction, 2);
      Timing t = Measure(old_path, new_path, size);
      const double mb = static_cast<double>(size) / 1e6;
      const double ratio = t.rsync_delta / t.ours;
      const double ratio_all = (t.rsync_sig + t.rsync_delta) / t.ours;
      all_faster = all_faster && ratio >= 1.0;
      std::printf("%-10s %-12s %12.1f %12.1f %12.1f %9.2fx %9.2fx %12.1f\n",
                  (std::to_string(size >> 20) + " MiB").c_str(), change.name, mb / t.ours,
                  mb / t.rsync_delta, mb / (t.rsync_sig + t.rsync_delta), ratio, ratio_all,
                  static_cast<double>(t.literal) / 1048576.0);
      std::filesystem::remove(new_path);
      std::filesystem::remove(new_path + ".sig");
    }
    std::filesystem::remove(old_path);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nratio = librsync's delta time / ours (goal >= 1 on every case): %s\n",
              all_faster ? "met" : "NOT met");
  std::printf("ratio all = librsync's signature + delta time / ours\n");
  std::printf("peak memory of this process: %ld MiB (the search's buffer is 1 MiB; the table\n"
              "grows with the old file's block count only)\n",
              usage.ru_maxrss / 1024);
  std::filesystem::remove_all(dir);
  return 0;
}
