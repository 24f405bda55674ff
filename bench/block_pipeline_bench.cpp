// Throughput of the per-block stages of a transfer and of the whole send
// path, on one 30720-byte block and on a 64 MiB file of mixed data (a third
// text, a third already compressed, a third zeros) taken in 30720-byte blocks
// as the transfer engine takes a file.
//
// After the run a summary prints every stage as MB/s and as a ratio to the
// slowest stage of its data set, the send path against the sum of its stages
// (checksums + compression + encryption of the compressed bytes), and how
// many keys the run derived. On a busy machine run it with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so that load from other work falls on all stages alike; the summary then
// takes each stage's fastest repetition.
#include <benchmark/benchmark.h>
#include <zlib.h>

#ifdef NIMBAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "engine/transfer/checksums.h"
#include "platform/crypto/aes_cipher.h"

namespace nimbal {
namespace {

constexpr size_t kBlockSize = 30720;
constexpr size_t kLargeSize = size_t{64} << 20;

using Bytes = std::vector<unsigned char>;

// A third text, a third high-entropy bytes (as a file that is already
// compressed looks), a third zeros.
Bytes MixedData(size_t size) {
  static const char* const kWords[] = {"backup", "the",    "file",  "server", "block",
                                       "of",     "restore", "data", "and",    "version",
                                       "account", "a",      "to",   "key",    "is"};
  Bytes data(size, 0);
  const size_t third = size / 3;
  std::mt19937 gen(42);
  size_t i = 0;
  while (i < third) {
    const char* word = kWords[gen() % std::size(kWords)];
    for (const char* p = word; *p != '\0' && i < third; ++p) data[i++] = static_cast<unsigned char>(*p);
    if (i < third) data[i++] = (gen() % 12 == 0) ? '\n' : ' ';
  }
  for (; i < 2 * third; ++i) data[i] = static_cast<unsigned char>(gen());
  return data;  // the rest stays zero
}

struct DataSet {
  std::string name;
  Bytes data;
  // Blocks of the data, compressed and then encrypted, for the stages that
  // work on what the stage before produced.
  std::vector<Bytes> compressed;
  std::vector<Bytes> sealed;
  std::vector<Bytes> sealed_raw;

  size_t blocks() const { return (data.size() + kBlockSize - 1) / kBlockSize; }
  const unsigned char* block(size_t i) const { return data.data() + i * kBlockSize; }
  size_t block_size(size_t i) const { return std::min(kBlockSize, data.size() - i * kBlockSize); }
};

// One cipher for the whole run, keyed with a passphrase at the full
// derivation cost: the key is derived once, before any block.
CBlockCipher& Cipher() {
  static CBlockCipher* cipher = [] {
    auto* c = new CBlockCipher();
    c->SetKey("a private passphrase of the account", CBlockCipher::kKeyBits);
    return c;
  }();
  return *cipher;
}

Bytes Seal(const unsigned char* data, size_t size) {
  CipherBuffer out;
  size_t out_size = 0;
  Cipher().EncryptBlockAES(data, size, &out, &out_size);
  if (out == nullptr) std::abort();
  return Bytes(out.get(), out.get() + out_size);
}

void Prepare(DataSet& set) {
  for (size_t b = 0; b < set.blocks(); ++b) {
    Bytes packed(CompressionCapacity(set.block_size(b)));
    size_t packed_size = packed.size();
    if (CompressBlock(set.block(b), set.block_size(b), packed.data(), &packed_size) !=
        kCompressionOk) {
      std::abort();
    }
    packed.resize(packed_size);
    set.sealed.push_back(Seal(packed.data(), packed.size()));
    set.sealed_raw.push_back(Seal(set.block(b), set.block_size(b)));
    set.compressed.push_back(std::move(packed));
  }
}

using CompressFn = int (*)(const void*, size_t, void*, size_t*);

// Stage names in the order they were registered, for the summary.
std::vector<std::string>& StageOrder() {
  static std::vector<std::string> order;
  return order;
}

template <typename Fn>
void Register(const std::string& name, Fn&& fn) {
  StageOrder().push_back(name);
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn));
}

// Each stage runs over every block of the set once per iteration and counts
// the plain bytes of the set as processed.
void RegisterStages(const DataSet* set) {
  const std::string prefix = set->name + "/";
  const auto total = static_cast<int64_t>(set->data.size());

  Register(prefix + "weak checksum", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        benchmark::DoNotOptimize(ComputeWeakChecksum(set->block(b), set->block_size(b)));
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  // A block-long window rolled one byte at a time across the data (wrapping
  // at its end), as the delta search rolls it.
  Register(prefix + "roll per byte", [set, total](benchmark::State& state) {
    const unsigned char* d = set->data.data();
    const size_t n = set->data.size();
    const size_t window = std::min(kBlockSize, n) / 2;
    for (auto _ : state) {
      RollingChecksum sum;
      sum.Update(d, window);
      uint32_t mix = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t in = i + window < n ? i + window : i + window - n;
        sum.Rotate(d[i], d[in]);
        mix ^= sum.Digest();
      }
      benchmark::DoNotOptimize(mix);
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  Register(prefix + "MD5", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        benchmark::DoNotOptimize(ComputeMd5(set->block(b), set->block_size(b)));
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  const std::pair<const char*, CompressFn> compressors[] = {
      {"compress zlib", &CompressBlockWithZlib},
      {"compress libdeflate", &CompressBlockWithLibdeflate},
  };
  for (const auto& [label, fn] : compressors) {
    Register(prefix + label, [set, total, fn = fn](benchmark::State& state) {
      for (auto _ : state) {
        for (size_t b = 0; b < set->blocks(); ++b) {
          Bytes out(CompressionCapacity(set->block_size(b)));
          size_t out_size = out.size();
          if (fn(set->block(b), set->block_size(b), out.data(), &out_size) != kCompressionOk) {
            state.SkipWithError("compression failed");
            return;
          }
          benchmark::DoNotOptimize(out.data());
        }
      }
      state.SetBytesProcessed(state.iterations() * total);
    });
  }

  Register(prefix + "uncompress zlib", [set, total](benchmark::State& state) {
    Bytes out(kBlockSize);
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        if (UncompressBlock(set->compressed[b].data(), set->compressed[b].size(), out.data(),
                            set->block_size(b)) != kCompressionOk) {
          state.SkipWithError("uncompress failed");
          return;
        }
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

#ifdef NIMBAL_HAVE_LIBDEFLATE
  Register(prefix + "uncompress libdeflate", [set, total](benchmark::State& state) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(kBlockSize);
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        if (libdeflate_zlib_decompress(d, set->compressed[b].data(), set->compressed[b].size(),
                                       out.data(), set->block_size(b), nullptr) !=
            LIBDEFLATE_SUCCESS) {
          state.SkipWithError("uncompress failed");
          break;
        }
      }
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(state.iterations() * total);
  });
#endif

  Register(prefix + "encrypt", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        CipherBuffer out;
        size_t out_size = 0;
        Cipher().EncryptBlockAES(set->block(b), set->block_size(b), &out, &out_size);
        benchmark::DoNotOptimize(out.get());
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  // Encryption of what compression produced: the encryption stage of the
  // send path. Counted in plain bytes like the path itself.
  Register(prefix + "encrypt compressed", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (const Bytes& packed : set->compressed) {
        CipherBuffer out;
        size_t out_size = 0;
        Cipher().EncryptBlockAES(packed.data(), packed.size(), &out, &out_size);
        benchmark::DoNotOptimize(out.get());
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  Register(prefix + "decrypt", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (const Bytes& sealed : set->sealed_raw) {
        CipherBuffer out;
        size_t out_size = 0;
        Cipher().DecryptBlockAES(sealed.data(), sealed.size(), &out, &out_size);
        benchmark::DoNotOptimize(out.get());
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });

  // What the transfer engine does for each block it sends: both checksums,
  // one compression buffer, compress, encrypt; both buffers freed.
  Register(prefix + "send path", [set, total](benchmark::State& state) {
    for (auto _ : state) {
      for (size_t b = 0; b < set->blocks(); ++b) {
        const unsigned char* block = set->block(b);
        const size_t size = set->block_size(b);
        benchmark::DoNotOptimize(ComputeWeakChecksum(block, size));
        benchmark::DoNotOptimize(ComputeMd5(block, size));
        const size_t capacity = CompressionCapacity(size);
        auto packed = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        size_t packed_size = capacity;
        if (CompressBlock(block, size, packed.get(), &packed_size) != kCompressionOk) {
          state.SkipWithError("compression failed");
          return;
        }
        CipherBuffer sealed;
        size_t sealed_size = 0;
        Cipher().EncryptBlockAES(packed.get(), packed_size, &sealed, &sealed_size);
        benchmark::DoNotOptimize(sealed.get());
      }
    }
    state.SetBytesProcessed(state.iterations() * total);
  });
}

// Prints the usual console lines and keeps the seconds per iteration of
// every stage for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      // With --benchmark_repetitions the fastest repetition counts: it is
      // the one least disturbed by other work on the machine.
      const std::string name = run.run_name.function_name;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      auto [it, added] = seconds_.emplace(name, seconds);
      if (!added) it->second = std::min(it->second, seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary(const std::vector<const DataSet*>& sets, uint64_t derivations) const {
    std::printf("\nThroughput by stage (ratio: how many times faster than the slowest stage)\n");
    for (const DataSet* set : sets) {
      const double mb = static_cast<double>(set->data.size()) / 1e6;
      const std::string prefix = set->name + "/";
      double slowest = 0;
      for (const auto& [name, seconds] : seconds_) {
        if (name.rfind(prefix, 0) == 0 && name != prefix + "send path") {
          slowest = std::max(slowest, seconds);
        }
      }
      if (slowest == 0) continue;
      std::printf("\n%s (%zu bytes)\n", set->name.c_str(), set->data.size());
      for (const std::string& name : StageOrder()) {
        auto found = seconds_.find(name);
        if (name.rfind(prefix, 0) != 0 || found == seconds_.end()) continue;
        const double seconds = found->second;
        std::printf("  %-24s %10.1f MB/s  %7.2fx\n", name.c_str() + prefix.size(), mb / seconds,
                    slowest / seconds);
      }
      const auto at = [&](const char* stage) {
        auto it = seconds_.find(prefix + stage);
        return it == seconds_.end() ? 0.0 : it->second;
      };
#ifdef NIMBAL_HAVE_LIBDEFLATE
      const char* compress_stage = "compress libdeflate";
#else
      const char* compress_stage = "compress zlib";
#endif
      const double sum = at("weak checksum") + at("MD5") + at(compress_stage) +
                         at("encrypt compressed");
      const double path = at("send path");
      if (sum > 0 && path > 0) {
        std::printf("  send path / sum of its stages: %.3f (goal <= 1.15)\n", path / sum);
      }
    }
    std::printf("\nKey derivations in this run: %llu (one per key, not per block)\n",
                static_cast<unsigned long long>(derivations));
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace nimbal

int main(int argc, char** argv) {
  using namespace nimbal;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  static DataSet block{"block", MixedData(kBlockSize), {}, {}, {}};
  static DataSet large{"mixed 64MiB", MixedData(kLargeSize), {}, {}, {}};
  Prepare(block);
  Prepare(large);
  const std::vector<const DataSet*> sets = {&block, &large};
  for (const DataSet* set : sets) RegisterStages(set);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(sets, platform::crypto::KeyDerivationCount());
  benchmark::Shutdown();
  return 0;
}
