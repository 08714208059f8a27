#include "protocol/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace drovelin {
namespace {

constexpr int kGzipLevel = 1;
constexpr size_t kGzipHeaderBytes = 10;
// DEFLATE cannot expand data by more than about 1032:1, so a size trailer that claims more
// than this for its input is a lie and is not used as an allocation hint.
constexpr size_t kMaxDeflateRatio = 1032;
constexpr size_t kMinOutGuess = 4096;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A first output size for a member starting at `in`: the trailer's size when it is plausible.
size_t OutputGuess(const uint8_t* in, size_t len) {
  size_t isize = 0;
  if (len >= 4) {
    const uint8_t* t = in + len - 4;
    isize = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
  }
  return std::max(kMinOutGuess, std::min(isize, len * kMaxDeflateRatio));
}

}  // namespace

std::vector<uint8_t> GzipCompress(const std::vector<uint8_t>& in) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kGzipLevel));
  std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c.get(), in.size()));
  size_t n = libdeflate_gzip_compress(c.get(), in.data(), in.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

Error GzipCheckHeader(const uint8_t* in, size_t len) {
  if (len == 0) return Error::Eof();
  if (len < kGzipHeaderBytes) return Error::UnexpectedEof();
  if (in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return Errorf("gzip: invalid header");
  return {};
}

Result<std::vector<uint8_t>> GzipDecompress(const std::vector<uint8_t>& in, size_t max_out) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  std::vector<uint8_t> out;
  size_t out_len = 0;
  size_t in_pos = 0;
  while (in_pos < in.size()) {
    const uint8_t* src = in.data() + in_pos;
    size_t src_len = in.size() - in_pos;
    if (Error err = GzipCheckHeader(src, src_len)) return err;
    out.resize(std::min(max_out, out_len + OutputGuess(src, src_len)));
    for (;;) {
      size_t used_in = 0, used_out = 0;
      auto res = libdeflate_gzip_decompress_ex(d.get(), src, src_len, out.data() + out_len,
                                               out.size() - out_len, &used_in, &used_out);
      if (res == LIBDEFLATE_SUCCESS) {
        in_pos += used_in;
        out_len += used_out;
        break;
      }
      if (res != LIBDEFLATE_INSUFFICIENT_SPACE) return Errorf("gzip: invalid compressed data");
      if (out.size() >= max_out) {
        return Errorf("decompressed size exceeds limit of %zu bytes", max_out);
      }
      out.resize(std::min(max_out, std::max(out.size() * 2, out_len + kMinOutGuess)));
    }
  }
  out.resize(out_len);
  return out;
}

}  // namespace drovelin
