/*
 * Exercises a memory stream whose reads and writes share one position. Writing beyond the end
 * fills the gap with zero bytes, and shrinking or clearing pulls the position back to the new end.
 */
#include "platform/rtl/Stream.h"

#include <gtest/gtest.h>

using namespace idimap;

namespace {

TEST(StreamTest, WriteAtPositionOverwritesAndGrows) {
  TMemoryStream stream;
  stream.WriteString("hello");
  stream.SetPosition(3);
  stream.WriteString("p me");
  EXPECT_EQ(stream.Data(), "help me");
  EXPECT_EQ(stream.Position(), 7);
  stream.SetPosition(9);
  stream.WriteString("!");
  // The explicit length of 10 keeps the two zero bytes at offsets 7 and 8; without it the string
  // would stop at the first.
  EXPECT_EQ(stream.Data(), std::string("help me\0\0!", 10));
}

TEST(StreamTest, ReadStopsAtTheEnd) {
  TMemoryStream stream;
  stream.WriteString("abcdef");
  stream.SetPosition(2);
  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  EXPECT_EQ(stream.Read(buffer, 8), 1u);
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_EQ(stream.Read(buffer, 8), 0u);
}

TEST(StreamTest, SetSizeAndClearKeepThePositionInside) {
  TMemoryStream stream;
  stream.WriteString("abcdef");
  stream.SetSize(2);
  EXPECT_EQ(stream.Size(), 2);
  EXPECT_EQ(stream.Position(), 2);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

}  // namespace
