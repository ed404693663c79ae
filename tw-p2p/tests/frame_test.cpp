// The frame codec's limits and faults: caps, early ends, split headers,
// stalled peers, JSON frames and the byte reader.
#include <gtest/gtest.h>

#include <malloc.h>

#include "tw-p2p/src/frame.hpp"
#include "tw-p2p/tests/script_stream.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace {

// Bytes the C allocator holds for the program (heap and mapped blocks). A
// reader that reserved an announced 32 MiB up front shows here. Under
// AddressSanitizer, whose allocator this does not see, it stays flat.
std::size_t heap_in_use() {
  // uordblks counts bytes in use in the allocator's arenas, hblkhd those in separately mapped
  // blocks. Large requests usually go to the second, so leaving it out would hide a 32 MiB buffer.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

namespace {

using namespace tw_p2p_test;
using tw_p2p::kMaxFrame;

// One scripted stream and its outcome. A non-null error decides the case and frame_size is then
// ignored; otherwise -1 means that no frame came, which differs from 0, an empty frame.
struct ReadCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string fail;  // the stream's error after the chunks; empty: clean end
  std::size_t cap;
  // Expected: a payload of this size (filled with 'x'), no frame (-1) or an error.
  long long frame_size;
  const char* error;
};

// A complete frame: the length header, then n bytes of 'x'.
std::string frame_of(std::uint32_t n) { return header(n) + std::string(n, 'x'); }

TEST(FrameRead, Table) {
  // The stream may end cleanly only before the first header byte; after 1, 2 or 3 header bytes or
  // inside the payload it is an error. The stream's own error is passed on unchanged, even before
  // any byte. Caps are inclusive: 96 passes at cap 96 and 97 doesn't. The last two rows send a
  // header alone, so the refusal must come from the length and not from missing payload.
  const std::vector<ReadCase> cases = {
      {"zero length is a frame", {header(0)}, "", kMaxFrame, 0, nullptr},
      {"clean end before the header", {}, "", kMaxFrame, -1, nullptr},
      {"end after 1 header byte", {header(5).substr(0, 1)}, "", kMaxFrame, 0, "stream ended inside a frame"},
      {"end after 2 header bytes", {header(5).substr(0, 2)}, "", kMaxFrame, 0, "stream ended inside a frame"},
      {"end after 3 header bytes", {header(5).substr(0, 3)}, "", kMaxFrame, 0, "stream ended inside a frame"},
      {"end inside the payload", {header(5) + "xx"}, "", kMaxFrame, 0, "stream ended inside a frame"},
      {"reset inside the payload", {header(5) + "xx"}, "stream reset by peer", kMaxFrame, 0, "stream reset by peer"},
      {"reset before any byte", {}, "connection lost", kMaxFrame, 0, "connection lost"},
      {"header split 1 + 3", {header(6).substr(0, 1), header(6).substr(1) + "xxxxxx"}, "", kMaxFrame, 6, nullptr},
      {"payload in small pieces", {header(5), "x", "xx", "xx"}, "", kMaxFrame, 5, nullptr},
      {"cap 96: 96 bytes pass", {frame_of(96)}, "", 96, 96, nullptr},
      {"cap 96: 97 bytes refused", {frame_of(97)}, "", 96, 0, "peer sent an oversized frame (97 bytes)"},
      {"hello cap: 16384 bytes pass", {frame_of(16384)}, "", 16384, 16384, nullptr},
      {"hello cap: 16385 bytes refused", {frame_of(16385)}, "", 16384, 0, "peer sent an oversized frame (16385 bytes)"},
      {"standard cap: 32 MiB + 1 refused", {header(33'554'433)}, "", kMaxFrame, 0,
       "peer sent an oversized frame (33554433 bytes)"},
      {"largest length refused", {header(0xFFFFFFFF)}, "", kMaxFrame, 0,
       "peer sent an oversized frame (4294967295 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRecv rx(c.chunks, c.fail);
    // Error rows end here with continue, so the code below deals with streams that must read
    // without throwing.
    if (c.error) {
      try {
        run(tw_p2p::read_limited_frame(rx, c.cap));
        ADD_FAILURE() << "no error";
      } catch (const tw::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
      continue;
    }
    auto got = run(tw_p2p::read_limited_frame(rx, c.cap));
    // No value means end of stream; a zero-length frame gives a value holding an empty string.
    // Callers rely on that difference to know when to stop.
    if (c.frame_size < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, std::string(static_cast<std::size_t>(c.frame_size), 'x'));
    }
  }
}

// 106 bytes are on offer (4 + 97 + 4 + 1) and just the 4 of the first header are taken. The reader
// doesn't skip the refused payload, so the stream isn't at a frame boundary afterwards.
TEST(FrameRead, OversizedLengthReadsNothingPastTheHeader) {
  std::string bytes = frame_of(97);
  bytes += frame_of(1);
  ScriptRecv rx({bytes});
  EXPECT_THROW(run(tw_p2p::read_limited_frame(rx, 96)), tw::Error);
  EXPECT_EQ(rx.delivered, 4u);
}

TEST(FrameRead, StandardCapIsReadInFullAndFramesFollowEachOther) {
  // 33,554,432 is 32 * 1024 * 1024, the cap itself. The small frames after it show that the large
  // read stopped exactly at its end, and the last read finds a clean end.
  ScriptRecv rx({frame_of(33'554'432), frame_of(3), header(0)});
  auto big = run(tw_p2p::read_frame(rx));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 33'554'432u);
  EXPECT_EQ(run(tw_p2p::read_frame(rx)), std::string("xxx"));
  EXPECT_EQ(run(tw_p2p::read_frame(rx)), std::string());
  EXPECT_EQ(run(tw_p2p::read_frame(rx)), std::nullopt);
}

TEST(FrameRead, HeaderAlreadyThereIsOneRead) {
  ScriptRecv rx({frame_of(2)});
  run(tw_p2p::read_frame(rx));
  EXPECT_EQ(rx.reads, 2u);  // header, then the payload
}

TEST(FrameRead, StalledPeerCostsOnlyWhatItSent) {
  // The peer announces 32 MiB, sends 10 bytes and stalls; the stall shows as
  // the connection being lost later. Nothing near the announced size may
  // have been allocated by then.
  ScriptRecv rx({header(33'554'432), std::string(10, 'x')}, "connection lost");
  // Taken after the script was built, so its own chunks are part of the baseline.
  const std::size_t before = heap_in_use();
  std::size_t at_stall = 0;
  // Measured from inside the read, while its buffer still exists. After the throw the buffer is
  // freed, and a reservation of the full size would no longer show.
  rx.at_end = [&] { at_stall = heap_in_use(); };
  EXPECT_THROW(run(tw_p2p::read_frame(rx)), tw::Error);
  // 1 MiB of slack for ordinary allocations, still far below the 32 MiB announced.
  EXPECT_LT(at_stall, before + 1024 * 1024);
}

TEST(FrameWrite, HeaderThenPayloadAsTwoWrites) {
  RecordSend tx;
  run(tw_p2p::write_frame(tx, "abc"));
  // ASSERT and not EXPECT, because the lines below index both writes.
  ASSERT_EQ(tx.writes.size(), 2u);
  EXPECT_EQ(tx.writes[0], header(3));
  EXPECT_EQ(tx.writes[1], "abc");
}

TEST(FrameWrite, AppendedFramesAreTheWrittenBytesJoined) {
  std::string joined;
  std::string written;
  // Covers a short payload, an empty one and one whose length doesn't fit in 16 bits. Joined they
  // take 7 + 4 + 70,004 = 70,015 bytes.
  for (const std::string& payload : {std::string("abc"), std::string(), std::string(70'000, 'z')}) {
    tw_p2p::append_frame(joined, payload);
    RecordSend tx;
    run(tw_p2p::write_frame(tx, payload));
    for (const auto& w : tx.writes) written += w;
  }
  // Compared inside EXPECT_TRUE, so a failure doesn't print two strings of 70 KB.
  EXPECT_TRUE(joined == written);
  // Over the cap: refused, and what was joined so far stays as it was.
  const std::string before = joined;
  try {
    tw_p2p::append_frame(joined, std::string(33'554'433, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "frame too large (33554433 bytes)");
  }
  // The size is checked before anything is appended. A header left behind without its payload
  // would spoil the frames already joined.
  EXPECT_TRUE(joined == before);
}

TEST(FrameWrite, CapPlusOneRefusedBeforeAnyByte) {
  RecordSend tx;
  const std::string payload(33'554'433, 'x');
  try {
    run(tw_p2p::write_frame(tx, payload));
    ADD_FAILURE() << "no error";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "frame too large (33554433 bytes)");
  }
  // Not even the header went out, so the stream can still be used, as the next write shows.
  EXPECT_TRUE(tx.writes.empty());
  // Dropping one byte gives exactly the cap, and the view avoids copying 32 MiB.
  run(tw_p2p::write_frame(tx, std::string_view(payload).substr(1)));
  EXPECT_EQ(tx.all().size(), 4u + 33'554'432u);
}

TEST(FrameJson, RoundTripAndSurroundingText) {
  RecordSend tx;
  const tw_protocol::json::Value v = {{"b", 1}, {"a", {true, nullptr}}};
  run(tw_p2p::write_json(tx, v));
  // Keys come out sorted and without spaces, whatever order they were given in; the text is 23
  // bytes long.
  EXPECT_EQ(tx.all(), header(23) + R"({"a":[true,null],"b":1})");

  struct Case {
    std::string payload;
    const char* error;  // bare message, or nullptr
  };
  // Whitespace around the value is allowed, while anything else after it is an error. An empty
  // frame is an error too, unlike the end of the stream checked at the bottom, which gives no
  // value.
  const std::vector<Case> cases = {
      {" \n\t{\"a\":1}\r\n ", nullptr},
      {"{\"a\":1} x", "trailing characters"},
      {"{\"a\":1}{}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ScriptRecv rx({header(static_cast<std::uint32_t>(c.payload.size())) + c.payload});
    if (!c.error) {
      EXPECT_EQ(run(tw_p2p::read_json<tw_protocol::json::Value>(rx)), (tw_protocol::json::Value{{"a", 1}}));
      continue;
    }
    try {
      run(tw_p2p::read_json<tw_protocol::json::Value>(rx));
      ADD_FAILURE() << "no error";
    } catch (const tw_protocol::json::ReadError& e) {
      EXPECT_EQ(e.bare(), c.error);
    }
  }
  ScriptRecv done;
  EXPECT_EQ(run(tw_p2p::read_json<tw_protocol::json::Value>(done)), std::nullopt);
}

TEST(ByteReader, Strings) {
  struct Case {
    std::string input;
    const char* text;   // expected text, or nullptr for an error
    const char* error;  // prefix of the error
    std::size_t left;   // bytes left afterwards
  };
  // In these rows the first byte is the length of the text. "054142" promises 5 bytes and has 2:
  // the length byte is consumed and the 2 stay. "02c328" has enough bytes, but 28 can't follow c3
  // in UTF-8, so the text is refused after being consumed. "02c3a9" is one two-byte character, and
  // the z behind it is left.
  const std::vector<Case> cases = {
      {"", nullptr, "truncated", 0},
      {unhex("054142"), nullptr, "truncated", 2},
      {unhex("00"), "", nullptr, 0},
      {unhex("00ff"), "", nullptr, 1},
      {unhex("02c328"), nullptr, "invalid utf-8", 0},
      {unhex("02c3a9") + "z", "\xC3\xA9", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tw::hex(c.input));
    tw_p2p::Reader r(c.input);
    if (c.text) {
      EXPECT_EQ(r.string(), c.text);
    } else {
      try {
        r.string();
        ADD_FAILURE() << "no error";
      } catch (const tw::Error& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
      }
    }
    // Checked after failures too, which pins how far a failed read moves the reader.
    EXPECT_EQ(r.remaining(), c.left);
  }
}

}  // namespace
