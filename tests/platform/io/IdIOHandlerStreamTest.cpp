/*
 * Exercises the in-memory transport: AddInput queues chunks for the read side, and written bytes
 * collect in Output. When the queue runs dry, CloseWhenInputEnds decides between a closed
 * connection, the default here, and a timeout. Hooks for writing, failing and starting TLS let a
 * test answer commands or raise errors at fixed points. The fixture opens the handler before each
 * test.
 */
#include "platform/io/IdIOHandlerStream.h"

#include <gtest/gtest.h>

#include "support/Raised.h"

using namespace idimap;

namespace {

class IOHandlerStreamTest : public testing::Test {
 protected:
  void SetUp() override { io.Open(); }
  TIdIOHandlerStream io;
};

TEST_F(IOHandlerStreamTest, EachRawReadHandsOverAtMostOneChunk) {
  io.AddInput("abc");
  io.AddInput("");  // an empty chunk is not the end of the input
  io.AddInput("defgh");
  char buffer[16];
  EXPECT_EQ(io.ReadSome(buffer, sizeof buffer), 3u);
  // The limit of 2 splits the five-byte chunk: "de" comes now, and "fgh" stays queued for the next
  // call instead of being dropped.
  EXPECT_EQ(io.ReadSome(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "de");
  EXPECT_EQ(io.ReadSome(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), "fgh");
  EXPECT_THROW(io.ReadSome(buffer, sizeof buffer), EIdConnClosedGracefully);
}

TEST_F(IOHandlerStreamTest, InputThatNeverEndsTimesOutInsteadOfHanging) {
  // With this off, an empty queue means "nothing yet", so the read times out and the peer does not
  // count as closed.
  io.CloseWhenInputEnds = false;
  EXPECT_EQ(RaisedMessage<EIdReadTimeout>([&] { io.ReadLine(); }), "Read timed out.");
  EXPECT_FALSE(io.ClosedByPeer());
}

TEST_F(IOHandlerStreamTest, TheEndOfInputIsSeenByReadsNotByCanRead) {
  // A scripted exchange answers from OnWrite, after the drain before a command has asked
  // CanRead; so CanRead never reports the end, only waiting bytes.
  EXPECT_FALSE(io.CanRead(0));
  io.AddInput("x\r\n");
  EXPECT_TRUE(io.CanRead(0));
  EXPECT_EQ(io.ReadLine(), u"x");
  EXPECT_FALSE(io.CanRead(0));
  EXPECT_THROW(io.ReadLine(), EIdConnClosedGracefully);
}

TEST_F(IOHandlerStreamTest, OnWriteCanAnswerEachCommand) {
  io.OnWrite = [&](const std::string& written) {
    if (written == "C1 NOOP\r\n") io.AddInput("C1 OK done\r\n");
  };
  io.WriteLine(u"C1 NOOP");
  // The hook runs inside WriteLine and sees the bytes with their CR LF, so the reply is already
  // queued when WriteLine returns.
  EXPECT_TRUE(io.CanRead(0));
  EXPECT_EQ(io.ReadLine(), u"C1 OK done");
  io.WriteLine(u"C2 LOGOUT");
  EXPECT_EQ(io.Output(), "C1 NOOP\r\nC2 LOGOUT\r\n");
}

TEST_F(IOHandlerStreamTest, FailingReadOrWriteLeavesNoTrace) {
  io.AddInput("C1 OK\r\n");
  io.FailRead = [] {
    throw EIdSocketError(104, u"Socket Error # 104\r\nConnection reset by peer");
  };
  io.FailWrite = [] { throw EIdSocketError(32, u"Socket Error # 32\r\nBroken pipe"); };
  EXPECT_EQ(RaisedMessage<EIdSocketError>([&] { io.ReadLine(); }),
            "Socket Error # 104\r\nConnection reset by peer");
  EXPECT_EQ(RaisedMessage<EIdSocketError>([&] { io.WriteLine(u"C2 NOOP"); }),
            "Socket Error # 32\r\nBroken pipe");
  // The write hook raises before the bytes are recorded, so the failed command does not show up in
  // Output.
  EXPECT_EQ(io.Output(), "");
  io.FailRead = nullptr;
  EXPECT_EQ(io.ReadLine(), u"C1 OK");  // the input chunk was not lost
}

TEST_F(IOHandlerStreamTest, OpenAndCloseResetTheReader) {
  io.AddInput("partial");
  // The seven bytes have moved from the queue into the reader's buffer by now. If reopening kept
  // them, the next line would read "partialfresh".
  EXPECT_THROW(io.ReadLine(), EIdConnClosedGracefully);
  EXPECT_TRUE(io.ClosedByPeer());
  io.Close();
  EXPECT_FALSE(io.Connected());
  io.Open();
  EXPECT_TRUE(io.Connected());
  EXPECT_FALSE(io.ClosedByPeer());
  io.AddInput("fresh\r\n");
  EXPECT_EQ(io.ReadLine(), u"fresh");  // nothing of the old partial line is left
}

TEST_F(IOHandlerStreamTest, PretendedTLSRunsTheHandshakeHook) {
  io.TLSCapable = true;
  int handshakes = 0;
  io.OnStartTLS = [&] {
    // Raises on the first handshake only. TLSActive must stay false after it and turn true once
    // the hook returns normally, so a failed attempt can be repeated.
    if (++handshakes == 1) throw EIdOSSLConnectError(u"Error connecting with SSL.");
  };
  EXPECT_EQ(RaisedMessage<EIdOSSLConnectError>([&] { io.StartTLS(); }),
            "Error connecting with SSL.");
  EXPECT_FALSE(io.TLSActive());
  io.StartTLS();
  EXPECT_TRUE(io.TLSActive());
  io.Close();
  EXPECT_FALSE(io.TLSActive());
}

}  // namespace
