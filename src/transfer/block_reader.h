// Reads the content of the file being sent in blocks, each with the checksum of everything
// read up to its end. For a large file a thread of its own reads and checksums a few blocks
// ahead, so the disk, the checksum and the session's pacing, encryption and writes overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/channel.h"

namespace drovelin {

class BlockReader {
 public:
  struct Block {
    std::unique_ptr<uint8_t[]> buf;  // `room` bytes for the caller, then the data
    size_t size = 0;                 // bytes read into the block
    bool last = false;               // no block follows: the end, or a short or failed read
    int err = 0;                     // errno of a failed read; size is then 0
    uint32_t crc = 0;                // checksum of every byte read so far, this block included
  };

  // Buffers of a read ahead: the block being sent and the ones read after it.
  static constexpr size_t kBuffers = 3;

  // Blocks of at most `max_block` bytes with `room` bytes in front of each.
  BlockReader(size_t max_block, size_t room);
  ~BlockReader() { Stop(); }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Begins reading `want` bytes of `fd` from its position, `block` bytes at a time
  // (at most max_block); on the reader thread when `ahead`. Ends the read before it.
  void Start(int fd, int64_t want, size_t block, bool ahead);
  // The next block, valid until the next call; nullptr once a block marked last was handed
  // out, or when `want` was 0.
  Block* Next();
  // Ends the reader thread (it finishes the read it is in) and takes the buffers back.
  void Stop();

  uint8_t* Data(Block& b) const { return b.buf.get() + room_; }

 private:
  using BlockPtr = std::unique_ptr<Block>;

  BlockPtr TakeBuffer();
  // Reads the next block into `b` and marks it last when nothing follows it.
  void Fill(Block& b);
  // The reader thread, started by Start(ahead) and ended by Stop: it fills free buffers until
  // the file is read, a read comes up short or fails, or the channels are closed.
  void ReadAhead();

  const size_t max_block_;
  const size_t room_;
  int fd_ = -1;
  int64_t left_ = 0;
  size_t block_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = true;  // a block marked last was read (or want was 0)
  bool ahead_ = false;
  BlockPtr current_;            // the block handed out by Next
  std::vector<BlockPtr> pool_;  // buffers not in use
  Channel<BlockPtr> free_;      // buffers for the reader to fill
  Channel<BlockPtr> full_;      // filled blocks, in file order
  std::thread reader_;
};

}  // namespace drovelin
