// Table tests of the agent's pure parts: frame codec, records, command-line
// flags, base64, layout tree, history and client queues, recent tabs, claims.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (g++ ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "agent.hpp"

using namespace vaxo::agent;

namespace {

// Produces the expected bytes by running the frame writer itself, so a test comparing against it
// checks what goes into the frame, not the layout of the header. The layout is pinned separately
// against literal bytes in WireBytes.
std::string frameBytes(char type, const std::string& payload) {
  StringWriter w;
  EXPECT_EQ(writeAgentFrame(w, type, payload), "");
  return w.data;
}

// Collects until read gives 0 or an error. Each copy of the write end has to be closed before the
// call, otherwise the loop waits for more bytes and the test hangs.
std::string readAllFromPipe(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// ---- frame codec -------------------------------------------------------------------

TEST(AgentFrame, WireBytes) {
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end. 5 is one type byte plus four length bytes; the abc frame below has 8, being
  // 5 plus 3.
  EXPECT_EQ(frameBytes('D', ""), std::string("D\0\0\0\0", 5));
  EXPECT_EQ(frameBytes('B', "abc"), std::string("B\0\0\0\3abc", 8));
  // Header and payload are one write, so a relay never wakes for a header alone.
  StringWriter w;
  writeAgentFrame(w, 'B', "abc");
  EXPECT_EQ(w.writes, 1u);
  StringWriter d;
  writeAgentFrame(d, 'D', "");
  EXPECT_EQ(d.writes, 1u);
}

TEST(AgentFrame, BigEndianLengthAndSlowReader) {
  // The length bytes 00 00 01 00 mean 256 when the highest byte comes first. Read the other way
  // round they would announce 65536, so a swapped byte order cannot pass.
  std::string wire = std::string("I\x00\x00\x01\x00", 5) + std::string(256, 'x') + std::string("D\0\0\0\0", 5);
  // With single-byte reads neither the header nor the payload ever arrives in one piece, so the
  // frame reader has to keep collecting until each part is complete.
  StringReader r(wire, 1);  // one byte per read
  char type = 0;
  std::string payload;
  ASSERT_EQ(readAgentFrame(r, type, payload), "");
  EXPECT_EQ(type, 'I');
  EXPECT_EQ(payload.size(), 256u);
  ASSERT_EQ(readAgentFrame(r, type, payload), "");
  EXPECT_EQ(type, 'D');
  // The same string still held 256 bytes from the frame before, so reading an empty frame has to
  // clear it and not merely add nothing.
  EXPECT_EQ(payload, "");
  // The end of the stream exactly between two frames is reported as a plain EOF. An end inside a
  // frame has a different text, and callers can tell the two apart by it.
  EXPECT_EQ(readAgentFrame(r, type, payload), "EOF");
}

// The limit is inclusive: 33554432 bytes pass in both directions, and 33554433 are refused by the
// writer as well as by the reader.
TEST(AgentFrame, LengthLimit) {
  std::string max(agentMaxFramePayload, 'z');
  StringWriter w;
  ASSERT_EQ(writeAgentFrame(w, 'B', max), "");
  StringReader r(w.data);
  char type;
  std::string payload;
  ASSERT_EQ(readAgentFrame(r, type, payload), "");
  EXPECT_EQ(payload.size(), max.size());

  StringWriter over;
  max.push_back('z');
  EXPECT_EQ(writeAgentFrame(over, 'B', max), "agent frame payload too large: 33554433");
  // The size is checked before the first byte goes out. A header written ahead of the refusal
  // would leave the receiver waiting for a payload that never follows.
  EXPECT_EQ(over.writes, 0u);
  EXPECT_TRUE(over.data.empty());

  // The length 02 00 00 01 is 33554433, yet only four bytes follow. Getting the size error and not
  // an unexpected EOF shows that the length is judged before any attempt to read the payload.
  StringReader hdr(std::string("B\x02\x00\x00\x01", 5) + "tail");
  EXPECT_EQ(readAgentFrame(hdr, type, payload), "agent frame payload too large: 33554433");
}

TEST(AgentFrame, BufferGrowsWithArrivingBytes) {
  // A reader that records how much room each read offers: a header
  // announcing 32 MiB followed by 100 bytes never gets a 32 MiB buffer.
  class Recording : public StringReader {
   public:
    using StringReader::StringReader;
    // Notes the largest room asked for and leaves the reading to the base class, so the test sees
    // the buffer growth from outside without touching the frame reader.
    ReadResult read(char* buf, size_t len) override {
      largest = std::max(largest, len);
      return StringReader::read(buf, len);
    }
    size_t largest = 0;
  };
  // 02 00 00 00 is 33554432, exactly the limit, so the header is accepted and the reader really
  // starts on the payload. It then runs dry after 100 bytes.
  Recording r(std::string("I\x02\x00\x00\x00", 5) + std::string(100, 'p'));
  char type;
  std::string payload;
  EXPECT_EQ(readAgentFrame(r, type, payload), "unexpected EOF");
  EXPECT_LE(r.largest, agentFrameReadStep);
  // A whole payload still arrives intact through a reader of small pieces.
  std::string big;
  // The pattern repeats every 251 bytes, which shares no factor with power-of-two block sizes. A
  // block of such a size that was lost, doubled or swapped would therefore not match the original.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i % 251);
  StringWriter w;
  ASSERT_EQ(writeAgentFrame(w, 'B', big), "");
  // At most 7000 bytes come per read, so the 300005 bytes of the frame need at least 43 reads and
  // the payload buffer has to grow while earlier bytes are kept.
  Recording pieces(w.data, 7000);
  ASSERT_EQ(readAgentFrame(pieces, type, payload), "");
  EXPECT_EQ(payload, big);
  // Twice the payload leaves room for a buffer that grows ahead of the data, here up to 600000
  // bytes, but not for one sized by the frame limit.
  EXPECT_LE(pieces.largest, 2 * big.size());
}

TEST(AgentFrame, WholeFramesThroughInterruptedWrites) {
  // Frames written to a pipe and to a socket while signals keep interrupting
  // the writer: a write cut short goes on where it stopped, so the reader gets
  // every frame whole and in order.
  struct sigaction sa {}, old {};
  // The handler does nothing but must exist: an ignored signal would not interrupt a blocked
  // write, and the default action of SIGUSR1 would end the process.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked write returns what it wrote
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // The sizes 70000 and 3145728 are above the 65536 bytes a Linux pipe holds by default, so the
  // writer has to block and can be interrupted halfway. The empty and tiny frames around them show
  // up any shift in the frame boundaries.
  std::vector<std::string> payloads = {"", "x", std::string(70000, 'a'), "", std::string(3 << 20, 'b'), "tail"};
  for (std::string& p : payloads)
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 7 + p.size()) % 251);
  for (bool socket : {false, true}) {
    int fds[2];
    // In both cases fds[1] is written and fds[0] is read. A pipe allows only this direction, while
    // a socket pair would work either way.
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC), 0);
    // Shared by two threads without a lock, hence atomic. The writer raises it when it has
    // finished or failed, which ends the stream of signals.
    std::atomic<bool> done{false};
    std::string writeErr;
    std::thread writer([&] {
      FdWriter w(fds[1]);
      for (const auto& p : payloads) {
        writeErr = writeAgentFrame(w, 'B', p);
        if (!writeErr.empty()) break;
      }
      done = true;
      // Closing the write end is what gives the reading loop its EOF. It is also reached after a
      // failed write, so the main thread does not wait forever for frames that will not come.
      close(fds[1]);
    });
    std::thread interrupter([&] {
      while (!done) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::yield();
      }
    });
    FdReader r(fds[0]);
    std::vector<std::string> got;
    char type;
    std::string payload;
    // Any error ends the loop, not just a proper EOF. A stream that broke off early is noticed
    // afterwards, when the frames received are compared with the list sent.
    while (readAgentFrame(r, type, payload).empty()) {
      EXPECT_EQ(type, 'B');
      got.push_back(payload);
    }
    // The interrupter is joined first because it signals through the writer's thread handle, which
    // is no longer valid once the writer has been joined. The writer's error text is read only
    // after both joins, so it needs no lock.
    interrupter.join();
    writer.join();
    close(fds[0]);
    EXPECT_EQ(writeErr, "") << (socket ? "socket" : "pipe");
    EXPECT_TRUE(got == payloads) << (socket ? "socket" : "pipe") << ": " << got.size() << " frames";
  }
  // The signal disposition belongs to the whole process, so the former one is put back for the
  // tests that run after this one.
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(AgentIO, LineLimit) {
  struct Case {
    std::string data;
    // The limit counts the newline: "abc\n" is 4 bytes, so it passes with 4 and fails with 3. A
    // line that is too long yields no text at all, whereas input ending without a newline yields
    // what was there along with EOF.
    size_t max;
    std::string err;
    std::string line;
  } cases[] = {
      {"abc\nrest", 4, "", "abc\n"},
      {"abc\nrest", 3, "line too long", ""},
      {std::string(10000, 'x') + "\n", 10001, "", std::string(10000, 'x') + "\n"},
      {std::string(10000, 'x') + "\n", 10000, "line too long", ""},
      {"no newline", 100, "EOF", "no newline"},
  };
  for (const auto& c : cases) {
    // The source hands out 7 bytes at a time into a buffer of 16, so the 10001-byte line spans
    // hundreds of refills and the limit has to be counted across them.
    StringReader src(c.data, 7);
    BufferedReader r(src, 16);
    std::string line;
    EXPECT_EQ(r.readLine(line, c.max), c.err) << c.data.substr(0, 20) << " max " << c.max;
    EXPECT_EQ(line, c.line);
  }
}

// The attach's output is written without ever blocking the pane's reader:
// one attempt takes what fits; a full write waits for room or for the stop
// descriptor; the descriptor is blocking again once the writer is gone.
TEST(AgentIO, NonBlockingWriterOnAPipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // An eventfd with count 0 is not readable until something is written to it, so it can serve as
  // the stop signal for a writer that is waiting for room.
  int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  const int capacity = fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  {
    NonBlockingWriter w(p[1], stop);
    EXPECT_TRUE(fcntl(p[1], F_GETFL) & O_NONBLOCK);
    // 4096 bytes more than the pipe can hold, so the single attempt has to come back partly done
    // whatever capacity the kernel reports.
    std::string big(static_cast<size_t>(capacity) + 4096, 'x');
    ssize_t n = w.tryWriteTwo("hd", big);
    EXPECT_GT(n, 0);
    // The 2 stands for the "hd" written ahead of the large text: the result counts the bytes of
    // both parts together.
    EXPECT_LT(n, static_cast<ssize_t>(big.size() + 2));
    EXPECT_EQ(w.tryWriteTwo("", "more"), 0);  // full: nothing, no error
    std::thread stopper([&] {
      // The blocked write below ends once this is raised.
      uint64_t one = 1;
      EXPECT_EQ(write(stop, &one, sizeof one), 8);
    });
    // Nobody reads from the pipe here, so room never appears and the stop descriptor is the only
    // thing that can end this call.
    EXPECT_EQ(w.write("more", 4), "stopped");
    stopper.join();
  }
  // The flag belongs to the open file description, not to the writer object, and stays set unless
  // it is reset. The check stands after the block because the writer's destructor has to run
  // first.
  EXPECT_FALSE(fcntl(p[1], F_GETFL) & O_NONBLOCK);
  // This was the only read end. From here on a write to the pipe fails with a broken pipe instead
  // of finding it full.
  close(p[0]);
  {
    // The agent commands ignore SIGPIPE: a vanished reader is a failure.
    auto old = signal(SIGPIPE, SIG_IGN);
    NonBlockingWriter w(p[1], -1);
    // A failure is -1 and a full pipe is 0. The caller has to keep them apart, since only the
    // second is worth waiting for.
    EXPECT_EQ(w.tryWriteTwo("a", "b"), -1);
    signal(SIGPIPE, old);
  }
  close(p[1]);
  close(stop);
}

TEST(AgentFrame, TruncatedStreams) {
  struct Case {
    std::string wire;
    // Only a stream without a single byte counts as a plain EOF. From the first header byte on, an
    // end is unexpected, also when the header is complete and announces 5 payload bytes of which
    // none arrive.
    std::string err;
  } cases[] = {
      {"", "EOF"},
      {std::string("B", 1), "unexpected EOF"},
      {std::string("B\0\0", 3), "unexpected EOF"},
      {std::string("B\0\0\0\5ab", 7), "unexpected EOF"},
      {std::string("B\0\0\0\5", 5), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    StringReader r(c.wire);
    char type;
    std::string payload;
    EXPECT_EQ(readAgentFrame(r, type, payload), c.err) << "wire size " << c.wire.size();
  }
}

TEST(AgentFrame, ControlFrameSortedCompact) {
  StringWriter w;
  ASSERT_EQ(writeAgentControlFrame(w, {{"type", "process-exit"}, {"message", "pane not found"}, {"exit_code", -1}}),
            "");
  // The keys come out in alphabetical order although they were given as type, message, exit_code.
  // This fixed order is what allows a comparison byte by byte.
  std::string json = R"({"exit_code":-1,"message":"pane not found","type":"process-exit"})";
  EXPECT_EQ(w.data, frameBytes('T', json));
}

TEST(AgentFrame, WriteErrorPassedUp) {
  StringWriter w;
  w.failWith = "write: broken pipe";
  EXPECT_EQ(writeAgentFrame(w, 'B', "x"), "write: broken pipe");
}

// ---- records -----------------------------------------------------------------

TEST(AgentRecords, RequestEncodingLeavesOutEmpty) {
  // Fields that are empty or zero are missing from the encoded request: cols was never set and
  // does not appear, while rows with 40 does.
  AgentRequest r;
  r.type = "attach";
  r.paneID = "pane-1";
  r.rows = 40;
  EXPECT_EQ(encodeCompactJSON(toJSON(r)), R"({"type":"attach","pane_id":"pane-1","rows":40})");
  // The nested action follows the opposite rule: once it is present, each of its fields is
  // written, including empty strings, zero sizes and a null layout.
  r.action = std::make_unique<WorkspaceActionRequest>();
  r.action->action = "create_tab";
  EXPECT_EQ(encodeCompactJSON(toJSON(r)),
            R"({"type":"attach","pane_id":"pane-1","rows":40,"action":{"action":"create_tab","tab_id":"",)"
            R"("pane_id":"","direction":"","label":"","layout":null,"active_pane_id":"","cols":0,"rows":0,)"
            R"("position":""}})");
}

TEST(AgentRecords, RequestDecoding) {
  struct Case {
    std::string line;
    // Unknown keys are skipped and negative sizes are accepted, but a number has to be a whole one
    // that fits 64 signed bits: 22.5 and 18446744073709551615 are refused. The error names the
    // field and the offending number.
    std::string err;
  } cases[] = {
      {R"({"type":" ping ","extra":[1,2]})", ""},
      {R"({"type":"state","cols":120,"rows":-5,"terminal_scrollback":100})", ""},
      {R"({"type":"state","cols":22.5})", R"(json: cannot decode number 22.5 into field "cols" of type int64)"},
      {R"({"type":"state","cols":"7"})", R"(json: cannot decode string into field "cols" of type int64)"},
      {R"({"type":"state","rows":18446744073709551615})",
       R"(json: cannot decode number 18446744073709551615 into field "rows" of type int64)"},
      {R"({"type":5})", R"(json: cannot decode number 5 into field "type" of type string)"},
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot decode array into agent request"},
      {R"({"type":"action","action":{"action":"x","layout":{"type":"leaf","paneId":"p","size":50}}})", ""},
  };
  for (const auto& c : cases) {
    AgentRequest r;
    EXPECT_EQ(decodeAgentRequest(c.line, r), c.err) << c.line;
  }
  AgentRequest r;
  // A JSON null counts as not given: rows stays 0 and no action object is created, so code using
  // the request may test the pointer alone.
  ASSERT_EQ(decodeAgentRequest(R"({"type":"state","cols":120,"rows":null,"action":null})", r), "");
  EXPECT_EQ(r.cols, 120);
  EXPECT_EQ(r.rows, 0);
  EXPECT_FALSE(r.action);
  AgentRequest bad;
  // rfind with position 0 is a test for the prefix. The rest of the message comes from the JSON
  // parser and is deliberately left unpinned by this check.
  EXPECT_EQ(decodeAgentRequest("{nope", bad).rfind("invalid JSON: ", 0), 0u);
}

namespace {

// A request whose action carries a layout `levels` deep.
std::string requestWithLayout(int levels) {
  // Both loops start at 1 because the leaf is a level itself: 3 levels are two splits around one
  // leaf, and 1 level is the bare leaf.
  std::string out = R"({"type":"action","action":{"action":"x","layout":)";
  for (int i = 1; i < levels; ++i) out += R"({"type":"split","direction":"row","children":[)";
  out += R"({"type":"leaf","paneId":"p"})";
  for (int i = 1; i < levels; ++i) out += "]}";
  return out + "}}";
}

std::string nestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(AgentRecords, NestingIsBounded) {
  struct Case {
    std::string text;
    // Two limits work together. The enclosing object counts, so 255 arrays inside it make 256
    // levels and pass, while 256 arrays make 257. A layout of 101 levels nests the JSON only 203
    // deep (two outer objects, two for each of 100 splits, one leaf), so the layout limit answers.
    // With 30000 levels the JSON limit comes first.
    std::string err;
  } requests[] = {
      {requestWithLayout(100), ""},
      {requestWithLayout(101), "layout nested deeper than 100 levels"},
      {requestWithLayout(30000), "invalid JSON: nested deeper than 256 levels"},
      {R"({"type":"ping","x":)" + nestedArrays(255) + "}", ""},
      {R"({"type":"ping","x":)" + nestedArrays(256) + "}", "invalid JSON: nested deeper than 256 levels"},
      // Refused before the text is read to its end.
      {R"({"type":"ping","x":)" + std::string(1000000, '['), "invalid JSON: nested deeper than 256 levels"},
  };
  for (const auto& c : requests) {
    AgentRequest r;
    EXPECT_EQ(decodeAgentRequest(c.text, r), c.err) << c.text.substr(0, 80);
  }
  AgentRequest ok;
  ASSERT_EQ(decodeAgentRequest(requestWithLayout(100), ok), "");
  // Each split built by requestWithLayout has a single child, so following the first child visits
  // every level, and the count must equal the 100 that was asked for.
  int depth = 0;
  for (const LayoutNode* n = ok.action->layout.get(); n; n = n->children.empty() ? nullptr : n->children[0].get())
    ++depth;
  EXPECT_EQ(depth, 100);
  // Replies and control messages go through the same decoder.
  AgentResponse resp;
  EXPECT_EQ(decodeAgentResponse(R"({"ok":true,"state":{"tabs":[{"layout":)" + nestedArrays(300) + "}]}}", resp),
            "invalid JSON: nested deeper than 256 levels");
  TerminalControlMessage m;
  EXPECT_EQ(decodeTerminalControlMessage(nestedArrays(40000), m), "invalid JSON: nested deeper than 256 levels");
}

TEST(AgentRecords, StateEncoding) {
  WorkspaceState s;
  s.selector = "a<b>&c";
  EXPECT_EQ(encodeCompactJSON(toJSON(s)),
            R"({"selector":"a\u003cb\u003e\u0026c","active_tab_id":"","recent_tab_ids":[],"tabs":[]})");
  TabState t;
  t.id = "tab-1";
  t.label = "Shell 1";
  t.activePaneID = "pane-1";
  t.layout = std::make_unique<LayoutNode>();
  t.layout->type = "split";
  t.layout->direction = "vertical";
  for (const char* id : {"pane-1", "pane-2"}) {
    auto leaf = std::make_unique<LayoutNode>();
    leaf->type = "leaf";
    leaf->paneID = id;
    leaf->size = 33.5;
    t.layout->children.push_back(std::move(leaf));
  }
  // One whole and one fractional size: 50 has to be printed without a decimal part and 33.5 with
  // it, otherwise the expected text below does not match.
  t.layout->children[0]->size = 50;
  PaneSummary p;
  p.id = "pane-1";
  p.cols = 120;
  p.rows = 32;
  t.panes.push_back(p);
  s.tabs.push_back(std::move(t));
  EXPECT_EQ(encodeCompactJSON(toJSON(s.tabs[0])),
            R"({"id":"tab-1","label":"Shell 1","custom_label":false,"active_pane_id":"pane-1","layout":{"type":)"
            R"("split","direction":"vertical","children":[{"type":"leaf","paneId":"pane-1","size":50},{"type":)"
            R"("leaf","paneId":"pane-2","size":33.5}]},"panes":[{"id":"pane-1","cols":120,"rows":32,"busy":false,)"
            R"("exited":false,"exit_code":0}]})");
  // Round trip through the response record.
  AgentResponse resp;
  resp.ok = true;
  resp.version = agentProtocolVersion;
  // The state is moved into the response, so s must not be used from here on. The pointer is also
  // what decides whether the decoded reply has a state at all.
  resp.state = std::make_unique<WorkspaceState>(std::move(s));
  std::string line = encodeCompactJSON(toJSON(resp));
  AgentResponse back;
  ASSERT_EQ(decodeAgentResponse(line, back), "");
  ASSERT_TRUE(back.state);
  // Comparing the second encoding with the first covers each field that is written, including the
  // nested layout and panes, without a check for every single one.
  EXPECT_EQ(encodeCompactJSON(toJSON(back)), line);
}

TEST(AgentRecords, ControlMessage) {
  TerminalControlMessage m;
  m.type = "resize";
  m.cols = 100;
  m.rows = 40;
  EXPECT_EQ(encodeCompactJSON(toJSON(m)), R"({"type":"resize","cols":100,"rows":40,"data":""})");
  // The blocked field is written only when it has been set, unlike cols, rows and data, which
  // appear even when empty. That is why the same message is encoded twice.
  m.blocked = true;
  EXPECT_EQ(encodeCompactJSON(toJSON(m)), R"({"type":"resize","cols":100,"rows":40,"data":"","blocked":true})");
  TerminalControlMessage d;
  // A bare null is accepted without an error, while text that is not JSON or a size given as a
  // string is refused. For those only the presence of an error is checked, not its wording.
  EXPECT_EQ(decodeTerminalControlMessage("null", d), "");
  EXPECT_NE(decodeTerminalControlMessage("not json", d), "");
  EXPECT_NE(decodeTerminalControlMessage(R"({"cols":"wide"})", d), "");
}

TEST(AgentRecords, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one.
  // The byte FF never occurs in valid UTF-8; it becomes the replacement character EF BF BD instead
  // of making the encoder fail.
  nlohmann::json j = {{"message", std::string("a\xff") + "b"}};
  EXPECT_EQ(encodeCompactJSON(j), "{\"message\":\"a\xEF\xBF\xBD" "b\"}");
  // These three bytes are the valid encoding of U+2028, so nothing is replaced. The encoder still
  // writes the character as an escape.
  nlohmann::json ls = {{"x", "\xE2\x80\xA8"}};
  EXPECT_EQ(encodeCompactJSON(ls), R"({"x":"\u2028"})");
}

// ---- command line --------------------------------------------------------------

TEST(AgentFlags, Parsing) {
  struct Case {
    // One or two dashes mean the same and three are an error. Parsing stops at the first argument
    // that is not a flag, at "--" and at a lone "-": in the case with "extra", the --cols 5 behind
    // it is not read and cols stays 0.
    std::vector<std::string> args;
    // When an error is expected the value fields after it are not compared, so they are just
    // filled with blanks.
    std::string err;
    std::string socket;
    // Numbers may carry a base prefix, underscores or a minus sign: 0x10 gives 16 and 1_000 gives
    // 1000. Text that is no integer and a number too large for 64 bits have separate messages.
    int64_t cols;
    std::string pane;
  } cases[] = {
      {{}, "", "/tmp/vaxo-webshell-agent.sock", 0, ""},
      {{"--socket=/x.sock"}, "", "/x.sock", 0, ""},
      {{"-socket", "/y.sock", "-pane=p"}, "", "/y.sock", 0, "p"},
      {{"--cols", "-5"}, "", "/tmp/vaxo-webshell-agent.sock", -5, ""},
      {{"--cols=0x10"}, "", "/tmp/vaxo-webshell-agent.sock", 16, ""},
      {{"--cols", "1_000"}, "", "/tmp/vaxo-webshell-agent.sock", 1000, ""},
      {{"--pane=", "--cols", "3"}, "", "/tmp/vaxo-webshell-agent.sock", 3, ""},
      {{"--pane", "p", "extra", "--cols", "5"}, "", "/tmp/vaxo-webshell-agent.sock", 0, "p"},
      {{"--", "--cols", "5"}, "", "/tmp/vaxo-webshell-agent.sock", 0, ""},
      {{"-", "--cols", "5"}, "", "/tmp/vaxo-webshell-agent.sock", 0, ""},
      {{"--cols=abc"}, R"(invalid value "abc" for flag -cols: parse error)", "", 0, ""},
      {{"--cols", "1.5"}, R"(invalid value "1.5" for flag -cols: parse error)", "", 0, ""},
      {{"--cols=99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -cols: value out of range)",
       "", 0, ""},
      {{"--nope"}, "flag provided but not defined: -nope", "", 0, ""},
      {{"--pane"}, "flag needs an argument: -pane", "", 0, ""},
      {{"---pane=x"}, "bad flag syntax: ---pane=x", "", 0, ""},
      {{"-=x"}, "bad flag syntax: -=x", "", 0, ""},
      {{"-h"}, "flag: help requested", "", 0, ""},
      {{"--help=1"}, "flag: help requested", "", 0, ""},
  };
  for (const auto& c : cases) {
    // A new flag set and new variables for each case, so that a value parsed in one case cannot
    // pass for the default of the next.
    FlagSet fs("agent attach");
    std::string socket, pane;
    int64_t cols = 0;
    fs.stringVar(&socket, "socket", "/tmp/vaxo-webshell-agent.sock", "unix socket path");
    fs.stringVar(&pane, "pane", "", "pane id");
    fs.intVar(&cols, "cols", 0, "terminal columns");
    std::string diag;
    std::string err = fs.parse(c.args, diag);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(err, c.err) << shown;
    if (c.err.empty()) {
      EXPECT_EQ(diag, "") << shown;
      EXPECT_EQ(socket, c.socket) << shown;
      EXPECT_EQ(cols, c.cols) << shown;
      EXPECT_EQ(pane, c.pane) << shown;
    } else if (c.err == "flag: help requested") {
      // Asking for help prints the usage text alone. Any other error puts its own line in front of
      // the usage, as the last branch checks.
      EXPECT_EQ(diag, fs.usage()) << shown;
    } else {
      EXPECT_EQ(diag, c.err + "\n" + fs.usage()) << shown;
    }
  }
}

TEST(AgentFlags, UsageText) {
  FlagSet fs("agent daemon");
  std::string a, b;
  int64_t n;
  fs.stringVar(&a, "socket", "/tmp/vaxo-webshell-agent.sock", "unix socket path");
  // Registered before terminal-scrollback but listed after it: the usage text is sorted by flag
  // name, not by the order of the calls.
  fs.stringVar(&b, "username", "", "instance login username");
  fs.intVar(&n, "terminal-scrollback", 5000, "terminal scrollback lines");
  // A string default is shown in quotes and a number without them. An empty default, as for
  // username, is left out entirely.
  EXPECT_EQ(fs.usage(),
            "Usage of agent daemon:\n"
            "  -socket string\n    \tunix socket path (default \"/tmp/vaxo-webshell-agent.sock\")\n"
            "  -terminal-scrollback int\n    \tterminal scrollback lines (default 5000)\n"
            "  -username string\n    \tinstance login username\n");
}

TEST(AgentCommand, ErrorsAndVersion) {
  struct Case {
    std::vector<std::string> args;
    // Command names are case-sensitive, and an unknown one is quoted with its control characters
    // escaped. Required values that consist of blanks count as missing. The request with readable
    // base64 gets as far as connecting and fails there because the socket's directory does not
    // exist.
    std::string err;
    std::string out;
  } cases[] = {
      {{}, "missing agent command", ""},
      {{"Version"}, "unknown agent command \"Version\"", ""},
      {{"bad\tname"}, "unknown agent command \"bad\\tname\"", ""},
      {{"version", "extra", "--x"}, "", "vaxo-webshell-agent-v5\n"},
      {{"request"}, "request is required", ""},
      {{"request", "--request", "  "}, "request is required", ""},
      {{"request", "--request=abc"}, "illegal base64 data at input byte 0", ""},
      {{"request", "--request", "e30=", "--socket", "/nonexistent/dir/s.sock"},
       "dial unix /nonexistent/dir/s.sock: connect: no such file or directory", ""},
      {{"attach", "--pane", " "}, "pane is required", ""},
      {{"attach", "--cols", "x"}, R"(invalid value "x" for flag -cols: parse error)", ""},
  };
  for (const auto& c : cases) {
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    AgentStdio io{0, out[1], err[1]};
    // The command runs on this thread with nobody reading the pipes yet, so what it prints has to
    // fit into their buffers. A command with long output would block here.
    std::string got = runAgentCommand(c.args, io);
    // Both write ends are closed before reading, since readAllFromPipe returns only when no writer
    // is left.
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(got, c.err);
    EXPECT_EQ(readAllFromPipe(out[0]), c.out);
    readAllFromPipe(err[0]);
    close(out[0]);
    close(err[0]);
  }
}

TEST(AgentCommand, Base64) {
  struct Case {
    std::string in;
    std::string out;
    // The position in the message counts from 0 and points to where decoding could not go on: in
    // "a$==" the $ is byte 1, in "YQ=a" the a stands at byte 3 where a second = was due. A newline
    // inside the text is skipped.
    std::string err;
  } cases[] = {
      {"eyJ0eXBlIjoicGluZyJ9", R"({"type":"ping"})", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YW\nI=", "ab", ""},
      {"YQ=", "", "illegal base64 data at input byte 2"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YQ=a", "", "illegal base64 data at input byte 3"},
      {"a$==", "", "illegal base64 data at input byte 1"},
      {"YQ==YQ==", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(decodeStdBase64(c.in, out), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(AgentCommand, SizesAndHistoryLimits) {
  struct {
    // From 100 to 100000 lines the limit is 350 bytes per line: 100 lines give 35000. Outside this
    // range, on either side, the result is 1750000, the same as for 5000 lines, and is not cut to
    // the nearest bound.
    int64_t lines, bytes;
  } limits[] = {{0, 1750000}, {99, 1750000}, {100, 35000}, {100000, 35000000}, {100001, 1750000}, {-4, 1750000}};
  for (auto l : limits) EXPECT_EQ(historyLimitBytesForTerminalScrollback(l.lines), l.bytes) << l.lines;
  // A size of 0 or below is replaced by the default, 120 columns or 32 rows, and not raised to a
  // minimum. Only the upper side is a real clamp: 900 columns become 500 and 400 rows become 300.
  EXPECT_EQ(clampTerminalCols(0), 120);
  EXPECT_EQ(clampTerminalCols(900), 500);
  EXPECT_EQ(clampTerminalCols(80), 80);
  EXPECT_EQ(clampTerminalRows(-5), 32);
  EXPECT_EQ(clampTerminalRows(400), 300);
}

// ---- processes and scripts -------------------------------------------------------

TEST(AgentProcess, ExitCodes) {
  ProcessWaitResult ok;
  EXPECT_EQ(processExitCode(ok), 0);
  EXPECT_FALSE(ok.isError());
  ProcessWaitResult three{ProcessWaitResult::Exited, 3, false, ""};
  EXPECT_EQ(processExitCode(three), 3);
  EXPECT_EQ(three.text(), "exit status 3");
  // A process ended by a signal has no exit status of its own and yields -1, as does a failed wait
  // further down. The text tells the two apart, the code does not.
  ProcessWaitResult killed{ProcessWaitResult::Signaled, 9, false, ""};
  EXPECT_EQ(processExitCode(killed), -1);
  EXPECT_EQ(killed.text(), "signal: killed");
  // Waiting for a process that has already finished is not treated as an error and gives 0, unlike
  // a wait that failed.
  ProcessWaitResult finished{ProcessWaitResult::AlreadyFinished, 0, false, ""};
  EXPECT_EQ(processExitCode(finished), 0);
  EXPECT_FALSE(finished.isError());
  ProcessWaitResult failed{ProcessWaitResult::Failed, 0, false, "wait: no child processes"};
  EXPECT_EQ(processExitCode(failed), -1);
  EXPECT_EQ(killCommand(nullptr), "");
}

TEST(AgentBootstrap, ScriptChoiceAndQuoting) {
  EXPECT_EQ(buildInstanceShellBootstrapScript("", "/"), buildShellBootstrapScript("/"));
  EXPECT_EQ(buildInstanceShellBootstrapScript("root", "/"), buildShellBootstrapScript("/"));
  // Only an empty name or exactly "root" selects the plain script. The comparison is
  // case-sensitive, so "Root" is handled as an ordinary user name and ends up quoted in the user
  // script.
  EXPECT_NE(buildInstanceShellBootstrapScript("Root", "/").find("user='Root'"), std::string::npos);
  // A relative or blank path yields no cd at all, just the emptied variable, so the shell stays
  // where it starts.
  EXPECT_EQ(buildInitialCWDChangeScript("work/src"), "__webshell_initial_cwd=''");
  EXPECT_EQ(buildInitialCWDChangeScript("  "), "__webshell_initial_cwd=''");
  // A single quote cannot stand inside a single-quoted shell word. The word is closed, the quote
  // added in double quotes, and the word opened again. The variable is also emptied if the cd
  // fails, so it never names a directory the shell is not in.
  EXPECT_EQ(buildInitialCWDChangeScript("/srv/it's"),
            "__webshell_initial_cwd='/srv/it'\"'\"'s'\n"
            "cd \"$__webshell_initial_cwd\" 2>/dev/null || __webshell_initial_cwd=''");
  std::string prelude = buildUserShellBootstrapScript("a'b");
  EXPECT_EQ(prelude.rfind("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nuser='a'\"'\"'b'\n", 0),
            0u);
  // With the closing newline, text placed behind this prelude starts on a line of its own.
  EXPECT_EQ(prelude.back(), '\n');
}

TEST(AgentBootstrap, UnknownUserExits127) {
  int status = 0;
  // The script is built before the fork, so the child has nothing left to do but redirect its
  // output and call exec.
  std::string script = buildUserShellBootstrapScript("qx-no-such-user-4711");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec failed. The status differs from 127 on purpose of the check below:
    // a shell that could not be started must not look like the script's own answer.
    _exit(99);
  }
  // The parent's copy of the write end has to go before reading, or the pipe would never report
  // its end even after the child has exited.
  close(out[1]);
  std::string text = readAllFromPipe(out[0]);
  close(out[0]);
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_EQ(text, "webshell user was not found.\n");
}

// ---- history and client queue ------------------------------------------------------

namespace {

// Bytes the process has taken from the heap and not given back.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer replaces the allocator, so the C library's own counters would not show the test's
  // allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // Large blocks are mapped directly and counted apart from the ordinary heap, so both figures are
  // needed to see all memory in use.
  return m.uordblks + m.hblkhd;
#endif
}

std::string joined(const PaneHistory& h) {
  std::string out;
  for (const auto& c : h.chunks) out += c.view();
  return out;
}

}  // namespace

TEST(AgentHistory, Trim) {
  // Output is kept in chunks of up to 32768 bytes whatever the size of the
  // writes; trimming drops whole chunks from the front.
  struct Case {
    std::vector<size_t> writes;
    int64_t limit;
    // Chunk sizes after trimming. Three writes of 20000 fill chunks of 32768 and 27232; 60000 is
    // over 35000, so the first chunk goes and 27232 stay. 32778 bytes are within the limit and
    // keep both chunks. With 72768 bytes and a limit of 30000 two chunks go, leaving 7232. A limit
    // of 0 drops nothing.
    std::vector<size_t> kept;
  } cases[] = {
      {{32768, 32768}, 35000, {32768}},
      {{32778}, 35000, {32768, 10}},
      {{20000, 20000, 20000}, 35000, {27232}},
      {{10000, 10000, 10000}, 35000, {30000}},
      {{32768, 10000, 20000, 10000}, 30000, {7232}},
      {{50000}, 35000, {17232}},
      {{1000, 1000}, 0, {2000}},
      {std::vector<size_t>(100000, 1), 35000, {32768, 1696}},
  };
  for (const auto& c : cases) {
    PaneHistory h;
    std::string all;
    for (size_t n : c.writes) {
      std::string data;
      // The letter depends on the position in the whole output, not in the single write, so the
      // cycle of 23 letters runs on across writes and exposes pieces put in the wrong place.
      for (size_t i = 0; i < n; ++i) data += static_cast<char>('a' + (all.size() + i) % 23);
      all += data;
      // The new pieces are exactly the written bytes, each within one chunk.
      std::string pieces;
      // One write can give several pieces: 50000 bytes arrive as 32768 and 17232. Put together
      // they must be exactly what was written, because they are what gets passed on to the
      // clients.
      for (const auto& p : h.append(data)) {
        EXPECT_LE(p.size(), historyChunkMaxBytes);
        pieces += p.view();
      }
      ASSERT_EQ(pieces, data);
    }
    h.trim(c.limit);
    std::vector<size_t> kept;
    for (const auto& ch : h.chunks) kept.push_back(ch.size());
    EXPECT_EQ(kept, c.kept) << "limit " << c.limit;
    std::string rest = joined(h);
    // The byte count is kept separately from the chunks, and trimming decides by it, so it has to
    // match the real content after appending and dropping.
    EXPECT_EQ(h.bytes, static_cast<int64_t>(rest.size()));
    // What is kept is the newest output.
    EXPECT_EQ(all.substr(all.size() - rest.size()), rest);
  }
}

TEST(AgentHistory, TinyWritesCostTheirBytes) {
  // One byte per write, as a line-buffered program on a busy machine gives it.
  const int64_t limit = 4 * historyChunkMaxBytes + 1000;
  size_t before = heapInUse();
  PaneHistory h;
  const char byte = 'y';
  // Writes four times the limit, 528288 single bytes, so that chunks are dropped again and again
  // and memory that was not given back would add up.
  for (int64_t i = 0; i < 4 * limit; ++i) {
    h.append(std::string_view(&byte, 1));
    h.trim(limit);
  }
  size_t used = heapInUse() - before;
  EXPECT_LE(h.bytes, limit);
  // Whole chunks are dropped, so the history can fall below the limit, but by no more than one
  // chunk: between 99304 and 132072 bytes remain.
  EXPECT_GE(h.bytes, limit - static_cast<int64_t>(historyChunkMaxBytes));
  // 132072 divided by 32768 gives 4, plus one chunk that is partly filled: 5 at most. One chunk
  // per write would give many thousands.
  EXPECT_LE(h.chunks.size(), static_cast<size_t>(limit) / historyChunkMaxBytes + 1);
  // Memory held is the bytes held plus at most one block being filled and
  // the chunk list.
  EXPECT_LE(used, static_cast<size_t>(h.bytes) + static_cast<size_t>(h.bytes) / 8 + 2 * historyChunkMaxBytes)
      << "history of " << h.bytes << " bytes in " << h.chunks.size() << " chunks";
}

TEST(AgentClient, ByteBound) {
  PaneClient c;
  ASSERT_TRUE(c.enqueue({2, Chunk(std::string(8388000, 'a'))}));
  PaneClient c2;
  ASSERT_TRUE(c2.enqueue({2, Chunk(std::string(8388000, 'a'))}));
  // 8388000 plus 1000 exceeds the bound of 8388608 bytes. The refused message does not merely get
  // lost: the client is closed and marked as having fallen behind.
  EXPECT_FALSE(c.enqueue({2, Chunk(std::string(1000, 'b'))}));
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(c.fellBehind());
  // 8388000 plus 608 is exactly 8388608, which is still allowed, so the bound is inclusive.
  EXPECT_TRUE(c2.enqueue({2, Chunk(std::string(608, 'b'))}));
  EXPECT_FALSE(c2.closed());
  // The queue of a closed client is still handed out, then the end.
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), 8388000u);
  EXPECT_FALSE(c.next());
}

TEST(AgentClient, MessageBoundAndAccounting) {
  PaneClient c;
  Chunk one("x");
  // The same chunk is queued each time. Being no continuation of itself it is never joined, so the
  // number of messages grows to the bound of 256 while the bytes stay tiny.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(c.enqueue({2, one})) << i;
  EXPECT_FALSE(c.enqueue({2, one}));
  EXPECT_TRUE(c.fellBehind());
  // The refused message is not counted, so the figure covers only what is really in the queue.
  EXPECT_EQ(c.queuedBytes(), 256);
  // Taking off more than is queued stops at 0, and a negative amount does not raise the count. The
  // figure therefore never goes below zero and cannot be inflated from outside.
  c.dequeued(300);
  EXPECT_EQ(c.queuedBytes(), 0);
  c.dequeued(-1);
  EXPECT_EQ(c.queuedBytes(), 0);
  PaneClient plain;
  plain.close();
  // Closing twice is allowed. A client closed this way refuses new messages too, but is not marked
  // as having fallen behind, which keeps the two endings distinguishable.
  plain.close();
  EXPECT_FALSE(plain.fellBehind());
  EXPECT_FALSE(plain.enqueue({2, one}));
  EXPECT_FALSE(plain.next());
}

// The pane's reader writes output itself while the client keeps up; what
// does not fit is finished by the client's writer. Whatever the share that
// went out directly, the frames on the wire stay whole and in order, also
// when more adjoining output arrives behind a half-written frame.
TEST(AgentClient, DirectWriteKeepsTheFramesWhole) {
  // Builds the frame by hand instead of calling writeAgentFrame, since the test needs the bytes as
  // one string that it can cut at any position. The casts keep the low 8 bits of each shifted
  // length.
  auto frameOf = [](const PaneOutbound& m) {
    std::string_view p = m.payload.view();
    uint32_t n = static_cast<uint32_t>(p.size());
    std::string f = {m.messageType == 1 ? 'T' : 'B', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return f.append(p);
  };
  // The budgets cut the 10-byte frame of "hello" at telling places: 0 sends nothing directly, 3
  // stops inside the 5-byte header, 7 stops after two payload bytes, and the last never cuts.
  for (size_t budget : {size_t{0}, size_t{3}, size_t{7}, SIZE_MAX}) {
    SCOPED_TRACE("direct budget " + std::to_string(budget));
    PaneHistory h;
    PaneClient c;
    std::string wire;
    int directCalls = 0;
    c.setDirectWrite([&](PaneOutbound& m) {
      ++directCalls;
      std::string f = frameOf(m);
      size_t n = std::min(budget, f.size());
      wire += f.substr(0, n);
      // This offset is the only link between the two sides: the writer takes up the frame exactly
      // here. The return value tells the client whether anything is left to queue.
      m.sent = n;
      return n == f.size();
    });
    auto drain = [&] {
      // The writer: the rest of each queued frame from where it stands.
      while (c.queuedBytes() > 0) {
        auto m = c.next();
        ASSERT_TRUE(m);
        c.dequeued(static_cast<int64_t>(m->payload.size()));
        wire += frameOf(*m).substr(m->sent);
        // Reported only after the rest of the frame is on the wire, so that a direct write cannot
        // be placed in the middle of it.
        c.written();
      }
    };
    // With a budget of 7 the header announcing 5 bytes is already out when "world" arrives.
    // Joining it to that frame would make the announced length wrong, so it has to become a frame
    // of its own.
    for (const char* piece : {"hello", "world"})
      for (const auto& ch : h.append(piece)) ASSERT_TRUE(c.enqueue({2, ch}));
    drain();
    ASSERT_TRUE(c.enqueue({1, Chunk("{}")}));
    for (const auto& ch : h.append("!")) ASSERT_TRUE(c.enqueue({2, ch}));
    drain();
    c.stopDirectWrite();
    for (const auto& ch : h.append("?")) ASSERT_TRUE(c.enqueue({2, ch}));
    drain();
    // Guards against a test that passes without the direct path ever being used.
    EXPECT_GE(directCalls, 1);
    // Decoded, the frames give back the bytes and the text message in order.
    std::string binary;
    std::vector<size_t> textAt;
    StringReader r(wire);
    char type;
    std::string payload;
    std::string err;
    while ((err = readAgentFrame(r, type, payload)).empty()) {
      if (type == 'B') {
        binary += payload;
      } else {
        // Remembers how many binary bytes came before the text message. It was queued after
        // "helloworld", so the only valid position is 10.
        textAt.push_back(binary.size());
        EXPECT_EQ(payload, "{}");
      }
    }
    // A plain EOF means the wire ended exactly at a frame boundary; a frame left half written
    // would give an unexpected EOF.
    EXPECT_EQ(err, "EOF");
    EXPECT_EQ(binary, "helloworld!?");
    EXPECT_EQ(textAt, std::vector<size_t>{10});
  }
}

// The same with the writer on its own thread, as in the daemon: direct
// writes of varying share race the writer, then the client closes; the
// writer sees the end and the bytes arrive whole and in order.
TEST(AgentClient, DirectWriteRacingTheWriter) {
  PaneHistory h;
  PaneClient c;
  std::string wire;  // written by one side at a time, by design
  size_t calls = 0;
  c.setDirectWrite([&](PaneOutbound& m) {
    std::string_view p = m.payload.view();
    uint32_t n = static_cast<uint32_t>(p.size());
    std::string f = {'B', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    f.append(p);
    // Every third call sends only half a frame. For "12," that is 4 of 8 bytes, so the cut even
    // falls inside the header and the writer thread has to complete it.
    size_t take = (++calls % 3 == 0) ? f.size() / 2 : f.size();
    wire += f.substr(0, take);
    m.sent = take;
    return take == f.size();
  });
  std::thread writer([&] {
    // The loop waits in next() while the queue is empty and ends only when the client is closed
    // and everything queued has been handed out.
    while (auto m = c.next()) {
      c.dequeued(static_cast<int64_t>(m->payload.size()));
      std::string_view p = m->payload.view();
      uint32_t n = static_cast<uint32_t>(p.size());
      std::string f = {'B', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
      f.append(p);
      wire += f.substr(m->sent);
      c.written();
    }
  });
  std::string sent;
  for (int i = 0; i < 20000; ++i) {
    // Running numbers with a comma make each piece recognisable, so lost, doubled or swapped
    // output changes the final text.
    std::string piece = std::to_string(i) + ",";
    sent += piece;
    for (const auto& ch : h.append(piece)) ASSERT_TRUE(c.enqueue({2, ch}));
  }
  c.stopDirectWrite();
  c.close();
  // The wire is read only after this join. Until then the writer thread may still be adding the
  // rest of the queue to it.
  writer.join();
  EXPECT_FALSE(c.fellBehind());
  std::string got;
  StringReader r(wire);
  char type;
  std::string payload;
  while (readAgentFrame(r, type, payload).empty()) got += payload;
  EXPECT_EQ(got, sent);
}

TEST(AgentClient, AdjoiningOutputSharesAMessage) {
  // A flood of one-byte writes that nobody takes yet: far below the byte
  // bound, so the client stays, and the queue holds one message per chunk.
  PaneHistory h;
  PaneClient c;
  const char byte = 'z';
  const int total = 8 * historyChunkMaxBytes;
  // 262144 messages of one byte would break the bound of 256 messages at once. That each is
  // accepted shows that adjoining pieces are joined in the queue.
  for (int i = 0; i < total; ++i) {
    for (const auto& piece : h.append(std::string_view(&byte, 1))) ASSERT_TRUE(c.enqueue({2, piece})) << i;
  }
  EXPECT_EQ(c.queuedBytes(), total);
  // Only adjoining binary output is joined: a text message in between, or a
  // message that ends the stream, starts a new one.
  auto tail = h.append("ab");
  ASSERT_TRUE(c.enqueue({1, Chunk("{}")}));
  ASSERT_TRUE(c.enqueue({2, tail.at(0)}));
  auto last = h.append("cd");
  // The bytes directly continue "ab" in the same chunk, but the third field marks the message as
  // the last of the stream, and such a message must stay separate.
  ASSERT_TRUE(c.enqueue({2, last.at(0), true}));
  c.close();
  std::string kinds;
  size_t bytes = 0;
  while (auto m = c.next()) {
    c.dequeued(static_cast<int64_t>(m->payload.size()));
    EXPECT_LE(m->payload.size(), historyChunkMaxBytes);
    kinds += m->messageType == 1 ? 'T' : m->closeAfter ? 'E' : 'B';
    bytes += m->payload.size();
  }
  // Eight full chunks as one message each, then the text message, then "ab" and the closing "cd"
  // unjoined. The 6 extra bytes checked next are two for each of these three.
  EXPECT_EQ(kinds, std::string(total / historyChunkMaxBytes, 'B') + "TBE");
  EXPECT_EQ(bytes, total + 6u);
  EXPECT_EQ(c.queuedBytes(), 0);
  EXPECT_FALSE(c.fellBehind());
}

// ---- layout tree ---------------------------------------------------------------------

namespace {

LayoutPtr parseLayout(const std::string& text) {
  LayoutPtr out;
  EXPECT_EQ(decodeLayoutNode(nlohmann::json::parse(text), out), "") << text;
  return out;
}

// A null tree is allowed and prints as null, which the removal test uses for a layout with no pane
// left.
std::string dumpLayout(const LayoutNode* n) { return encodeCompactJSON(toJSON(n)); }

}  // namespace

TEST(AgentLayout, Split) {
  auto tree = parseLayout(R"({"type":"leaf","paneId":"A","size":30})");
  // The leaf is turned into the split in place, so the root pointer stays valid. The split takes
  // over the leaf's size of 30 within its parent, and the two panes start at 50 each.
  EXPECT_TRUE(splitLayoutNode(tree.get(), "A", "horizontal", "B"));
  EXPECT_EQ(dumpLayout(tree.get()),
            R"({"type":"split","direction":"horizontal","children":[{"type":"leaf","paneId":"A","size":50},)"
            R"({"type":"leaf","paneId":"B","size":50}],"size":30})");
  auto nested = parseLayout(
      R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":70},)"
      R"({"type":"split","direction":"horizontal","size":30,"children":[{"type":"leaf","paneId":"B","size":40},)"
      R"({"type":"leaf","paneId":"C","size":60}]}]})");
  EXPECT_TRUE(splitLayoutNode(nested.get(), "C", "vertical", "D"));
  EXPECT_EQ(dumpLayout(nested.get()),
            R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":70},)"
            R"({"type":"split","direction":"horizontal","children":[{"type":"leaf","paneId":"B","size":40},)"
            R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"C","size":50},)"
            R"({"type":"leaf","paneId":"D","size":50}],"size":60}],"size":30}]})");
  EXPECT_FALSE(splitLayoutNode(nested.get(), "Z", "vertical", "E"));
  EXPECT_FALSE(splitLayoutNode(nullptr, "A", "vertical", "E"));
}

TEST(AgentLayout, Remove) {
  struct Case {
    std::string tree;
    std::string pane;
    // A split left with one child is replaced by that child, which takes the split's size of 40;
    // if the split had none, the child keeps its own 50. With two children left the sizes 30 and
    // 40 stay as they are and are not scaled to 100, but missing sizes are filled with 50 each.
    std::string result;
  } cases[] = {
      {R"({"type":"split","direction":"vertical","size":40,"children":[{"type":"leaf","paneId":"A","size":50},)"
       R"({"type":"leaf","paneId":"B","size":50}]})",
       "B", R"({"type":"leaf","paneId":"A","size":40})"},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":50},)"
       R"({"type":"leaf","paneId":"B","size":50}]})",
       "B", R"({"type":"leaf","paneId":"A","size":50})"},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":30},)"
       R"({"type":"leaf","paneId":"B","size":30},{"type":"leaf","paneId":"C","size":40}]})",
       "A",
       R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"B","size":30},)"
       R"({"type":"leaf","paneId":"C","size":40}]})"},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"},)"
       R"({"type":"leaf","paneId":"B"},{"type":"leaf","paneId":"C"}]})",
       "C",
       R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":50},)"
       R"({"type":"leaf","paneId":"B","size":50}]})"},
      {R"({"type":"leaf","paneId":"A"})", "A", "null"},
  };
  for (const auto& c : cases) {
    auto tree = parseLayout(c.tree);
    std::string before = dumpLayout(tree.get());
    auto out = removePaneFromLayoutNode(tree.get(), c.pane);
    EXPECT_EQ(dumpLayout(out.get()), c.result) << c.tree;
    // Removal builds a new tree and leaves the given one untouched, in contrast to
    // splitLayoutNode, which changes its argument.
    EXPECT_EQ(dumpLayout(tree.get()), before);
  }
}

TEST(AgentLayout, Neighbours) {
  auto tree = parseLayout(
      R"({"type":"split","direction":"vertical","children":[{"type":"split","direction":"horizontal",)"
      R"("children":[{"type":"leaf","paneId":"A"},{"type":"leaf","paneId":"B"}]},{"type":"leaf","paneId":"C"}]})");
  // The neighbour is the pane before in reading order, so B gives A and C gives B across the split
  // boundary. Only the first pane, A, has none before it and takes the next one.
  EXPECT_EQ(adjacentPaneID(tree.get(), "B"), std::make_pair(std::string("A"), true));
  EXPECT_EQ(adjacentPaneID(tree.get(), "A"), std::make_pair(std::string("B"), true));
  EXPECT_EQ(adjacentPaneID(tree.get(), "C"), std::make_pair(std::string("B"), true));
  EXPECT_EQ(adjacentPaneID(tree.get(), "Z"), std::make_pair(std::string(""), false));
  EXPECT_EQ(collectLayoutPaneIDs(tree.get()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(firstLayoutPaneID(tree.get()), "A");
  EXPECT_EQ(lastLayoutPaneID(tree.get()), "C");
  auto single = parseLayout(R"({"type":"leaf","paneId":"A"})");
  // The flag says whether the pane was found, not whether it has a neighbour: a lone pane gives an
  // empty name with true, an unknown one an empty name with false.
  EXPECT_EQ(adjacentPaneID(single.get(), "A"), std::make_pair(std::string(""), true));
}

TEST(AgentLayout, Validate) {
  std::vector<std::string> panes = {"A", "B"};
  struct Case {
    std::string tree;
    std::string err;
    // Validation also cleans the tree in place. Sizes of children are forced into 5 to 95, so 0 or
    // a missing size becomes 5 and 100 becomes 95, while the root's 250 is left alone. A leaf
    // loses its direction and children, a split its pane id.
    std::string normalized;
  } cases[] = {
      {R"({"type":"split","direction":"vertical","size":250,"children":[{"type":"leaf","paneId":"A","size":0},)"
       R"({"type":"leaf","paneId":"B","size":100,"direction":"x","children":[{"type":"leaf","paneId":"A"}]}]})",
       "",
       R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":5},)"
       R"({"type":"leaf","paneId":"B","size":95}],"size":250})"},
      {R"({"type":"split","direction":"vertical","paneId":"A","children":[{"type":"leaf","paneId":"A"},)"
       R"({"type":"leaf","paneId":"B"}]})",
       "",
       R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A","size":5},)"
       R"({"type":"leaf","paneId":"B","size":5}]})"},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"}]})",
       "split layout needs at least two children", ""},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"},)"
       R"({"type":"leaf","paneId":"X"}]})",
       "layout references unknown pane", ""},
      {R"({"type":"leaf","paneId":"A"})", "layout does not include every pane", ""},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"},)"
       R"({"type":"leaf","paneId":"A"}]})",
       "layout references pane more than once", ""},
      {R"({"type":"Leaf","paneId":"A"})", "invalid layout node type", ""},
      {R"({"type":"split","direction":"Vertical","children":[{"type":"leaf","paneId":"A"},)"
       R"({"type":"leaf","paneId":"B"}]})",
       "invalid layout direction", ""},
      {R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"},null]})",
       "layout node is required", ""},
  };
  for (const auto& c : cases) {
    auto tree = parseLayout(c.tree);
    EXPECT_EQ(validateLayoutForTab(tree.get(), panes), c.err) << c.tree;
    if (c.err.empty()) {
      EXPECT_EQ(dumpLayout(tree.get()), c.normalized);
    }
  }
  EXPECT_EQ(validateLayoutForTab(nullptr, panes), "layout node is required");
  // Same count of distinct panes but not the tab's set.
  auto other = parseLayout(
      R"({"type":"split","direction":"vertical","children":[{"type":"leaf","paneId":"A"},{"type":"leaf","paneId":"B"}]})");
  EXPECT_EQ(validateLayoutForTab(other.get(), {"A", "B", "B"}), "layout does not include every pane");
}

// ---- workspace records without processes ------------------------------------------------

namespace {

// Builds a tab by hand with pane ids that have no process behind them. The list must not be empty,
// since front() is taken from it. The tab is not activated, and as ws.tabs grows, pointers to
// earlier tabs should not be kept.
void addTab(TerminalWorkspace& ws, const std::string& id, std::vector<std::string> panes) {
  TerminalTab t;
  t.ID = id;
  t.Label = id;
  t.PaneIDs = panes;
  t.ActivePaneID = panes.front();
  if (panes.size() == 1) {
    t.Layout = std::make_unique<LayoutNode>();
    t.Layout->type = "leaf";
    t.Layout->paneID = panes[0];
  } else {
    t.Layout = std::make_unique<LayoutNode>();
    t.Layout->type = "split";
    t.Layout->direction = "vertical";
    for (const auto& p : panes) {
      auto leaf = std::make_unique<LayoutNode>();
      leaf->type = "leaf";
      leaf->paneID = p;
      t.Layout->children.push_back(std::move(leaf));
    }
  }
  ws.tabs.push_back(std::move(t));
}

}  // namespace

TEST(AgentWorkspace, DisplayPathLabel) {
  struct {
    const char* in;
    // The path is cleaned before its last part is taken: "/a/b/.." becomes /a and gives "a", and
    // "/.." stays at the root. A relative path that cancels itself out, such as "a/..", leaves an
    // empty label, not ROOT.
    const char* out;
  } cases[] = {{"/", "ROOT"},         {"//", "ROOT"},       {"/srv/app/", "app"}, {" /a//b/./c ", "c"},
               {"/a/b/..", "a"},       {"/..", "ROOT"},      {"", ""},             {".", ""},
               {"rel/dir", "dir"},     {"a/..", ""},         {"../x", "x"}};
  for (auto c : cases) EXPECT_EQ(displayPathLabel(c.in), c.out) << c.in;
}

TEST(AgentWorkspace, RecentTabs) {
  auto ws = TerminalWorkspace::make("sel", "", "/", 0);
  // The methods ending in Locked expect the caller to hold this mutex, so it is taken once for the
  // whole test.
  std::lock_guard<std::mutex> lk(ws->mu);
  addTab(*ws, "A", {"p1"});
  addTab(*ws, "B", {"p2"});
  addTab(*ws, "C", {"p3"});
  ws->setActiveTabLocked("A");
  ws->setActiveTabLocked("B");
  ws->setActiveTabLocked(" C ");
  EXPECT_EQ(ws->activeTab, "C");
  // The newest comes first and the list holds two: after A, B and C have been activated, A has
  // dropped out.
  EXPECT_EQ(ws->recentTabs, (std::vector<std::string>{"C", "B"}));
  EXPECT_EQ(ws->closeTabLocked("B"), "");
  EXPECT_EQ(ws->recentTabs, (std::vector<std::string>{"C"}));
  // An unknown id is ignored without an error, and the active tab stays as it was.
  ws->setActiveTabLocked("nope");
  EXPECT_EQ(ws->activeTab, "C");
  EXPECT_EQ(ws->closeTabLocked("nope"), "tab not found");
  // Closing the active tab activates the one now at its place, else the last.
  EXPECT_EQ(ws->closeTabLocked("A"), "");
  EXPECT_EQ(ws->activeTab, "C");
  EXPECT_EQ(ws->closeTabLocked("C"), "");
  EXPECT_EQ(ws->activeTab, "");
  EXPECT_TRUE(ws->recentTabs.empty());
  ws->historyLimitBytes = 5;
  // Zero selects the default of 1750000 and does not mean an empty or unlimited history.
  ws->setHistoryLimitBytesLocked(0);
  EXPECT_EQ(ws->historyLimitBytes, 1750000);
}

TEST(AgentWorkspace, ClosePaneMovesFocusAndCollapses) {
  auto ws = TerminalWorkspace::make("sel", "", "/", 0);
  {
    // The block gives the lock back before the calls at the end of the test, which are made
    // without it. A std::mutex must not be locked twice by the same thread.
    std::lock_guard<std::mutex> lk(ws->mu);
    addTab(*ws, "T1", {"p1"});
    addTab(*ws, "T2", {"p2", "p3", "p4"});
    ws->setActiveTabLocked("T2");
    TerminalTab* t2 = ws->findTabLocked("T2");
    t2->ActivePaneID = "p3";
    EXPECT_EQ(ws->closePaneInTabLocked(*t2, "zz"), "pane not found");
    // Focus goes to the pane that moves into the closed one's place, here p4. When p4 is closed in
    // turn, nothing follows it, and the focus falls back to p2.
    EXPECT_EQ(ws->closePaneInTabLocked(*t2, "p3"), "");
    EXPECT_EQ(t2->ActivePaneID, "p4");
    EXPECT_EQ(t2->PaneIDs, (std::vector<std::string>{"p2", "p4"}));
    EXPECT_EQ(ws->closePaneInTabLocked(*t2, "p4"), "");
    EXPECT_EQ(t2->ActivePaneID, "p2");
    // The 50 comes from the first removal, which gave the unsized p2 and p4 half each. The second
    // one collapses the split, and as that has no size to pass on, p2 keeps its own.
    EXPECT_EQ(dumpLayout(t2->Layout.get()), R"({"type":"leaf","paneId":"p2","size":50})");
  }
  // The exit of a tab's last pane closes the tab; the snapshot shows empty lists.
  ws->handlePaneExited("p2");
  ws->handlePaneExited("p1");
  ws->handlePaneExited("unknown");
  WorkspaceState s = ws->snapshot();
  EXPECT_EQ(encodeCompactJSON(toJSON(s)), R"({"selector":"sel","active_tab_id":"","recent_tab_ids":[],"tabs":[]})");
}

TEST(AgentWorkspace, AutoLabelsSkipMissingPanes) {
  auto ws = TerminalWorkspace::make("sel", "", "/", 0);
  EXPECT_EQ(ws->applyAction(WorkspaceActionRequest{}), "unknown workspace action");
  std::lock_guard<std::mutex> lk(ws->mu);
  // The tab names a pane the workspace does not know. Refreshing labels has to skip it and keep
  // the old label, and looking up its directory gives an empty text.
  addTab(*ws, "T1", {"gone"});
  ws->tabs[0].Label = "Shell 1";
  ws->refreshAutoTabLabelsLocked();
  EXPECT_EQ(ws->tabs[0].Label, "Shell 1");
  EXPECT_EQ(ws->resolveSourcePaneCWDLocked("T1", ""), "");
}

// ---- scope claims ----------------------------------------------------------------------

TEST(AgentClaims, SelectorAndAccount) {
  AgentDaemon d("", "", "");
  struct Step {
    bool selectorClaim;
    std::string value;
    // The steps run in order on one daemon, so each depends on the claims before it. The first
    // non-empty value is bound; before that, blanks are accepted. Afterwards a blank selector
    // still passes, but a blank account is refused.
    std::string err;
  } steps[] = {
      {true, "", ""},
      {false, "", ""},
      {true, " inst@app ", ""},
      {true, "other@app", R"(agent selector mismatch: daemon "inst@app", request "other@app")"},
      {true, "", ""},
      {true, "inst@app", ""},
      {false, "acc-1", ""},
      {false, "", "agent account is required"},
      {false, "acc-2", R"(agent account mismatch: daemon "acc-1", request "acc-2")"},
      {false, " acc-1 ", ""},
  };
  for (const auto& s : steps) {
    std::lock_guard<std::mutex> lk(d.mu);
    std::string err = s.selectorClaim ? d.validateRequestSelectorLocked(s.value) : d.validateRequestAccountLocked(s.value);
    EXPECT_EQ(err, s.err) << (s.selectorClaim ? "selector " : "account ") << s.value;
  }
  // The claims were stored trimmed, from " inst@app " as given, and the refused values in between
  // did not replace them.
  EXPECT_EQ(d.selector, "inst@app");
  EXPECT_EQ(d.accountID, "acc-1");

  AgentDaemon w("", "", "");
  // A workspace that already exists binds the selector as well, even though the daemon has none of
  // its own yet. The refused request must leave the daemon's selector empty, so that the matching
  // one can still claim it.
  w.workspace = TerminalWorkspace::make("ws@app", "", "/", 0);
  std::lock_guard<std::mutex> lk(w.mu);
  EXPECT_EQ(w.validateRequestSelectorLocked("x@app"),
            R"(agent workspace selector mismatch: workspace "ws@app", request "x@app")");
  EXPECT_EQ(w.selector, "");
  EXPECT_EQ(w.validateRequestSelectorLocked("ws@app"), "");
}
