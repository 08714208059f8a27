// Gzip for the two compressed session messages: whole-buffer compression, and inflation that
// streams from the connection under a hard output cap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace drovelin {

// One gzip stream at level 1 (fastest).
std::vector<uint8_t> GzipCompress(const std::vector<uint8_t>& in);

// Checks the gzip header the way opening a gzip reader would: "EOF" for no bytes at all,
// "unexpected EOF" for a cut header, "gzip: invalid header" for anything that is not gzip.
Error GzipCheckHeader(const uint8_t* in, size_t len);

// Inflates the next `compressed_len` bytes of `in`, one or more concatenated gzip members,
// through fixed buffers: neither the compressed nor the inflated body is held whole. Output
// beyond `max_out` bytes is refused ("decompressed size exceeds limit of %zu bytes") at the
// moment it appears.
class GzipReader : public Reader {
 public:
  GzipReader(Reader& in, uint64_t compressed_len, size_t max_out);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the start of the compressed bytes and checks the first header. A failure to read
  // them is returned as it comes, with Failed() set.
  Error Open();
  Result<size_t> Read(void* buf, size_t len) override;
  // Output bytes still allowed under the cap.
  size_t Budget() const { return max_out_ - produced_; }
  // Whether a Read failed in the compressed data itself, and whether it was the cap.
  bool Failed() const { return failed_; }
  bool OverCap() const { return produced_ > max_out_; }
  // Reads and checks whatever output is left, so that the whole compressed body has left
  // the stream.
  Error Drain();

 private:
  // The inflater itself, as a stream for `out_`.
  struct Inflated : Reader {
    explicit Inflated(GzipReader& gz) : gz(gz) {}
    Result<size_t> Read(void* buf, size_t len) override { return gz.Inflate(buf, len); }
    GzipReader& gz;
  };

  Error Fill();
  Result<size_t> Inflate(void* buf, size_t len);

  Reader& in_;
  uint64_t left_;  // compressed bytes not yet read from `in_`
  size_t max_out_;
  size_t produced_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::vector<uint8_t> in_buf_;
  Inflated inflated_{*this};
  // The messages are read a field of a few bytes at a time: inflating in blocks spares a call
  // into the inflater per field.
  BufReader out_{inflated_};
  struct Stream;
  std::unique_ptr<Stream> z_;
};

// The whole output of `in` (see GzipReader), at most `max_out` bytes.
Result<std::vector<uint8_t>> GzipDecompress(const std::vector<uint8_t>& in, size_t max_out);

}  // namespace drovelin
