/*
 * Packs a buffer into one gzip member with libdeflate, and unpacks gzip with zlib while reading it
 * from a stream. Output is pulled: GzipReader::Read asks the buffering out_, which calls Inflate,
 * which calls Fill when zlib has used up its input. Open has to succeed before the first Read,
 * since it loads the first block and starts zlib. left_ bounds what is taken from the source, and
 * produced_ against max_out_ bounds what comes out.
 */
#include "protocol/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace drovelin {
namespace {

constexpr int kGzipLevel = 1;
constexpr size_t kGzipHeaderBytes = 10;
constexpr size_t kInBufBytes = 64 * 1024;
// Adding 16 makes zlib demand a gzip header and check the CRC-32 and length in the trailer;
// zlib-wrapped or raw deflate data is refused.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::vector<uint8_t> GzipCompress(const std::vector<uint8_t>& in) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kGzipLevel));
  const size_t bound = libdeflate_gzip_compress_bound(c.get(), in.size());
  // Not zeroed: the bound is about the input's size, and the output mostly a small part of it.
  auto out = std::make_unique_for_overwrite<uint8_t[]>(bound);
  // The bound covers the worst case, so the 0 that libdeflate returns for too small an output
  // buffer does not arise.
  size_t n = libdeflate_gzip_compress(c.get(), in.data(), in.size(), out.get(), bound);
  return {out.get(), out.get() + n};
}

Error GzipCheckHeader(const uint8_t* in, size_t len) {
  if (len == 0) return Error::Eof();
  if (len < kGzipHeaderBytes) return Error::UnexpectedEof();
  if (in[0] != 0x1f || in[1] != 0x8b || in[2] != 8) return Errorf("gzip: invalid header");
  return {};
}

struct GzipReader::Stream {
  z_stream z{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&z);
  }
};

GzipReader::GzipReader(Reader& in, uint64_t compressed_len, size_t max_out)
    : in_(in), left_(compressed_len), max_out_(max_out), z_(std::make_unique<Stream>()) {}

GzipReader::~GzipReader() = default;

Error GzipReader::Fill() {
  // Never asks for more than left_, so whatever follows the body stays in in_: 150,000 bytes
  // arrive as 65,536, 65,536 and 18,928.
  size_t n = static_cast<size_t>(std::min<uint64_t>(left_, kInBufBytes));
  in_buf_.resize(n);
  if (Error err = NoEof(ReadFull(in_, in_buf_.data(), n))) return err;
  left_ -= n;
  z_->z.next_in = in_buf_.data();
  z_->z.avail_in = static_cast<uInt>(n);
  return {};
}

Error GzipReader::Open() {
  if (Error err = Fill()) {
    failed_ = true;
    return err;
  }
  // A bad header leaves failed_ false, which lets a caller tell it from a failure to read the
  // source.
  if (Error err = GzipCheckHeader(in_buf_.data(), in_buf_.size())) return err;
  if (inflateInit2(&z_->z, kGzipWindowBits) != Z_OK) return Errorf("gzip: cannot start inflate");
  z_->ready = true;
  return {};
}

Result<size_t> GzipReader::Read(void* buf, size_t len) {
  auto n = out_.Read(buf, len);
  if (!n.ok() && !n.error().Is(ErrKind::kEof)) failed_ = true;
  return n;
}

Result<size_t> GzipReader::Inflate(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  z_stream& z = z_->z;
  while (!done_) {
    if (z.avail_in == 0 && left_ > 0) {
      if (Error err = Fill()) return err;
    }
    // One byte past the cap is enough to see that the output goes on.
    const size_t room = std::min(len, max_out_ - produced_ + 1);
    z.next_out = static_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = room - z.avail_out;
    produced_ += got;
    // With a cap of 10 and 10 bytes out, room is 1: an eleventh byte trips this, while a stream
    // that ends at 10 passes.
    if (produced_ > max_out_) {
      return Errorf("decompressed size exceeds limit of %zu bytes", max_out_);
    }
    const bool input_left = z.avail_in > 0 || left_ > 0;
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream.
      if (input_left) {
        // The reset keeps next_in and avail_in, so the next member starts right behind this
        // trailer.
        inflateReset(&z);
      } else {
        done_ = true;
      }
    } else if (rc == Z_DATA_ERROR) {
      bool header = z.msg && std::strcmp(z.msg, "incorrect header check") == 0;
      return Errorf(header ? "gzip: invalid header" : "gzip: invalid compressed data");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Z_BUF_ERROR does not end up here: it only means no progress, and the next round may Fill.
      return Errorf("gzip: invalid compressed data");
    } else if (got == 0 && !input_left) {
      return Error::UnexpectedEof();  // the body ends inside a member
    }
    if (got > 0) return got;
  }
  return Error::Eof();
}

Error GzipReader::Drain() {
  uint8_t scratch[4096];
  while (true) {
    auto n = Read(scratch, sizeof scratch);
    if (!n.ok()) return n.error().Is(ErrKind::kEof) ? Error() : n.error();
  }
}

Result<std::vector<uint8_t>> GzipDecompress(const std::vector<uint8_t>& in, size_t max_out) {
  MemReader src(in);
  GzipReader gz(src, in.size(), max_out);
  if (Error err = gz.Open()) return err;
  std::vector<uint8_t> out;
  uint8_t chunk[16 * 1024];
  while (true) {
    auto n = gz.Read(chunk, sizeof chunk);
    if (!n.ok()) {
      if (n.error().Is(ErrKind::kEof)) return out;
      return n.error();
    }
    out.insert(out.end(), chunk, chunk + *n);
  }
}

}  // namespace drovelin
