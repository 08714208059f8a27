/*
 * Checks error values and the readers that report through them: wrapping adds text but keeps the
 * kind, errno codes map to a text and a kind, and an input that ends early is told apart from one
 * that was empty.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/io.h"

namespace drovelin {
namespace {

TEST(Error, WrapKeepsKindAndChainsText) {
  Error inner = Error::UnexpectedEof();
  Error err = Wrap("read manifest", inner);
  EXPECT_EQ(err.message(), "read manifest: unexpected EOF");
  EXPECT_TRUE(err.Is(ErrKind::kUnexpectedEof));
  EXPECT_EQ(Wrapf(err, "receive file[%d]", 3).message(),
            "receive file[3]: read manifest: unexpected EOF");
  // Wrapping a success gives a success, so a result can be wrapped without testing it first.
  EXPECT_TRUE(Wrap("x", Error{}).ok());
}

TEST(Error, ErrnoTextsAreLowerCase) {
  // ECONNRESET and EPIPE share kReset, so code that tests the kind treats both as a lost peer;
  // ENOENT and EHOSTUNREACH fall under kOther and differ only in text.
  struct Case {
    int errnum;
    const char* text;
    ErrKind kind;
  } cases[] = {
      {ECONNRESET, "connection reset by peer", ErrKind::kReset},
      {EPIPE, "broken pipe", ErrKind::kReset},
      {ECONNREFUSED, "connection refused", ErrKind::kRefused},
      {ENOENT, "no such file or directory", ErrKind::kOther},
      {EHOSTUNREACH, "no route to host", ErrKind::kOther},
  };
  for (const auto& c : cases) {
    Error err = Error::FromErrno(c.errnum);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.kind(), c.kind) << c.text;
  }
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Errorf("bad %d", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 1");
  EXPECT_EQ(bad.value_or(3), 3);
}

TEST(ReadFull, DistinguishesCleanAndShortEnd) {
  std::string data = "abc";
  char buf[8];
  MemReader empty(data.data(), 0);
  // No byte at all gives plain EOF, while 3 of 4 wanted bytes gives unexpected EOF.
  EXPECT_EQ(ReadFull(empty, buf, 2).message(), "EOF");
  MemReader shortr(data);
  EXPECT_EQ(ReadFull(shortr, buf, 4).message(), "unexpected EOF");
  MemReader exact(data);
  EXPECT_TRUE(ReadFull(exact, buf, 3).ok());
}

TEST(BufReader, SmallReadsComeFromOneInnerRead) {
  struct CountingReader : Reader {
    MemReader inner;
    int reads = 0;
    explicit CountingReader(const std::string& s) : inner(s) {}
    Result<size_t> Read(void* b, size_t n) override {
      ++reads;
      return inner.Read(b, n);
    }
  };
  std::string data(1000, 'x');
  CountingReader counting(data);
  BufReader buffered(counting);
  char c;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ReadFull(buffered, &c, 1).ok());
  // One inner read fetched all 1000 bytes, and the one-byte reads were served from the buffer. The
  // count is checked before reading past the end.
  EXPECT_EQ(counting.reads, 1);
  EXPECT_TRUE(ReadFull(buffered, &c, 1).Is(ErrKind::kEof));
}

}  // namespace
}  // namespace drovelin
