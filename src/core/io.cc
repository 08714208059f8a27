/*
 * Moves bytes between memory, buffers and other streams behind the Reader and Writer interfaces.
 * BufReader and BufWriter hold only a reference to the inner stream, which must outlive them.
 * Bytes left in a BufWriter reach the inner writer only through Flush, called by the owner or by a
 * Write that finds no room.
 */
#include "core/io.h"

#include <cstring>

namespace drovelin {

Error ReadFull(Reader& r, void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    auto n = r.Read(out + done, len - done);
    if (!n.ok()) {
      if (n.error().Is(ErrKind::kEof) && done > 0) return Error::UnexpectedEof();
      return n.error();
    }
    done += *n;
  }
  return {};
}

Result<size_t> MemReader::Read(void* buf, size_t len) {
  if (pos_ >= len_) return Error::Eof();
  size_t n = std::min(len, len_ - pos_);
  std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return n;
}

Error VecWriter::Write(const void* buf, size_t len) {
  auto* p = static_cast<const uint8_t*>(buf);
  bytes_.insert(bytes_.end(), p, p + len);
  return {};
}

Result<size_t> BufReader::Read(void* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (pos_ == end_) {
    // Bypassing is allowed only with an empty buffer; otherwise newer bytes would overtake those
    // still held.
    if (len >= buf_.size()) return inner_.Read(buf, len);
    auto n = inner_.Read(buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    pos_ = 0;
    end_ = *n;
  }
  size_t n = std::min(len, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error BufWriter::Write(const void* buf, size_t len) {
  // Staying within the reserved capacity means the insert below never reallocates.
  if (buf_.size() + len > buf_.capacity()) {
    if (Error err = Flush()) return err;
    if (len >= buf_.capacity()) return inner_.Write(buf, len);
  }
  auto* p = static_cast<const uint8_t*>(buf);
  buf_.insert(buf_.end(), p, p + len);
  return {};
}

Error BufWriter::Flush() {
  if (buf_.empty()) return {};
  Error err = inner_.Write(buf_.data(), buf_.size());
  // Emptied even after a failed write, so a later Flush does not send the same bytes again.
  buf_.clear();
  return err;
}

}  // namespace drovelin
